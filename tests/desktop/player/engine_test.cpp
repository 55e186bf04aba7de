// The engine thread's command handling and the lanes source, stepped by hand: commands go
// straight to an Engine and the fake output's render callback is pulled by the test. Crossfades
// are counted in frames, so pulling frames is all the time there is.
#include "desktop/player/fake_host.hpp"
#include "player/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <vector>

namespace {

namespace player = corvane_lib::player;
using corvane_shell::Json;
using corvane_test::FakeHost;
using Clock = player::Engine::Clock;

/// A lane of `frames` frames whose sample k x channels + c is `value(k, c)`.
template <class F>
player::LaneBuffer lane_of(std::size_t frames, std::uint16_t channels, std::uint32_t rate, F value) {
    std::vector<float> s(frames * channels);
    for (std::size_t k = 0; k < frames; ++k)
        for (std::uint16_t c = 0; c < channels; ++c) s[k * channels + c] = value(k, c);
    return player::make_lane(std::move(s), rate, channels);
}
player::LaneBuffer constant(std::size_t frames, float v, std::uint32_t rate = 48000, std::uint16_t ch = 2) {
    return lane_of(frames, ch, rate, [v](std::size_t, std::uint16_t) { return v; });
}
/// Sample value = frame index (exact in float up to 2^24), right channel negated.
player::LaneBuffer ramp(std::size_t frames, std::uint32_t rate = 48000) {
    return lane_of(frames, 2, rate, [](std::size_t k, std::uint16_t c) { return c == 0 ? float(k) : -float(k); });
}

struct Rig {
    std::shared_ptr<player::LaneControl> lanes = std::make_shared<player::LaneControl>();
    std::shared_ptr<player::DeviceCell> device = std::make_shared<player::DeviceCell>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<corvane_test::FakeDevice> speakers = host->add("Speakers");
    player::Engine engine{lanes, device, host};
    Clock::time_point t = Clock::now();
    std::vector<Json> reports;
    std::vector<std::pair<std::string, Json>> events;

    void send(player::EngineCommand cmd) { engine.handle(std::move(cmd), t); }
    player::OpenReply open(std::optional<std::uint32_t> rate = std::nullopt,
                           std::optional<std::string> id = std::nullopt) {
        std::promise<player::OpenReply> p;
        auto f = p.get_future();
        send(player::OpenStream{std::move(p), std::move(id), std::nullopt, rate});
        return f.get();
    }
    void watch() {
        send(player::WatchPosition{[this](const Json& j) { reports.push_back(j); },
                                   [this](const std::string& e, const Json& j) { events.emplace_back(e, j); }});
    }
    /// `frames` frames from the open stream, interleaved.
    std::vector<float> pull(std::size_t frames) { return speakers->last_stream()->pull(frames); }
    /// A stream playing lane B (0.5) with lane A (0.25) beside it, one frame in.
    void play_a_quarter_b_half() {
        open();
        send(player::Install{constant(10000, 0.25f), constant(10000, 0.5f)});
        send(player::Play{});
        pull(1);
    }
};

/// A lanes source of its own with a pending-lanes mailbox for a 48 kHz stereo stream.
struct Source {
    std::shared_ptr<player::LaneControl> lanes = std::make_shared<player::LaneControl>();
    std::shared_ptr<player::PendingLanes> pending = std::make_shared<player::PendingLanes>(48000, 2);
    std::shared_ptr<player::lanes::RetiredSlots> retired = std::make_shared<player::lanes::RetiredSlots>();
    std::shared_ptr<player::DiagnosticRing> diagnostics = std::make_shared<player::DiagnosticRing>();
    player::lanes::LanesSource source{retired, lanes, pending, diagnostics, 48000, 2};
};

TEST(PlayerEngine, LanesInstalledBeforeAStreamPlayAtFrameZeroOnceItOpens) {
    Rig r;
    r.send(player::Install{constant(100, 0.25f), constant(100, 0.5f)});
    EXPECT_FALSE(r.engine.has_output());
    EXPECT_EQ(r.lanes->selected.load(), 1u);  // lane B whenever present
    auto reply = r.open();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "Speakers");
    EXPECT_EQ(r.lanes->stream_rate.load(), 48000u);
    EXPECT_EQ(*r.device->name, "Speakers");
    EXPECT_EQ(r.pull(4), std::vector<float>(8, 0.0f));  // stopped: silence, nothing advances
    EXPECT_EQ(r.lanes->frame.load(), 0u);
    r.send(player::Play{});
    auto out = r.pull(10);
    EXPECT_EQ(out, std::vector<float>(20, 0.5f));
    EXPECT_EQ(r.lanes->frame.load(), 10u);
}

