#include "velmora/streaming_render.hpp"

#include "velmora/errors.hpp"
#include "velmora/io_decode.hpp"

#include <algorithm>

namespace velmora {

namespace fs = std::filesystem;

std::int64_t window_length(std::int64_t file_frames, std::int64_t start_frame, std::int64_t frames) {
    const std::int64_t rest = std::max<std::int64_t>(0, file_frames - start_frame);
    return frames == -1 ? rest : std::max<std::int64_t>(0, std::min(frames, rest));
}

std::string resolved_source_path(const fs::path& path) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
    return (ec ? fs::absolute(path) : resolved).string();
}

StreamingMeasurements measure_streaming(const fs::path& path, const sidecar::ProgressFn& on_progress,
                                        std::int64_t start_frame, std::int64_t frames) {
    const AudioInfo info = read_audio_info(path);
    if (start_frame < 0 || frames < -1)
        throw ValueError("start_frame must be non-negative and frames must be -1 or greater");
    if (on_progress) on_progress("measuring", std::nullopt, std::nullopt);

    const std::int64_t length = window_length(info.frames, start_frame, frames);
    StreamingMeter meter(static_cast<double>(info.sample_rate), STREAMING_BLOCK_FRAMES, length);
    auto blocks = iter_audio_blocks<float>(path, STREAMING_BLOCK_FRAMES, start_frame, frames);
    FloatBuffer block;
    while (blocks.next(block)) meter.update(block);

    StreamingMeasurements m = meter.finalize();
    m.source_path = resolved_source_path(path);
    m.start_frame = start_frame;
    m.total_frames = length;
    m.sample_rate = info.sample_rate;
    return m;
}

}  // namespace velmora
