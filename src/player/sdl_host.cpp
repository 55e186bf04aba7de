/*
 * Plays rendered float audio through SDL2 devices. The host starts SDL's audio subsystem before it
 * hands out devices; a device reports its format and opens a stream, which starts paused, gets its
 * scratch block and is then let run. From there SDL calls sdl_callback on its own thread, which
 * pulls samples from the render function and converts them when the stream's kind is not F32. Each
 * open stream also has a watcher thread that polls the device status and reports a loss. Closing a
 * stream stops the watcher first, then the device, and only then frees the callback's state.
 */
#include "player/sdl_host.hpp"

#include "player/pcm_scale.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace corvane_lib::player {
namespace {

// When SDL cannot tell a device's preferred format it converts from this one.
constexpr std::uint32_t kFallbackRate = 48000;
constexpr std::uint16_t kFallbackChannels = 2;

/// Starts SDL's audio subsystem unless it runs; the error text when it cannot start. A failure
/// is not remembered: a sound server that comes up later is found by the next open.
std::optional<std::string> start_sdl_audio() {
    // Held over both the check and the start, so two threads opening at once cannot both
    // initialise the subsystem.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0) return std::nullopt;
    // SDL would otherwise turn SIGINT and SIGTERM into quit events that nobody reads, and the
    // program could no longer be ended by them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::string(SDL_GetError());
    return std::nullopt;
}

// Formats without a case, such as 16-bit samples in the other byte order, come out as F32. That
// still plays, because SDL converts from the requested format to the device's own.
SampleKind kind_of_sdl(SDL_AudioFormat f) {
    switch (f) {
        case AUDIO_S8:
            return SampleKind::I8;
        case AUDIO_U8:
            return SampleKind::U8;
        case AUDIO_S16SYS:
            return SampleKind::I16;
        case AUDIO_U16SYS:
            return SampleKind::U16;
        case AUDIO_S32SYS:
            return SampleKind::I32;
        default:
            return SampleKind::F32;
    }
}

SDL_AudioFormat sdl_of_kind(SampleKind k) {
    switch (k) {
        case SampleKind::I8:
            return AUDIO_S8;
        case SampleKind::U8:
            return AUDIO_U8;
        case SampleKind::I16:
            return AUDIO_S16SYS;
        case SampleKind::U16:
            return AUDIO_U16SYS;
        case SampleKind::I32:
            return AUDIO_S32SYS;
        default:
            return AUDIO_F32SYS;
    }
}

/// What the SDL callback needs: the render function, the conversion to the stream's kind and a
/// scratch block sized when the stream opens (the callback allocates nothing).
struct CallbackState {
    RenderFn render;
    SampleKind kind;
    std::uint16_t channels;
    std::vector<float> scratch;
};

/// Writes `n` float samples as the stream's integer kind.
void write_integers(const float* in, Uint8* stream, std::size_t n, SampleKind kind) {
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
            case SampleKind::I8:
                reinterpret_cast<Sint8*>(stream)[i] = static_cast<Sint8>(pcm_from_float(in[i], 8));
                break;
            case SampleKind::U8:
                // Unsigned kinds have silence at mid-range, so the signed value is shifted up by
                // half the range: 0 becomes 128 here and 32768 for U16.
                stream[i] = static_cast<Uint8>(pcm_from_float(in[i], 8) + 128);
                break;
            case SampleKind::I16:
                reinterpret_cast<Sint16*>(stream)[i] = static_cast<Sint16>(pcm_from_float(in[i], 16));
                break;
            case SampleKind::U16:
                reinterpret_cast<Uint16*>(stream)[i] = static_cast<Uint16>(pcm_from_float(in[i], 16) + 32768);
                break;
            case SampleKind::I32:
                reinterpret_cast<Sint32*>(stream)[i] = static_cast<Sint32>(pcm_from_float(in[i], 32));
                break;
            default:
                break;
        }
    }
}

void SDLCALL sdl_callback(void* userdata, Uint8* stream, int len) {
    auto* st = static_cast<CallbackState*>(userdata);
    const std::size_t bytes_per_sample = SDL_AUDIO_BITSIZE(sdl_of_kind(st->kind)) / 8;
    // len counts bytes: 4096 bytes of stereo I16 are 4096 / 2 / 2 = 1024 frames.
    const std::size_t frames = static_cast<std::size_t>(len) / bytes_per_sample / st->channels;
    if (st->kind == SampleKind::F32) {
        st->render(reinterpret_cast<float*>(stream), frames);
        return;
    }
    // Integer output goes through the scratch block, as many blocks as the callback asks for.
    const std::size_t block = st->scratch.size() / st->channels;
    // With 2500 frames wanted and a block of 1024, the passes render 1024, 1024 and 452. The block
    // > 0 test keeps an empty scratch from looping forever, as n would stay 0.
    for (std::size_t done = 0; done < frames && block > 0;) {
        const std::size_t n = std::min(block, frames - done);
        st->render(st->scratch.data(), n);
        write_integers(st->scratch.data(), stream + done * st->channels * bytes_per_sample, n * st->channels, st->kind);
        done += n;
    }
}

