#include "player/commands.hpp"

#include "player/decode.hpp"
#include "player/resample.hpp"

#include <cstdio>
#include <future>
#include <memory>

namespace corvane_lib::player {
namespace {

/// A decoded lane with its duration and peaks.
struct Loaded {
    LaneBuffer lane;
    double duration = 0.0;
    std::vector<float> peaks;
    std::uint32_t rate = 0;  ///< the file's own rate
};

/// The rate lanes are decoded to: the open stream's, so that a lane is converted while it
/// decodes instead of being held twice later; 0 (the file's own) while no stream is open.
std::uint32_t decode_target(const PlayerState& state) {
    if (!state.stream_open.load()) return 0;
    const std::uint64_t rate = state.lanes->stream_rate.load();
    return rate <= 0xffffffffu ? static_cast<std::uint32_t>(rate) : 0;
}

/// Decodes `path`; the duration is the file's own, the peaks are those of the lane as decoded.
std::variant<Loaded, std::string> decode_lane(const std::string& path, std::uint32_t target) {
    SourceShape shape;
    DecodeResult r = decode_audio_file(path, target, &shape);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    Loaded out;
    out.lane = std::move(std::get<LaneBuffer>(r));
    out.peaks = compute_peaks(out.lane).peaks;
    out.duration = shape.rate ? static_cast<double>(shape.frames) / shape.rate : 0.0;
    out.rate = shape.rate;
    return out;
}

/// Lane B as `mastered` names it: the master store's lane (shared, never converted here) or a
/// decoded file.
std::variant<Loaded, std::string> mastered_lane(const MasteredSource& mastered,
                                                const audio_state::AudioBufferState& store, std::uint32_t target) {
    if (std::holds_alternative<MasteredMemory>(mastered)) {
        auto held = store.get();
        if (!held) return std::string("no mastered audio in memory");
        Peaks p = compute_peaks(*held);
        return Loaded{*held, p.duration, std::move(p.peaks), held->sample_rate};
    }
    return decode_lane(std::get<MasteredPath>(mastered).path, target);
}

/// Makes the engine let go of the installed lanes before new ones are decoded, so that a load
/// never holds the old pair and the new one at once. Sent whatever the flags say: an install
/// sent just before may not have reached the engine thread yet, and commands keep their order.
void drop_installed_lanes(PlayerState& state) {
    std::promise<void> done;
    auto dropped = done.get_future();
    if (state.send(DropLanes{std::move(done)})) return;
    try {
        dropped.get();
    } catch (const std::future_error&) {
        // The engine thread ended; nothing holds the lanes any more.
    }
}

/// Sends OpenStream and waits for the answer; sets stream_open from it.
std::optional<std::string> open_stream(PlayerState& state, std::optional<std::string> device,
                                       std::optional<std::string> format, std::optional<std::uint32_t> rate) {
    std::promise<OpenReply> promise;
    auto answer = promise.get_future();
    if (auto e = state.send(OpenStream{std::move(promise), std::move(device), std::move(format), rate})) return e;
    OpenReply reply;
    try {
        reply = answer.get();
    } catch (const std::future_error&) {
        return std::string("engine thread did not reply");
    }
    state.stream_open = reply.ok;
    if (!reply.ok) return reply.text;
    return std::nullopt;
}

template <class T>
CommandResult<T> on_main_thread(const MainThreadRunner& on_main, std::function<T()> build) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    // If the job is dropped unrun, the promise goes with it and the wait below learns of it.
    on_main([promise = std::move(promise), build = std::move(build)] { promise->set_value(build()); });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::string("main thread did not reply");
    }
}

}  // namespace