TEST(PlayerEngine, OnlyLaneAIsSelectedAndHeard) {
    Rig r;
    r.open();
    r.send(player::Install{constant(50, 0.25f), std::nullopt});
    EXPECT_EQ(r.lanes->selected.load(), 0u);
    r.send(player::Play{});
    EXPECT_EQ(r.pull(3), std::vector<float>(6, 0.25f));
    EXPECT_EQ(r.lanes->applied.load(), 0u);
}

TEST(PlayerEngine, PlayWithNoLaneStopsAtFrameZero) {
    Rig r;
    r.open();
    r.send(player::Play{});
    EXPECT_EQ(r.pull(2), std::vector<float>(4, 0.0f));
    EXPECT_FALSE(r.lanes->playing.load());
    EXPECT_EQ(r.lanes->frame.load(), 0u);
}

TEST(PlayerEngine, LaneSwitchCrossfadesOver15MillisecondsOfFrames) {
    Rig r;
    r.play_a_quarter_b_half();
    r.send(player::SetLane{0});
    EXPECT_EQ(r.lanes->selected.load(), 0u);
    const std::size_t n = player::ramp_frames(48000);
    ASSERT_EQ(n, 720u);
    // Frame i after the switch has gains ((i+1)/n, 1-(i+1)/n), from the first frame rendered on.
    auto out = r.pull(n + 2);
    for (std::size_t i : {std::size_t{0}, n / 2 - 1, n - 2}) {
        const float t = static_cast<float>(i + 1) / static_cast<float>(n);
        EXPECT_NEAR(out[2 * i], 0.25f * t + 0.5f * (1 - t), 1e-6) << i;
    }
    EXPECT_FLOAT_EQ(out[2 * (n - 1)], 0.25f);
    EXPECT_FLOAT_EQ(out[2 * (n + 1)], 0.25f);
    EXPECT_EQ(r.lanes->applied.load(), 0u);
    // Switching to the selected lane or an absent one changes nothing.
    r.send(player::SetLane{0});
    r.send(player::SetLane{7});
    EXPECT_EQ(r.lanes->cue_request.load(), player::kNoRequest);
}

TEST(PlayerEngine, SwitchingBackMidwayRampsFromTheGainsReached) {
    Rig r;
    r.play_a_quarter_b_half();
    r.send(player::SetLane{0});
    auto first = r.pull(360);  // halfway: both gains 0.5
    r.send(player::SetLane{1});
    auto back = r.pull(721);
    // No step anywhere larger than the ramp's own (0.25 level difference over 720 frames).
    float prev = first.back();
    for (std::size_t i = 0; i < back.size(); i += 2) {
        EXPECT_LE(std::fabs(back[i] - prev), 0.25f / 720 + 1e-6f) << i;
        prev = back[i];
    }
    EXPECT_FLOAT_EQ(back[2 * 720], 0.5f);
}

TEST(PlayerEngine, SwitchedToLaneContinuesAtTheSameFrame) {
    Rig r;
    r.open();
    r.send(player::Install{ramp(1000), constant(1000, 0.5f)});
    r.send(player::Play{});
    r.pull(100);
    r.send(player::SetLane{0});
    r.pull(720);
    auto out = r.pull(1);
    EXPECT_FLOAT_EQ(out[0], 820.0f);
    EXPECT_FLOAT_EQ(out[1], -820.0f);
}