class SdlStream final : public OutputStream {
public:
    SdlStream(SDL_AudioDeviceID id, std::unique_ptr<CallbackState> state, StreamErrorFn on_error)
        : id_(id), state_(std::move(state)), on_error_(std::move(on_error)) {
        watcher_ = std::thread([this] { watch(); });
    }
    ~SdlStream() override {
        {
            // Set under the mutex, so the watcher cannot test stop_ just before the change and
            // then miss the notification.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        // The members are destroyed after this body, so state_ outlives the last callback: closing
        // the device ends the calls first.
        SDL_CloseAudioDevice(id_);
    }

private:
    // SDL2 has no stream error callback: a lost device shows as a stopped status.
    void watch() {
        std::unique_lock lock(mutex_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
            if (SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED) {
                // Reported once at most, since the watcher ends here. The callback must not
                // destroy the stream: the destructor would join the thread it runs on.
                on_error_("the output device was disconnected");
                return;
            }
        }
    }

    SDL_AudioDeviceID id_;
    std::unique_ptr<CallbackState> state_;
    StreamErrorFn on_error_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread watcher_;
};

class SdlDevice final : public OutputDevice {
public:
    /// `name` none with index -1: the system default device; with an index: a device whose name
    /// SDL could not give.
    explicit SdlDevice(std::optional<std::string> name, int index = -1) : name_(std::move(name)), index_(index) {}

    HostResult<std::string> name() const override {
        if (name_) return *name_;
        if (index_ >= 0) return HostError{"the device has no name"};
        char* n = nullptr;
        SDL_AudioSpec spec;
        // SDL allocates this name, so it is copied and then freed. Not every SDL audio backend can
        // answer; the first listed device then stands in.
        if (SDL_GetDefaultAudioInfo(&n, &spec, 0) == 0 && n) {
            std::string s = n;
            SDL_free(n);
            return s;
        }
        if (SDL_GetNumAudioDevices(0) > 0)
            if (const char* first = SDL_GetAudioDeviceName(0, 0)) return std::string(first);
        return HostError{"the default device has no name"};
    }

    HostResult<OutputConfig> default_config() const override {
        SDL_AudioSpec spec{};
        int rc = -1;
        if (name_) {
            rc = SDL_GetAudioDeviceSpec(index_, 0, &spec);
        } else {
            char* n = nullptr;
            rc = SDL_GetDefaultAudioInfo(&n, &spec, 0);
            if (n) SDL_free(n);
        }
        OutputConfig c;
        // Each field falls back by itself, so a device that reports a rate but no format keeps its
        // rate and gets F32.
        c.rate = rc == 0 && spec.freq > 0 ? static_cast<std::uint32_t>(spec.freq) : kFallbackRate;
        c.channels = rc == 0 && spec.channels > 0 ? spec.channels : kFallbackChannels;
        c.kind = rc == 0 && spec.format != 0 ? kind_of_sdl(spec.format) : SampleKind::F32;
        return c;
    }

    HostResult<std::vector<ConfigRange>> supported_ranges() const override {
        auto config = std::get<OutputConfig>(default_config());
        std::vector<ConfigRange> r;
        for (auto k :
             {SampleKind::F32, SampleKind::I16, SampleKind::I32, SampleKind::U16, SampleKind::I8, SampleKind::U8})
            r.push_back({config.channels, 8000, 192000, k});
        return r;
    }

    HostResult<std::unique_ptr<OutputStream>> open_stream(const StreamSettings& settings, RenderFn render,
                                                          StreamErrorFn on_error) override {
        // SDL takes the rate as an int and the channel count as a Uint8; larger values would be
        // cut by the casts below.
        if (settings.rate == 0 || settings.rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
            settings.channels == 0 || settings.channels > 255)
            return HostError{"unsupported stream configuration"};
        auto state =
            std::make_unique<CallbackState>(CallbackState{std::move(render), settings.kind, settings.channels, {}});
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(settings.rate);
        want.format = sdl_of_kind(settings.kind);
        want.channels = static_cast<Uint8>(settings.channels);
        want.samples = 0;  // the layer's default buffer size
        want.callback = sdl_callback;
        // A plain pointer: the state must keep its address, which is why it lives on the heap and
        // passes from here to the stream by unique_ptr.
        want.userdata = state.get();
        SDL_AudioSpec have{};
        // The last 0 allows no changes to the format, so SDL converts by itself and the callback
        // gets the requested kind, rate and channels.
        SDL_AudioDeviceID id = SDL_OpenAudioDevice(name_ ? name_->c_str() : nullptr, 0, &want, &have, 0);
        if (id == 0) return HostError{SDL_GetError()};
        // The callback starts only once the device is unpaused below.
        state->scratch.assign(std::max<std::size_t>(have.samples, 256) * settings.channels, 0.0f);
        auto stream = std::make_unique<SdlStream>(id, std::move(state), std::move(on_error));
        // Comes last, because the callback uses scratch and runs from here on.
        SDL_PauseAudioDevice(id, 0);
        return std::unique_ptr<OutputStream>(std::move(stream));
    }

private:
    std::optional<std::string> name_;
    int index_;
};

class SdlHost final : public AudioHost {
public:
    std::shared_ptr<OutputDevice> default_output_device() override {
        if (start_sdl_audio()) return nullptr;
        return std::make_shared<SdlDevice>(std::nullopt);
    }
    std::optional<std::vector<std::shared_ptr<OutputDevice>>> output_devices() override {
        if (start_sdl_audio()) return std::nullopt;
        int n = SDL_GetNumAudioDevices(0);
        // A negative count means SDL has no explicit device list, which is reported apart from an
        // empty one.
        if (n < 0) return std::nullopt;
        std::vector<std::shared_ptr<OutputDevice>> list;
        for (int i = 0; i < n; ++i) {
            const char* name = SDL_GetAudioDeviceName(i, 0);
            if (name)
                list.push_back(std::make_shared<SdlDevice>(std::string(name), i));
            else
                list.push_back(std::make_shared<SdlDevice>(std::nullopt, i));
        }
        return list;
    }
};

}  // namespace

// Built on the first call and shared by later ones; C++ lets only one thread run the
// initialisation of a local static.
std::shared_ptr<AudioHost> sdl_audio_host() {
    static auto host = std::make_shared<SdlHost>();
    return host;
}

}  // namespace corvane_lib::player
