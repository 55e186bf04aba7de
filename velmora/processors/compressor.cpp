#include "velmora/processors/compressor.hpp"

#include "velmora/core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::processors {

namespace {

void check_rate(double sample_rate) {
    if (!(sample_rate > 0.0) || !std::isfinite(sample_rate) || sample_rate > 1e9)
        throw ValueError("sample_rate must be positive");
}

CompressorPlan plan_for(double rate, const CompressorSettings& s) { return plan_compressor<WholeBufferForm>(rate, s); }

template <typename T>
Frames<T> loop_whole(const Frames<T>& audio, const CompressorPlan& p) {
    Frames<double> work = audio.template as<double>();
    detail::CompressorState st;
    compress_frames<WholeBufferForm>(work.data(), work.frames(), work.channels(), p, st, true);
    return work.template as<T>();
}

}  // namespace

template <typename T>
Frames<T> compress(const Frames<T>& audio, double sample_rate, const CompressorSettings& settings) {
    check_rate(sample_rate);
    const CompressorPlan p = plan_for(sample_rate, settings);
    if (p.ratio == 1.0 || audio.empty() || audio.channels() == 0) return audio;
    const std::size_t chunk = static_cast<std::size_t>(CHUNK_SECONDS * sample_rate);
    const std::size_t n = audio.frames();
    const std::size_t ch = audio.channels();
    if (chunk == 0 || n <= chunk) return loop_whole(audio, p);

    // Chunk by chunk: the double-precision working copy never exceeds one chunk.
    Frames<T> out(n, ch);
    detail::CompressorState st;
    std::vector<double> work;
    for (std::size_t start = 0; start < n; start += chunk) {
        const std::size_t len = std::min(chunk, n - start);
        work.resize(len * ch);
        const T* src = audio.data() + start * ch;
        for (std::size_t i = 0; i < len * ch; ++i) work[i] = static_cast<double>(src[i]);
        compress_frames<WholeBufferForm>(work.data(), len, ch, p, st, start == 0);
        T* dst = out.data() + start * ch;
        for (std::size_t i = 0; i < len * ch; ++i) dst[i] = static_cast<T>(work[i]);
    }
    return out;
}

template Frames<float> compress(const Frames<float>&, double, const CompressorSettings&);
template Frames<double> compress(const Frames<double>&, double, const CompressorSettings&);

namespace detail {

template <typename T>
Frames<T> compress_loop(const Frames<T>& audio, double sample_rate, const CompressorSettings& settings) {
    check_rate(sample_rate);
    const CompressorPlan p = plan_for(sample_rate, settings);
    if (p.ratio == 1.0 || audio.empty() || audio.channels() == 0) return audio;
    return loop_whole(audio, p);
}

void compress_block(double* x, std::size_t frames, std::size_t channels, double sample_rate,
                    const CompressorSettings& settings, CompressorState& state, bool first) {
    check_rate(sample_rate);
    const CompressorPlan p = plan_for(sample_rate, settings);
    if (p.ratio == 1.0 || frames == 0 || channels == 0) return;
    compress_frames<WholeBufferForm>(x, frames, channels, p, state, first);
}

template Frames<float> compress_loop(const Frames<float>&, double, const CompressorSettings&);
template Frames<double> compress_loop(const Frames<double>&, double, const CompressorSettings&);

}  // namespace detail

}  // namespace velmora::processors