CommandResult<LoadResult> load_lanes(const std::string& original_path, const MasteredSource& mastered,
                                     PlayerState& state, const audio_state::AudioBufferState& store) {
    const std::uint64_t generation = state.load_generation.fetch_add(1) + 1;
    drop_installed_lanes(state);
    const std::uint32_t target = decode_target(state);
    auto a = decode_lane(original_path, target);
    auto b = mastered_lane(mastered, store, target);
    LoadResult result;
    std::optional<LaneBuffer> lane_a, lane_b;
    if (auto* loaded = std::get_if<Loaded>(&a)) {
        result.duration_a = loaded->duration;
        result.peaks_a = std::move(loaded->peaks);
        result.sample_rate = loaded->rate;
        lane_a = std::move(loaded->lane);
    } else {
        result.error_a = std::get<std::string>(a);
    }
    if (auto* loaded = std::get_if<Loaded>(&b)) {
        result.duration_b = loaded->duration;
        result.peaks_b = std::move(loaded->peaks);
        if (!lane_a) result.sample_rate = loaded->rate;
        lane_b = std::move(loaded->lane);
    } else {
        result.error_b = std::get<std::string>(b);
        std::fprintf(stderr, "[player] mastered decode FAILED: %s\n", result.error_b->c_str());
    }
    if (result.sample_rate)
        std::fprintf(stderr, "[player] artifact sample rate: %uHz\n", static_cast<unsigned>(*result.sample_rate));
    if (state.load_generation.load() != generation) return result;  // overtaken: install nothing
    if (!state.stream_open.load()) {
        std::optional<std::string> format, device;
        {
            std::lock_guard lock(state.chosen_format_mutex);
            format = state.chosen_format;
        }
        {
            std::lock_guard lock(state.chosen_device_mutex);
            device = state.chosen_device;
        }
        if (auto e = open_stream(state, std::move(device), std::move(format), result.sample_rate)) return *e;
    }
    if (auto e = state.send(Install{std::move(lane_a), std::move(lane_b)})) return *e;
    return result;
}

CommandResult<SwapResult> swap_mastered_lane(const MasteredSource& mastered, PlayerState& state,
                                             const audio_state::AudioBufferState& store) {
    auto b = mastered_lane(mastered, store, decode_target(state));
    if (auto* e = std::get_if<std::string>(&b)) return *e;
    Loaded loaded = std::move(std::get<Loaded>(b));
    if (auto e = state.send(SwapMastered{std::move(loaded.lane)})) return *e;
    return SwapResult{loaded.duration, std::move(loaded.peaks)};
}

std::optional<std::string> unload_lanes(PlayerState& state) {
    const std::uint64_t mine = state.load_generation.fetch_add(1) + 1;
    if (state.load_generation.load() != mine) return std::nullopt;
    if (auto e = state.send(Install{})) return e;
    if (auto e = state.send(Release{})) return e;
    state.stream_open = false;
    return std::nullopt;
}

std::optional<std::string> set_output_device(const std::optional<std::string>& id,
                                             const std::optional<std::string>& sample_format, PlayerState& state) {
    {
        std::lock_guard lock(state.chosen_format_mutex);
        state.chosen_format = sample_format;
    }
    {
        std::lock_guard lock(state.chosen_device_mutex);
        state.chosen_device = id;
    }
    if (!state.lanes->has_a.load() && !state.lanes->has_b.load()) {
        if (auto e = state.send(Release{})) return e;
        state.stream_open = false;
        return std::nullopt;
    }
    std::optional<std::string> format;
    {
        std::lock_guard lock(state.chosen_format_mutex);
        format = state.chosen_format;
    }
    return open_stream(state, id, std::move(format), std::nullopt);
}

CommandResult<std::vector<OutputDeviceInfo>> request_device_list(const MainThreadRunner& on_main, AudioHost& host) {
    return on_main_thread<std::vector<OutputDeviceInfo>>(on_main, [&host] { return build_device_list(host); });
}

CommandResult<DeviceCaps> request_device_caps(const MainThreadRunner& on_main, AudioHost& host,
                                              const std::optional<std::string>& id) {
    using Caps = std::variant<DeviceCaps, std::string>;
    auto r = on_main_thread<Caps>(on_main, [&host, id] { return build_device_caps(host, id); });
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    auto& caps = std::get<Caps>(r);
    if (auto* e = std::get_if<std::string>(&caps)) return *e;
    return std::get<DeviceCaps>(caps);
}

}  // namespace corvane_lib::player
