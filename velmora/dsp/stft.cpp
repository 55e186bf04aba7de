/*
 * Cuts a signal into windowed frames, transforms each one and hands its spectrum to a callback, or
 * gathers powers of the bin magnitudes into a matrix. The matrix path is a layer over the callback
 * path: the output is sized up front, then each call fills the column of its own frame, so
 * concurrent blocks need no lock. The signal and the window are shared between blocks and only
 * read.
 */
#include "velmora/dsp/stft.hpp"

#include "velmora/dsp/fft.hpp"
#include "velmora/dsp/frame_blocks.hpp"

#include <cassert>
#include <cmath>
#include <numbers>

namespace velmora::dsp {

namespace {
// Frames per task on the worker pool: enough to outweigh planning a transform per block.
constexpr std::size_t kStftBlockFrames = 256;
}  // namespace

// Dividing by n, not n - 1, leaves out the closing zero: n = 4 gives 0, 0.5, 1, 0.5.
std::vector<double> hann_periodic(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t k = 0; k < n; ++k)
        w[k] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
    return w;
}

std::size_t centred_frame_count(std::size_t n, std::size_t hop) {
    assert(hop >= 1);
    return 1 + n / hop;
}

void for_each_stft_frame(const MonoSource& x, std::size_t n_fft, std::size_t hop,
                         const std::function<void(std::size_t, const std::complex<double>*)>& visit) {
    assert(n_fft >= 2 && hop >= 1);
    const std::size_t frames = centred_frame_count(x.size(), hop);
    const std::size_t half = n_fft / 2;
    const auto window = hann_periodic(n_fft);
    const auto n = static_cast<long long>(x.size());
    for_each_frame_block(frames, kStftBlockFrames, [&](std::size_t first, std::size_t last) {
        // Looked up inside the block, not captured, since blocks run on several threads and each
        // overwrites these buffers.
        OwnedRealFft& fft = thread_real_fft(n_fft);
        double* buf = fft.input();
        for (std::size_t t = first; t < last; ++t) {
            // Frame t starts n_fft/2 samples before t*hop; samples outside the signal are zero.
            const long long start = static_cast<long long>(t * hop) - static_cast<long long>(half);
            // With 1000 samples, n_fft 512 and hop 256, frames 1 and 2 lie wholly inside; frame 0
            // starts at -256 and frame 3 ends at 1024, so both take the bounds-checked branch.
            if (start >= 0 && start + static_cast<long long>(n_fft) <= n && x.plain()) {
                const float* src = x.plain() + start;
                for (std::size_t k = 0; k < n_fft; ++k) buf[k] = window[k] * static_cast<double>(src[k]);
            } else if (start >= 0 && start + static_cast<long long>(n_fft) <= n) {
                const auto first_sample = static_cast<std::size_t>(start);
                for (std::size_t k = 0; k < n_fft; ++k) buf[k] = window[k] * static_cast<double>(x[first_sample + k]);
            } else {
                for (std::size_t k = 0; k < n_fft; ++k) {
                    const long long i = start + static_cast<long long>(k);
                    // The zeros must be written, as buf is reused between frames.
                    buf[k] = (i >= 0 && i < n) ? window[k] * static_cast<double>(x[static_cast<std::size_t>(i)]) : 0.0;
                }
            }
            fft.forward();
            visit(t, fft.spectrum());
        }
    });
}

Spectrogram stft_magnitude(const std::vector<float>& x, std::size_t n_fft, std::size_t hop, double power) {
    assert(n_fft >= 2 && hop >= 1);
    const std::size_t bins = n_fft / 2 + 1;
    Spectrogram out(bins, centred_frame_count(x.size(), hop));
    for_each_stft_frame(x, n_fft, hop, [&](std::size_t t, const Complex* spec) {
        double* col = out.frame(t);
        // Powers 1 and 2 avoid std::pow; std::norm is already the squared magnitude, so 3+4i gives
        // 5 or 25.
        if (power == 1.0) {
            for (std::size_t b = 0; b < bins; ++b) col[b] = std::abs(spec[b]);
        } else if (power == 2.0) {
            for (std::size_t b = 0; b < bins; ++b) col[b] = std::norm(spec[b]);
        } else {
            for (std::size_t b = 0; b < bins; ++b) col[b] = std::pow(std::abs(spec[b]), power);
        }
    });
    return out;
}

}  // namespace velmora::dsp
