// Device ids, lookup, capabilities and the stream-rate and sample-kind negotiation, on the fake
// output layer.
#include "player/devices.hpp"

#include "desktop/player/fake_host.hpp"

#include <gtest/gtest.h>

namespace {

namespace player = corvane_lib::player;
using corvane_test::FakeHost;

// Flattens a lookup result to one string for comparison. The last std::get throws for a device
// whose name cannot be read, so pass only named ones.
std::string name_of(const std::variant<std::shared_ptr<player::OutputDevice>, std::string>& r) {
    if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    auto n = std::get<std::shared_ptr<player::OutputDevice>>(r)->name();
    return std::get<std::string>(n);
}

TEST(OutputDevices, SameNamedDevicesGetNumberedIdsAndOnlyTheFirstIsDefault) {
    FakeHost host;
    auto first = host.add("Speakers");
    host.add("Bus#A");
    auto unnamed = host.add("x");
    // A device without a readable name is left out of the list, so four devices give three
    // entries.
    unnamed->device_name.reset();
    auto second = host.add("Speakers");
    host.default_device = second;  // the default's name is shared by two devices
    auto list = player::build_device_list(host);
    ASSERT_EQ(list.size(), 3u);
    // The default flag is matched by name and given once: the host's default is the second
    // Speakers, yet the first entry carries it.
    EXPECT_EQ(list[0].to_json().dump(), R"({"id":"Speakers","name":"Speakers","is_default":true})");
    EXPECT_EQ(list[1].to_json().dump(), R"({"id":"Bus#A","name":"Bus#A","is_default":false})");
    // The suffix counts earlier devices of the same name, so the second Speakers gets #1 and the
    // first stays bare.
    EXPECT_EQ(list[2].to_json().dump(), R"({"id":"Speakers#1","name":"Speakers","is_default":false})");

    struct Case {
        std::optional<std::string> id;
        std::shared_ptr<corvane_test::FakeDevice> expected;  ///< none: not found
    };
    auto bus = host.devices[1];
    // A trailing # and number picks among same-named devices, with #0 equal to the bare name and
    // +1 read as 1. Bus#A has no number after its #, so the whole text is the name. Names are
    // case-sensitive, and no id yields the host's own default, here the second Speakers, not the
    // entry flagged in the list.
    for (const Case& c :
         {Case{"Speakers", first}, Case{"Speakers#0", first}, Case{"Speakers#+1", second}, Case{"Speakers#1", second},
          Case{"Speakers#2", nullptr}, Case{"Bus#A", bus}, Case{std::nullopt, second}, Case{"speakers", nullptr}}) {
        auto found = player::find_output_device(host, c.id);
        SCOPED_TRACE(c.id.value_or("(default)"));
        if (!c.expected) {
            // Dereferencing the id relies on each not-found case having one; the missing default
            // is checked separately below.
            EXPECT_EQ(std::get<std::string>(found), "output device not found: " + *c.id);
        } else {
            EXPECT_EQ(std::get<std::shared_ptr<player::OutputDevice>>(found), c.expected);
        }
    }
    host.default_device.reset();
    EXPECT_EQ(name_of(player::find_output_device(host, std::nullopt)), "error: output device not found: default");
    host.enumeration_fails = true;
    EXPECT_TRUE(player::build_device_list(host).empty());
}

TEST(OutputDevices, CapabilitiesListNamedKindsAtTheDefaultRate) {
    FakeHost host;
    auto d = host.add("Speakers");
    d->config = {44100, 2, player::SampleKind::I8, std::make_pair(64u, 4096u)};
    // At 44100 Hz and 2 channels the I16 and I32 ranges match, I32 exactly at its lower bound,
    // while F64 starts too high. U8 covers the rate but is not listed, and the I8 default is
    // reported as f32, which is listed though no range offers it.
    d->ranges = {{2, 8000, 48000, player::SampleKind::I16},
                 {2, 8000, 48000, player::SampleKind::U8},
                 {2, 96000, 192000, player::SampleKind::F64},
                 {1, 44100, 44100, player::SampleKind::I16},
                 {2, 44100, 96000, player::SampleKind::I32}};
    auto caps = std::get<player::DeviceCaps>(player::build_device_caps(host, std::nullopt));
    EXPECT_EQ(
        caps.to_json().dump(),
        R"({"sample_formats":["i16","i32","f32"],"default_sample_format":"f32","sample_rate":44100,"channels":2,"buffer_min":64,"buffer_max":4096})");
    d->config = {48000, 1, player::SampleKind::I16, std::nullopt};
    // Without readable ranges the default kind alone is listed, and the absent buffer range
    // becomes null.
    d->ranges_fail = true;
    caps = std::get<player::DeviceCaps>(player::build_device_caps(host, "Speakers"));
    EXPECT_EQ(
        caps.to_json().dump(),
        R"({"sample_formats":["i16"],"default_sample_format":"i16","sample_rate":48000,"channels":1,"buffer_min":null,"buffer_max":null})");
    d->config_fails = true;
    EXPECT_EQ(std::get<std::string>(player::build_device_caps(host, std::nullopt)),
              "no output config: config unavailable");
    EXPECT_EQ(std::get<std::string>(player::build_device_caps(host, "Nope")), "output device not found: Nope");
}

TEST(OutputDevices, StreamRateAndKindNegotiation) {
    FakeHost host;
    auto d = host.add("Speakers");
    d->config = {44000, 2, player::SampleKind::F32, std::nullopt};  // not a standard rate
    d->ranges = {{2, 44100, 48000, player::SampleKind::F32}, {2, 44100, 48000, player::SampleKind::I16}};
    struct Case {
        std::optional<std::uint32_t> target;
        std::optional<std::string> format;
        std::uint32_t rate;
        player::SampleKind kind;
    };
    // A target rate inside the ranges is used; one outside, such as 96000, falls back to the
    // device's 44000. The spellings s16 and I16 are not recognised and act like no format, leaving
    // F32.
    for (const Case& c :
         {Case{std::nullopt, std::nullopt, 44000, player::SampleKind::F32},
          Case{48000, "i16", 48000, player::SampleKind::I16}, Case{96000, std::nullopt, 44000, player::SampleKind::F32},
          Case{44000, "i16", 44000, player::SampleKind::F32},  // no i16 range holds 44000
          Case{44100, "s16", 44100, player::SampleKind::F32}, Case{44100, "I16", 44100, player::SampleKind::F32}}) {
        // Starts raised, so finding it lowered after the open shows that the open cleared it.
        auto flag = std::make_shared<std::atomic<bool>>(true);
        auto r = player::open_output_stream(host, {std::nullopt, c.format, c.target, flag});
        ASSERT_TRUE(std::holds_alternative<player::OpenedStream>(r)) << std::get<std::string>(r);
        auto& opened = std::get<player::OpenedStream>(r);
        EXPECT_EQ(opened.settings.rate, c.rate);
        EXPECT_EQ(opened.settings.kind, c.kind);
        EXPECT_EQ(opened.settings.channels, 2);
        EXPECT_EQ(opened.name, "Speakers");
        EXPECT_FALSE(flag->load());  // cleared before each build
        d->last_stream()->on_error("lost");
        EXPECT_TRUE(flag->load());
    }
    d->device_name.reset();
    d->open_failure = "busy";
    auto failed = player::open_output_stream(host, {std::nullopt, std::nullopt, std::nullopt, nullptr});
    EXPECT_EQ(std::get<std::string>(failed), "open stream on unknown failed: busy");
    // The open failure is still set, but the config is read first and its error wins.
    d->config_fails = true;
    failed = player::open_output_stream(host, {std::nullopt, std::nullopt, std::nullopt, nullptr});
    EXPECT_EQ(std::get<std::string>(failed), "no output config for unknown: config unavailable");
}

}  // namespace