TEST(PlayerEngine, ASwitchWithLoopAndPositionIsTakenAsOneChange) {
    Rig r;
    r.open();
    // Lane A counts its frames up, lane B (a tenth of a second) counts them down from -1.
    r.send(player::Install{ramp(48000),
                           lane_of(4800, 2, 48000, [](std::size_t k, std::uint16_t) { return -1.0f - float(k); })});
    r.send(player::SetLoop{true});
    r.send(player::Play{});
    r.pull(3000);
    // To A at 0.5 s with loop off: A enters at its frame 24000 in the first frame after the call.
    r.send(player::SetLane{0, false, 0.5});
    EXPECT_EQ(r.lanes->frame.load(), 24000u);  // shown at once
    const std::size_t n = player::ramp_frames(48000);
    auto out = r.pull(n);
    const float t0 = 1.0f / float(n);
    EXPECT_NEAR(out[0], t0 * 24000.0f + (1 - t0) * (-1.0f - 3000.0f), 1e-2);
    EXPECT_FLOAT_EQ(out[2 * (n - 1)], 24000.0f + float(n - 1));
    EXPECT_EQ(r.lanes->frame.load(), 24000u + n);
    EXPECT_FALSE(r.lanes->looping.load());
    // Back to B at 0 with loop on: B is far shorter than A's position, and it still starts at 0
    // instead of ending (and stopping) at the switch.
    r.send(player::SetLane{1, true, 0.0});
    out = r.pull(n + 1);
    EXPECT_FLOAT_EQ(out[2 * n], -1.0f - float(n));
    EXPECT_TRUE(r.lanes->playing.load());
    EXPECT_TRUE(r.lanes->looping.load());
    EXPECT_EQ(r.lanes->frame.load(), n + 1);
    // The same lane with a position only moves it; an absent lane keeps the selection.
    r.send(player::Install{ramp(48000), std::nullopt});
    r.send(player::Play{});
    r.send(player::SetLane{1, true, 0.25});
    EXPECT_EQ(r.lanes->selected.load(), 0u);
    EXPECT_FLOAT_EQ(r.pull(1)[0], 12000.0f);
    EXPECT_TRUE(r.lanes->looping.load());
}

