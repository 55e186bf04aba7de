// The player's command bodies over a running engine thread and the fake output, and the
// commands end to end through the headless harness on SDL's dummy audio driver.
#include "player/commands.hpp"

#include "desktop/player/fake_host.hpp"
#include "desktop/support/live_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace {

namespace player = corvane_lib::player;
using corvane_shell::Json;

// Writes a 16-bit sine that lasts frames / rate seconds, so 4410 frames at 44100 make 0.1 s. A
// failed assertion here only leaves this helper, not the calling test.
void write_wav(const std::filesystem::path& p, int rate, std::size_t frames, int channels = 2) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> s(frames * static_cast<std::size_t>(channels));
    // The amplitude of 0.5 stays clear of clipping in the conversion to 16 bits.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.5 * std::sin(static_cast<double>(i) * 0.01));
    // Takes a count of frames, not samples; a stereo buffer holds twice as many floats.
    sf_writef_float(f, s.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

// The members are initialised in the order written: the host comes first because the device is
// added to it and the state is created on it. Speakers is the first device added and the one that
// loads use when none is chosen.
struct Player {
    std::shared_ptr<corvane_test::FakeHost> host = std::make_shared<corvane_test::FakeHost>();
    std::shared_ptr<corvane_test::FakeDevice> speakers = host->add("Speakers");
    std::shared_ptr<player::PlayerState> state = player::PlayerState::create(host);
    corvane_lib::audio_state::AudioBufferState store;

    /// Waits until the engine thread has handled everything sent so far.
    void settle() {
        std::promise<void> done;
        auto f = done.get_future();
        // std::function needs a copyable callable and a promise can only be moved, so it is
        // shared. It may also be used after this method has returned.
        auto shared = std::make_shared<std::promise<void>>(std::move(done));
        // A watch can report more than once, and setting a promise a second time would throw.
        auto once = std::make_shared<std::once_flag>();
        ASSERT_FALSE(state->send(
            player::WatchPosition{[shared, once](const Json&) { std::call_once(*once, [&] { shared->set_value(); }); },
                                  [](const std::string&, const Json&) {}}));
        f.wait();
    }
};

TEST(PlayerCommands, LoadWithTheMasterInMemorySharesTheStoresSamples) {
    corvane_test::TempDir dir;
    write_wav(dir.path() / "a.wav", 44100, 4410);
    Player p;
    // 8820 interleaved stereo samples are 4410 frames, the same 0.1 s as lane A.
    p.store.set(player::make_lane(std::vector<float>(8820, 0.25f), 44100, 2));
    auto r = player::load_lanes((dir.path() / "a.wav").string(), player::MasteredMemory{}, *p.state, p.store);
    auto& result = std::get<player::LoadResult>(r);
    EXPECT_DOUBLE_EQ(*result.duration_a, 0.1);
    EXPECT_DOUBLE_EQ(*result.duration_b, 0.1);
    EXPECT_EQ(*result.sample_rate, 44100u);
    EXPECT_EQ(result.peaks_a->size(), 220u);
    // Each sample of the lane is 0.25, so each of the 220 peaks must be exactly that.
    EXPECT_EQ(*result.peaks_b, std::vector<float>(220, 0.25f));
    EXPECT_FALSE(result.error_a || result.error_b);
    EXPECT_TRUE(p.state->stream_open.load());
    // stream_open is already set when the load returns, but the lanes are installed by the engine
    // thread, so their flags need this wait.
    p.settle();
    EXPECT_TRUE(p.state->lanes->has_a.load() && p.state->lanes->has_b.load());
    // The store, this copy and the engine's held lane B share one sample buffer.
    EXPECT_GE(p.store.get()->samples.use_count(), 3);
    // The first stream opened at the lanes' reference rate, which the device supports.
    EXPECT_EQ(p.speakers->last_stream()->settings.rate, 44100u);
    EXPECT_EQ(p.speakers->streams.size(), 1u);

    // A second load opens no new stream.
    p.store.clear();
    auto again = std::get<player::LoadResult>(
        player::load_lanes((dir.path() / "a.wav").string(), player::MasteredMemory{}, *p.state, p.store));
    EXPECT_EQ(*again.error_b, "no mastered audio in memory");
    p.settle();
    // A lane B that fails to load clears the earlier one; the old master does not stay in place
    // beside the new lane A.
    EXPECT_FALSE(p.state->lanes->has_b.load());
    EXPECT_EQ(p.speakers->streams.size(), 1u);
}

TEST(PlayerCommands, UndecodableLanesTravelInTheResult) {
    corvane_test::TempDir dir;
    Player p;
    auto r = player::load_lanes((dir.path() / "none.wav").string(),
                                player::MasteredPath{(dir.path() / "none.aiff").string()}, *p.state, p.store);
    // The load counts as a success even when both lanes fail. Only a stream that cannot be opened
    // turns the result into a plain error string.
    auto& result = std::get<player::LoadResult>(r);
    EXPECT_EQ(
        result.to_json().dump(),
        R"({"duration_a":null,"duration_b":null,"sample_rate":null,"peaks_a":null,"peaks_b":null,)"
        R"("error_a":"open failed: No such file or directory","error_b":"open failed: No such file or directory"})");
    EXPECT_TRUE(p.state->stream_open.load());  // opened without a target rate
    EXPECT_EQ(p.speakers->last_stream()->settings.rate, 48000u);
}

TEST(PlayerCommands, FailedStreamOpeningFailsTheLoadAndInstallsNothing) {
    corvane_test::TempDir dir;
    write_wav(dir.path() / "a.wav", 44100, 441);
    Player p;
    // Lane A can be decoded here, so the only thing that fails is the opening of the device.
    p.speakers->open_failure = "busy";
    auto r = player::load_lanes((dir.path() / "a.wav").string(), player::MasteredMemory{}, *p.state, p.store);
    EXPECT_EQ(std::get<std::string>(r), "open stream on Speakers failed: busy");
    EXPECT_FALSE(p.state->stream_open.load());
    // The generation is counted even for a load that fails.
    EXPECT_EQ(p.state->load_generation.load(), 1u);
    p.settle();
    // The decoded lane must not have reached the engine, although nothing was wrong with the file.
    EXPECT_FALSE(p.state->lanes->has_a.load());
}

TEST(PlayerCommands, SetDeviceStoresTheChoiceAndReopensOnlyWithLanes) {
    corvane_test::TempDir dir;
    write_wav(dir.path() / "a.wav", 48000, 480);
    Player p;
    auto usb = p.host->add("USB");
    // The return value is an optional error, so false means success. The device and the format are
    // only remembered here and first used by the load below.
    EXPECT_FALSE(player::set_output_device(std::string("USB"), std::string("i16"), *p.state));
    EXPECT_TRUE(usb->streams.empty());  // nothing installed: nothing opens
    EXPECT_FALSE(p.state->stream_open.load());
    ASSERT_TRUE(std::holds_alternative<player::LoadResult>(
        player::load_lanes((dir.path() / "a.wav").string(), player::MasteredMemory{}, *p.state, p.store)));
    ASSERT_EQ(usb->streams.size(), 1u);
    EXPECT_EQ(usb->last_stream()->settings.kind, player::SampleKind::I16);
    p.settle();
    EXPECT_EQ(*p.state->chosen_device, "USB");
    // The choice is stored even though the device does not exist. As lanes are loaded, a reopening
    // is tried, fails and leaves the stream closed.
    auto err = player::set_output_device(std::string("Nope"), std::nullopt, *p.state);
    EXPECT_EQ(*err, "output device not found: Nope");
    EXPECT_FALSE(p.state->stream_open.load());
    EXPECT_EQ(*p.state->chosen_device, "Nope");
    // No name means the default device again, so Speakers now gets its first stream and playback
    // is possible without another load.
    EXPECT_FALSE(player::set_output_device(std::nullopt, std::nullopt, *p.state));
    EXPECT_TRUE(p.state->stream_open.load());
    EXPECT_EQ(p.speakers->streams.size(), 1u);
}

TEST(PlayerCommands, UnloadClosesTheStreamAndSwapNeedsALane) {
    corvane_test::TempDir dir;
    write_wav(dir.path() / "a.wav", 48000, 480);
    Player p;
    EXPECT_EQ(std::get<std::string>(player::swap_mastered_lane(player::MasteredMemory{}, *p.state, p.store)),
              "no mastered audio in memory");
    auto swapped = player::swap_mastered_lane(player::MasteredPath{(dir.path() / "a.wav").string()}, *p.state, p.store);
    // 480 frames at 48000 are 0.01 s. The swap works even though no load came before it.
    EXPECT_DOUBLE_EQ(*std::get<player::SwapResult>(swapped).duration, 0.01);
    ASSERT_TRUE(std::holds_alternative<player::LoadResult>(
        player::load_lanes((dir.path() / "a.wav").string(), player::MasteredMemory{}, *p.state, p.store)));
    EXPECT_FALSE(player::unload_lanes(*p.state));
    EXPECT_FALSE(p.state->stream_open.load());
    // The load and the unload count one each; the two swaps before them did not raise the number.
    EXPECT_EQ(p.state->load_generation.load(), 2u);
    // The unload clears stream_open itself, but the device's stream is closed by the engine
    // thread, so that is checked only after this wait.
    p.settle();
    EXPECT_FALSE(p.speakers->last_stream()->open);
    EXPECT_FALSE(player::player_status_snapshot(*p.state).device_id);
}

TEST(PlayerCommands, ALoadOvertakenWhileDecodingRepliesButInstallsNothing) {
    corvane_test::TempDir dir;
    write_wav(dir.path() / "a.wav", 48000, 480);
    const auto empty = (dir.path() / "master.aiff").string();
    std::ofstream(empty).close();  // lane B fails to parse
    Player p;
    // The engine thread is held inside its first position report until the unload below has
    // been sent, so the load, which has counted its generation by then, waits for it before it
    // decodes (a pipe can no longer hold a decode: the player refuses it unopened).
    std::promise<void> holding, release;
    // Waited on by the test, to be sure that the engine is already blocked before the load starts.
    auto held = holding.get_future();
    // Shared because the callback has to be copyable, which a plain future is not.
    auto released = release.get_future().share();
    // Only the first report blocks; later ones pass through and leave the promises alone.
    auto once = std::make_shared<std::once_flag>();
    ASSERT_FALSE(p.state->send(player::WatchPosition{[&holding, released, once](const Json&) {
                                                         std::call_once(*once, [&] {
                                                             holding.set_value();
                                                             released.wait();
                                                         });
                                                     },
                                                     [](const std::string&, const Json&) {}}));
    held.wait();
    std::promise<player::CommandResult<player::LoadResult>> done;
    auto result = done.get_future();
    // Runs on its own thread because the load blocks until the engine is released, which this test
    // does further down.
    std::thread load([&] {
        done.set_value(
            player::load_lanes((dir.path() / "a.wav").string(), player::MasteredPath{empty}, *p.state, p.store));
    });
    while (p.state->load_generation.load() != 1) std::this_thread::yield();
    // Has to return while the engine is still held, or the release below would never be reached.
    // It raises the generation to 2, so the waiting load, which counted 1, finds itself overtaken.
    EXPECT_FALSE(player::unload_lanes(*p.state));
    release.set_value();
    auto r = result.get();
    load.join();
    auto& loaded = std::get<player::LoadResult>(r);
    // The caller still gets the full result of decoding, the duration of lane A and the error of
    // lane B, though none of it is installed.
    EXPECT_TRUE(loaded.duration_a.has_value());
    EXPECT_EQ(loaded.error_b->rfind("AIFF parse failed: ", 0), 0u);
    p.settle();
    EXPECT_TRUE(p.speakers->streams.empty());  // the overtaken load opened nothing
    EXPECT_FALSE(p.state->lanes->has_a.load());
    EXPECT_FALSE(p.state->stream_open.load());
    EXPECT_EQ(p.state->load_generation.load(), 2u);
}

TEST(PlayerCommands, AReloadLetsGoOfTheOldLanesBeforeItDecodes) {
    corvane_test::TempDir dir;
    write_wav(dir.path() / "a.wav", 48000, 4800);
    const auto next = (dir.path() / "next.wav").string();
    std::ofstream(next).close();  // empty: the reload fails to decode it
    Player p;
    p.store.set(player::make_lane(std::vector<float>(9600, 0.25f), 48000, 2));
    // A weak pointer shows when the samples are freed without keeping them alive itself.
    std::weak_ptr<const std::vector<float>> old_b = p.store.get()->samples;
    ASSERT_TRUE(std::holds_alternative<player::LoadResult>(
        player::load_lanes((dir.path() / "a.wav").string(), player::MasteredMemory{}, *p.state, p.store)));
    p.store.clear();  // from here on only the player holds lane B
    // The output device pulls as a real one does, so the audio thread takes the lanes.
    std::atomic<bool> stop{false};
    auto stream = p.speakers->last_stream();
    // Stands in for the sound card. It must keep pulling during the reload, because the audio side
    // only gets to act on a change of lanes when it is called.
    std::thread device([&] {
        while (!stop) {
            stream->pull(256);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_FALSE(p.state->send(player::Play{}));
    while (p.state->lanes->frame.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Guards the test itself: if the samples were gone already, the check after the reload's first
    // opening would pass without proving anything.
    EXPECT_FALSE(old_b.expired());
    std::promise<player::CommandResult<player::LoadResult>> done;
    auto result = done.get_future();
    // The reload opens its file only once the old lanes are gone, the audio thread's too: by the
    // time its first opening is reported they are. (A pipe, which held the open until checked,
    // is refused unopened now.)
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch must be in place before the load starts, or the opening could be missed. The file
    // was created and closed earlier, so that opening does not count.
    ASSERT_GE(inotify_add_watch(watch, next.c_str(), IN_OPEN), 0);
    std::thread load([&] { done.set_value(player::load_lanes(next, player::MasteredMemory{}, *p.state, p.store)); });
    // The kernel writes an inotify_event here, so the buffer needs its alignment.
    alignas(inotify_event) char event[sizeof(inotify_event) + 256];
    // Blocks until the reload opens the file.
    EXPECT_GT(read(watch, event, sizeof event), 0);
    // Checked right here, before the result is awaited: once the reload has finished, the old
    // lanes could be gone whatever the order was.
    EXPECT_TRUE(old_b.expired());
    close(watch);
    auto r = result.get();
    load.join();
    // The device stops only now that the load is over, since the load depends on it to let go of
    // the old lanes.
    stop = true;
    device.join();
    EXPECT_TRUE(std::get<player::LoadResult>(r).error_a.has_value());
}

TEST(PlayerCommands, DeviceQueriesRunOnTheMainThreadOrReportItsSilence) {
    Player p;
    // Runs the job inside the call, as if the main thread had answered straight away.
    player::MainThreadRunner run_now = [](std::function<void()> job) { job(); };
    // Discards the job without running it. The request must then return an error and not wait for
    // ever.
    player::MainThreadRunner drop = [](std::function<void()>) {};
    auto list = player::request_device_list(run_now, *p.host);
    ASSERT_EQ(std::get<std::vector<player::OutputDeviceInfo>>(list).size(), 1u);
    EXPECT_EQ(std::get<std::string>(player::request_device_list(drop, *p.host)), "main thread did not reply");
    EXPECT_EQ(std::get<std::string>(player::request_device_caps(drop, *p.host, std::nullopt)),
              "main thread did not reply");
    EXPECT_EQ(std::get<std::string>(player::request_device_caps(run_now, *p.host, std::string("X"))),
              "output device not found: X");
    EXPECT_EQ(std::get<player::DeviceCaps>(player::request_device_caps(run_now, *p.host, std::nullopt)).sample_rate,
              48000u);
}

// End to end through the harness on SDL's dummy driver.
TEST(PlayerCommands, HarnessDrivesThePlayerOverTheDummyDriver) {
    corvane_test::TempDir data;
    corvane_test::TempDir dir;
    write_wav(dir.path() / "orig.wav", 44100, 44100);
    std::filesystem::create_directories(dir.path() / "bad");
    // The name says FLAC but the content is text, so lane B is found and opened and fails only
    // when it is probed.
    std::ofstream(dir.path() / "bad" / "master.flac") << "not audio";
    // The dummy driver lets the real player run on a machine without a sound card.
    corvane_test::LiveHarness h(data.path(), {{"SDL_AUDIODRIVER", "dummy"}});

    auto pos = h.call("player_get_position");
    // The comparison is by text, so it also fixes the order of the keys. With nothing loaded the
    // lane is "b" and there is no device.
    EXPECT_EQ(pos["value"].dump(), R"({"position_secs":0.0,"playing":false,"lane":"b","device_id":null})");
    auto devices = h.call("player_list_devices");
    ASSERT_TRUE(devices["ok"].get<bool>()) << devices.dump();
    ASSERT_EQ(devices["value"].size(), 1u);
    const std::string name = devices["value"][0]["name"];
    // This device's id is simply its name, and as the only one it is the default.
    EXPECT_EQ(devices["value"][0].dump(), Json({{"id", name}, {"name", name}, {"is_default", true}}).dump());
    auto caps = h.call("player_device_caps", {{"id", nullptr}});
    ASSERT_TRUE(caps["ok"].get<bool>()) << caps.dump();
    EXPECT_EQ(caps["value"].begin().key(), "sample_formats");

    // The number after the colon is the channel, so position reports arrive below as messages with
    // channel 7.
    EXPECT_TRUE(h.call("player_watch_position", {{"channel", "__CHANNEL__:7"}})["ok"].get<bool>());
    auto load = h.call("player_load",
                       {{"originalPath", (dir.path() / "orig.wav").string()},
                        {"mastered", {{"type", "path"}, {"path", (dir.path() / "bad" / "master.flac").string()}}}});
    ASSERT_TRUE(load["ok"].get<bool>()) << load.dump();
    const Json& v = load["value"];
    std::vector<std::string> keys;
    // Collects the keys in the order they come, since comparing two objects might not notice a
    // changed order.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"duration_a", "duration_b", "sample_rate", "peaks_a", "peaks_b",
                                              "error_a", "error_b"}));
    // 44100 frames at 44100 are exactly one second.
    EXPECT_EQ(v["duration_a"], 1.0);
    EXPECT_EQ(v["sample_rate"], 44100);
    EXPECT_EQ(v["peaks_a"].size(), 220u);
    EXPECT_TRUE(v["duration_b"].is_null() && v["peaks_b"].is_null() && v["error_a"].is_null());
    // Finding the text at position 0 means that the message starts with it; what follows is left
    // open.
    EXPECT_EQ(v["error_b"].get<std::string>().rfind("probe failed: ", 0), 0u);

    EXPECT_EQ(h.call("player_set_lane", {{"lane", "b"}})["ok"], true);  // lane B absent: ignored
    EXPECT_EQ(h.call("player_play")["ok"], true);
    // Reports from before playback may still be arriving, so this waits for one that meets all the
    // conditions at once. Answers without a channel read as 0 and are passed over.
    auto playing = h.wait_for([&](const Json& j) {
        return j.value("channel", 0) == 7 && j["message"]["playing"] == true && j["message"]["device_id"] == name &&
               j["message"]["lane"] == "a";
    });
    ASSERT_TRUE(playing) << "no playing report";
    // A position before the start is accepted and not reported as an error.
    EXPECT_EQ(h.call("player_seek", {{"secs", -4}})["ok"], true);
    // Lane names are matched by case, so "A" is refused where "a" is a lane.
    EXPECT_EQ(h.call("player_set_lane", {{"lane", "A"}})["error"], "bad lane: A");
    EXPECT_EQ(h.call("player_debug_dump_start", {{"path", "/tmp/x"}})["error"],
              "Command player_debug_dump_start not found");
    EXPECT_EQ(h.call("player_unload")["ok"], true);
    // The reply to the unload can come before the device is released, so the test waits for a
    // report that names no device.
    auto released = h.wait_for([](const Json& j) {
        return j.value("channel", 0) == 7 && j["message"]["device_id"].is_null() && j["message"]["playing"] == false;
    });
    ASSERT_TRUE(released);
    // After the unload the report equals the very first one: position 0, stopped, lane "b" and no
    // device, even though lane "a" was playing.
    EXPECT_EQ((*released)["message"].dump(), R"({"position_secs":0.0,"playing":false,"lane":"b","device_id":null})");
}

}  // namespace
