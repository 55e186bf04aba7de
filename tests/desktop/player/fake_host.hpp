/*
 * Stands in for a real audio output so that tests can drive rendering and failures without
 * hardware or an audio thread. A host hands out devices, and a device that opens a stream files
 * the stream's settings and callbacks in a shared state object, which the test reaches through the
 * device to pull samples or raise an error. The scripted fields are read afresh on each call, so
 * changing one affects later queries and opens but not streams already opened.
 */
#pragma once
// An output layer for tests: devices with scripted names, configurations and failures, and
// streams whose render callback the test pulls by hand.
#include "player/host.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane_test {

namespace player = corvane_lib::player;

struct FakeStreamState {
    player::StreamSettings settings;
    player::RenderFn render;
    player::StreamErrorFn on_error;
    // Cleared when the owning stream object is destroyed. Pulling does not check it, so a closed
    // stream can still be rendered.
    bool open = true;

    /// Renders `frames` frames as the audio thread would.
    std::vector<float> pull(std::size_t frames) {
        std::vector<float> out(frames * settings.channels);
        render(out.data(), frames);
        return out;
    }
};

class FakeStream final : public player::OutputStream {
public:
    explicit FakeStream(std::shared_ptr<FakeStreamState> s) : state_(std::move(s)) {}
    ~FakeStream() override { state_->open = false; }

private:
    std::shared_ptr<FakeStreamState> state_;
};

class FakeDevice final : public player::OutputDevice {
public:
    std::optional<std::string> device_name = "Speakers";  ///< none: the name cannot be read
    player::OutputConfig config{48000, 2, player::SampleKind::F32, std::nullopt};
    bool config_fails = false;
    std::vector<player::ConfigRange> ranges = {{2, 8000, 192000, player::SampleKind::F32},
                                               {2, 8000, 192000, player::SampleKind::I16}};
    bool ranges_fail = false;
    std::optional<std::string> open_failure;
    // The device keeps a reference to each state, so the callbacks and whatever they hold outlive
    // the stream object.
    std::vector<std::shared_ptr<FakeStreamState>> streams;  ///< every stream opened, in order

    player::HostResult<std::string> name() const override {
        if (device_name) return *device_name;
        return player::HostError{"name unavailable"};
    }
    player::HostResult<player::OutputConfig> default_config() const override {
        if (config_fails) return player::HostError{"config unavailable"};
        return config;
    }
    player::HostResult<std::vector<player::ConfigRange>> supported_ranges() const override {
        if (ranges_fail) return player::HostError{"ranges unavailable"};
        return ranges;
    }
    player::HostResult<std::unique_ptr<player::OutputStream>> open_stream(const player::StreamSettings& settings,
                                                                          player::RenderFn render,
                                                                          player::StreamErrorFn on_error) override {
        // Refuses before anything is recorded, so after a failed open the last stream is still the
        // earlier one.
        if (open_failure) return player::HostError{*open_failure};
        auto st = std::make_shared<FakeStreamState>(FakeStreamState{settings, std::move(render), std::move(on_error)});
        streams.push_back(st);
        return std::unique_ptr<player::OutputStream>(std::make_unique<FakeStream>(st));
    }
    // Null until a stream has opened, so open one before using the result.
    std::shared_ptr<FakeStreamState> last_stream() const { return streams.empty() ? nullptr : streams.back(); }
};

class FakeHost final : public player::AudioHost {
public:
    std::vector<std::shared_ptr<FakeDevice>> devices;
    std::shared_ptr<FakeDevice> default_device;  ///< none: no default device
    bool enumeration_fails = false;

    std::shared_ptr<FakeDevice> add(const std::string& name) {
        auto d = std::make_shared<FakeDevice>();
        d->device_name = name;
        devices.push_back(d);
        // The first device added becomes the default, as does the next one added after a test
        // clears it.
        if (!default_device) default_device = d;
        return d;
    }
    std::shared_ptr<player::OutputDevice> default_output_device() override { return default_device; }
    std::optional<std::vector<std::shared_ptr<player::OutputDevice>>> output_devices() override {
        if (enumeration_fails) return std::nullopt;
        // Converts the pointers to the base type; they still refer to the same devices, so tests
        // can compare identity.
        return std::vector<std::shared_ptr<player::OutputDevice>>(devices.begin(), devices.end());
    }
};

}  // namespace corvane_test