TEST(PlayerEngine, TransportRequestsKeepTheirOrderUntilTheAudioThreadTakesThem) {
    Rig r;
    r.open();
    r.send(player::Install{ramp(48000), constant(48000, 0.5f)});
    r.send(player::Play{});
    r.pull(10);
    struct Case {
        const char* name;
        std::vector<player::EngineCommand> (*commands)();
        float left;  ///< the first left sample after the commands
        bool looping;
    };
    const Case cases[] = {
        {"a later seek wins over the switch's position",
         [] {
             std::vector<player::EngineCommand> v;
             v.emplace_back(player::SetLane{0, true, 0.5});
             v.emplace_back(player::Seek{0.25});
             return v;
         },
         12000.0f, true},
        {"a later loop setting wins",
         [] {
             std::vector<player::EngineCommand> v;
             v.emplace_back(player::SetLane{0, true, 0.5});
             v.emplace_back(player::SetLoop{false});
             return v;
         },
         24000.0f, false},
        {"a plain switch continues at the position set before it",
         [] {
             std::vector<player::EngineCommand> v;
             v.emplace_back(player::Seek{0.75});
             v.emplace_back(player::SetLane{0});
             return v;
         },
         36000.0f, false},
    };
    for (const auto& c : cases) {
        r.send(player::SetLane{1, false, 0.0});
        r.pull(2000);  // on lane B, past any crossfade
        for (auto& cmd : c.commands()) r.send(std::move(cmd));
        const auto out = r.pull(player::ramp_frames(48000));
        EXPECT_FLOAT_EQ(out[2 * (player::ramp_frames(48000) - 1)], c.left + float(player::ramp_frames(48000) - 1))
            << c.name;
        EXPECT_EQ(r.lanes->looping.load(), c.looping) << c.name;
    }
    // An install drops a request not yet taken and turns the loop off.
    r.send(player::SetLane{1, true, 0.5});
    r.send(player::Install{ramp(48000), constant(48000, 0.5f)});
    r.send(player::Play{});
    EXPECT_EQ(r.pull(1), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_FALSE(r.lanes->looping.load());
    EXPECT_EQ(r.lanes->frame.load(), 1u);
}

TEST(PlayerEngine, SeekMovesTheAppliedLane) {
    Rig r;
    r.send(player::Seek{1.0});  // no stream has been open: nothing
    EXPECT_EQ(r.lanes->frame.load(), 0u);
    r.open();
    r.send(player::Install{ramp(48000), std::nullopt});
    r.send(player::Play{});
    r.send(player::Seek{0.5});
    EXPECT_EQ(r.lanes->frame.load(), 24000u);
    EXPECT_FLOAT_EQ(r.pull(1)[0], 24000.0f);
    struct Case {
        double secs;
        std::uint64_t frame;
    };
    // Clamped to the lane: a seek far beyond its end reports the end, never more.
    for (Case c : {Case{-3.0, 0}, Case{std::nan(""), 0}, Case{1e300, 48000}, Case{2.0, 48000}, Case{0.25, 12000}}) {
        r.send(player::Seek{c.secs});
        EXPECT_EQ(r.lanes->frame.load(), c.frame) << c.secs;
        EXPECT_LE(player::player_status_snapshot(*r.lanes, *r.device).position_secs, 1.0) << c.secs;
    }
}

TEST(PlayerEngine, EndOfLaneStopsOrLoopsGaplessly) {
    Rig r;
    r.open();
    r.send(player::Install{ramp(4), std::nullopt});
    r.send(player::Play{});
    auto once = r.pull(6);
    EXPECT_EQ(once, (std::vector<float>{0, -0.0f, 1, -1, 2, -2, 3, -3, 0, 0, 0, 0}));
    EXPECT_FALSE(r.lanes->playing.load());
    EXPECT_EQ(r.lanes->frame.load(), 0u);

    r.send(player::SetLoop{true});
    r.send(player::Play{});
    auto looped = r.pull(6);
    EXPECT_EQ(looped, (std::vector<float>{0, -0.0f, 1, -1, 2, -2, 3, -3, 0, -0.0f, 1, -1}));
    EXPECT_TRUE(r.lanes->playing.load());
    EXPECT_EQ(r.lanes->frame.load(), 2u);

    r.send(player::Seek{10.0});  // beyond the end: with loop it restarts at frame 0
    EXPECT_FLOAT_EQ(r.pull(1)[0], 0.0f);
    EXPECT_EQ(r.lanes->frame.load(), 1u);
}

TEST(PlayerEngine, SwapKeepsPositionPlayingAndSelection) {
    Rig r;
    r.open();
    r.send(player::Install{constant(1000, 0.25f), ramp(1000)});
    r.send(player::Play{});
    r.pull(10);
    r.send(player::SwapMastered{lane_of(1000, 2, 48000, [](std::size_t k, std::uint16_t) { return float(k) + 0.5f; })});
    EXPECT_TRUE(r.lanes->playing.load());
    EXPECT_FLOAT_EQ(r.pull(1)[0], 10.5f);
    EXPECT_EQ(r.lanes->selected.load(), 1u);
}

TEST(PlayerEngine, MonoStreamHearsHalfOfAStereoLanesFirstChannel) {
    Rig r;
    r.speakers->config.channels = 1;
    r.open();
    r.send(player::Install{std::nullopt,
                           lane_of(10, 2, 48000, [](std::size_t, std::uint16_t c) { return c == 0 ? 0.8f : 0.2f; })});
    r.send(player::Play{});
    auto out = r.pull(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0], 0.4f);
}

TEST(PlayerEngine, OpeningAtAnotherRateResamplesHeldLanesAndKeepsTheFrame) {
    Rig r;
    r.send(player::Install{constant(44100, 0.25f, 44100), constant(48000, 0.5f, 48000)});
    r.lanes->frame = 12000;
    ASSERT_TRUE(r.open().ok);
    ASSERT_TRUE(r.engine.held_lane(0));
    EXPECT_EQ(r.engine.held_lane(0)->sample_rate, 48000u);
    EXPECT_EQ(player::lane_frames(*r.engine.held_lane(0)), 48000u);
    EXPECT_EQ(r.lanes->frame.load(), 12000u);  // the position survives the device change
    r.send(player::Play{});
    EXPECT_FLOAT_EQ(r.pull(1)[0], 0.5f);
    EXPECT_EQ(r.lanes->frame.load(), 12001u);
}

TEST(PlayerEngine, FailedOpenLeavesNoStreamAndKeepsRateAndLanes) {
    Rig r;
    r.open();
    r.send(player::Install{constant(10, 0.25f), std::nullopt});
    r.speakers->open_failure = "boom";
    auto reply = r.open(44100);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "open stream on Speakers failed: boom");
    EXPECT_FALSE(r.engine.has_output());
    EXPECT_EQ(r.lanes->stream_rate.load(), 48000u);
    EXPECT_TRUE(r.engine.held_lane(0));
    EXPECT_EQ(*r.device->name, "Speakers");
    EXPECT_EQ(r.open(std::nullopt, std::string("Nowhere")).text, "output device not found: Nowhere");
}

TEST(PlayerEngine, ReleaseIsIgnoredWhileLanesAreHeld) {
    Rig r;
    r.open();
    r.watch();
    r.send(player::Install{constant(10, 0.25f), std::nullopt});
    const std::size_t before = r.reports.size();
    r.send(player::Release{});
    EXPECT_TRUE(r.engine.has_output());
    EXPECT_EQ(r.reports.size(), before);  // no report either
    r.send(player::Install{});
    r.send(player::Release{});
    EXPECT_FALSE(r.engine.has_output());
    EXPECT_FALSE(r.device->name);
    EXPECT_EQ(r.lanes->stream_rate.load(), 48000u);
    EXPECT_EQ(r.reports.back().dump(), R"({"position_secs":0.0,"playing":false,"lane":"b","device_id":null})");
}

TEST(PlayerEngine, ReportsFollowCommandsAndIdleTurnsEvery250Milliseconds) {
    Rig r;
    r.engine.idle(r.t);  // no watcher: nothing
    r.watch();
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].dump(), R"({"position_secs":0.0,"playing":false,"lane":"b","device_id":null})");
    r.engine.idle(r.t + std::chrono::milliseconds(249));
    EXPECT_EQ(r.reports.size(), 1u);
    r.engine.idle(r.t + std::chrono::milliseconds(250));
    EXPECT_EQ(r.reports.size(), 2u);
    r.open();
    r.send(player::Install{ramp(48000), std::nullopt});
    r.send(player::Play{});
    r.pull(12000);
    r.send(player::SetLoop{true});
    EXPECT_EQ(r.reports.back().dump(), R"({"position_secs":0.25,"playing":true,"lane":"a","device_id":"Speakers"})");
}

TEST(PlayerEngine, StreamErrorFallsBackToTheDefaultDeviceAtMostEvery750Milliseconds) {
    Rig r;
    auto usb = r.host->add("USB DAC");
    r.send(player::Install{constant(100, 0.25f), std::nullopt});
    ASSERT_TRUE(r.open(std::nullopt, std::string("USB DAC")).ok);
    usb->last_stream()->on_error("unplugged");
    EXPECT_TRUE(r.lanes->device_error->load());
    r.engine.idle(r.t);  // without a watcher the flag stays raised
    EXPECT_TRUE(r.lanes->device_error->load());
    r.watch();
    r.engine.idle(r.t);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].first, "player://device-fell-back");
    EXPECT_EQ(r.events[0].second.dump(), R"({"device":"Speakers","error":null})");
    EXPECT_EQ(*r.device->name, "Speakers");

    // A second error 300 ms later waits until 750 ms after the first attempt.
    r.speakers->last_stream()->on_error("again");
    r.speakers->open_failure = "gone";
    r.send(player::Play{});
    r.engine.idle(r.t + std::chrono::milliseconds(300));
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_TRUE(r.lanes->device_error->load());
    r.engine.idle(r.t + std::chrono::milliseconds(750));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].second.dump(), R"({"device":null,"error":"open stream on Speakers failed: gone"})");
    EXPECT_FALSE(r.lanes->playing.load());
    EXPECT_FALSE(r.engine.has_output());
}

TEST(PlayerEngine, ReplacedSlotsAreFreedOnTheEngineThread) {
    Rig r;
    r.open();
    auto first = constant(100, 0.25f);
    std::weak_ptr<const std::vector<float>> samples = first.samples;
    r.send(player::Install{std::move(first), std::nullopt});
    r.pull(1);  // the audio thread takes the lanes
    r.send(player::Install{constant(100, 0.5f), std::nullopt});
    r.pull(1);  // ... and hands the old pair back
    EXPECT_FALSE(samples.expired());
    r.engine.idle(r.t);
    EXPECT_TRUE(samples.expired());
}

TEST(PlayerEngine, StreamsWithMoreThanTwoChannelsCountOutputFrames) {
    Rig r;
    r.speakers->config.channels = 4;
    r.open();
    r.send(player::Install{std::nullopt,
                           lane_of(10, 2, 48000, [](std::size_t, std::uint16_t c) { return c == 0 ? 0.5f : -0.5f; })});
    r.send(player::Play{});
    auto out = r.pull(3);
    EXPECT_EQ(out, (std::vector<float>{0.5f, -0.5f, 0, 0, 0.5f, -0.5f, 0, 0, 0.5f, -0.5f, 0, 0}));
    EXPECT_EQ(r.lanes->frame.load(), 3u);
}

TEST(PlayerEngine, EmptyInstallsAndSwitchesToLanesNotYetApplied) {
    Rig r;
    r.open();
    r.send(player::Install{constant(100, 0.25f), std::nullopt});
    r.pull(1);
    EXPECT_EQ(r.lanes->applied.load(), 0u);
    // Both lanes empty: both slots empty, and lane B is selected and applied.
    r.send(player::Install{});
    r.pull(1);
    EXPECT_EQ(r.lanes->selected.load(), 1u);
    EXPECT_EQ(r.lanes->applied.load(), 1u);

    // A switch that reaches the audio thread before the install of its lane is dropped; the
    // install then applies the new selection.
    r.send(player::Install{constant(100, 0.25f), constant(100, 0.5f)});
    r.send(player::SetLane{0});
    r.send(player::Play{});
    EXPECT_FLOAT_EQ(r.pull(1)[0], 0.25f);
    EXPECT_EQ(r.lanes->applied.load(), 0u);
}

TEST(PlayerEngine, ALaneAtAnotherRatePlaysAtTheRightSpeedThroughTheConverter) {
    Source s;
    player::install_pending(*s.lanes, *s.pending, std::nullopt, ramp(100, 24000), 0);
    s.lanes->playing = true;
    std::vector<float> left;
    for (int i = 0; i < 8; ++i) {
        left.push_back(*s.source.next());
        s.source.next();
    }
    EXPECT_EQ(left, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f}));
    EXPECT_EQ(s.lanes->frame.load(), 8u);  // output frames
    // Seeking to stream frame 20 starts the lane at its frame 10.
    player::cue_transport(*s.lanes, std::nullopt, std::nullopt, 20);
    EXPECT_FLOAT_EQ(*s.source.next(), 10.0f);
}

TEST(PlayerEngine, TheLanesSourceRefusesSeeksThroughTheMixer) {
    Source s;
    EXPECT_EQ(s.source.try_seek(1.0), "seeking is not supported by corvane_lib::player::lanes::LanesSource");
    EXPECT_EQ(s.source.next(), 0.0f);  // endless silence while nothing plays
}

TEST(PlayerEngine, DiagnosticsWaitInABoundedRingForTheEngineThread) {
    Source s;
    // An empty lane with loop on: the lane cannot deliver a frame, the transport stops, and the
    // audio thread leaves a few records rather than a flood.
    player::install_pending(*s.lanes, *s.pending, player::make_lane({}, 48000, 2), std::nullopt, 0);
    player::cue_transport(*s.lanes, std::nullopt, true, std::nullopt);
    s.lanes->playing = true;
    std::vector<float> block(2 * 4096);
    for (int i = 0; i < 50; ++i) s.source.render_add(block.data(), 4096);
    EXPECT_FALSE(s.lanes->playing.load());
    std::vector<std::string> lines;
    player::Diagnostic d;
    while (s.diagnostics->ring.pop(d)) lines.push_back(player::diagnostic_text(d));
    EXPECT_LE(lines.size(), 8u);
    EXPECT_EQ(lines.front(), "[player] apply_pending: installing lanes, has_a=true, has_b=false, at_frame=0");
    EXPECT_EQ(lines.back(), "[player] lane A has no whole frame to play, pausing");
}

TEST(PlayerState, SendsReachTheEngineThreadInOrderAndTheStatusReadsWithoutIt) {
    auto host = std::make_shared<FakeHost>();
    auto speakers = host->add("Speakers");
    auto state = player::PlayerState::create(host);
    auto status = player::player_status_snapshot(*state);
    EXPECT_EQ(status.to_json().dump(), R"({"position_secs":0.0,"playing":false,"lane":"b","device_id":null})");
    std::promise<player::OpenReply> p;
    auto f = p.get_future();
    ASSERT_FALSE(state->send(player::OpenStream{std::move(p), std::nullopt, std::nullopt, 44100}));
    auto reply = f.get();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(state->lanes->stream_rate.load(), 44100u);
    EXPECT_EQ(player::player_status_snapshot(*state).device_id, "Speakers");
}

}  // namespace
