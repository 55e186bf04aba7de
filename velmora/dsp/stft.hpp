#pragma once
// Short-time Fourier transform with the usual music-analysis conventions.
//
// Frames are centred: the signal is padded with n_fft/2 zeros on each side, so frame t
// covers samples [t*hop - n_fft/2, t*hop + n_fft/2) and there are 1 + n/hop frames.
// The window is a periodic Hann window of n_fft points.

#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

namespace velmora::dsp {

/// A real matrix of rows x frames, stored frame by frame (each frame's rows contiguous).
/// Used for spectrograms (rows = frequency bins) and tempograms (rows = lags).
struct Spectrogram {
    std::size_t rows = 0;
    std::size_t frames = 0;
    std::vector<double> values;  // values[frame * rows + row]

    Spectrogram() = default;
    Spectrogram(std::size_t rows_, std::size_t frames_, double fill = 0.0)
        : rows(rows_), frames(frames_), values(rows_ * frames_, fill) {}

    double& operator()(std::size_t row, std::size_t frame) noexcept { return values[frame * rows + row]; }
    double operator()(std::size_t row, std::size_t frame) const noexcept { return values[frame * rows + row]; }
    const double* frame(std::size_t f) const noexcept { return values.data() + f * rows; }
    double* frame(std::size_t f) noexcept { return values.data() + f * rows; }
};

/// A mono signal read in place: plain samples, or the mix-down of interleaved frames (each
/// frame's channels summed in channel order and divided by their count, in single precision:
/// the values a mixed-down copy would hold, without the copy). The samples must outlive it.
class MonoSource {
public:
    MonoSource(const std::vector<float>& mono) noexcept  // NOLINT: a plain signal is a source
        : data_(mono.data()), frames_(mono.size()), channels_(1) {}
    MonoSource(const float* interleaved, std::size_t frames, std::size_t channels) noexcept
        : data_(interleaved), frames_(frames), channels_(channels) {}

    std::size_t size() const noexcept { return frames_; }
    /// The samples themselves when the source is one channel, else nullptr.
    const float* plain() const noexcept { return channels_ == 1 ? data_ : nullptr; }
    float operator[](std::size_t i) const noexcept {
        if (channels_ == 1) return data_[i];
        if (channels_ == 0) return 0.0f;
        float acc = 0.0f;
        for (std::size_t c = 0; c < channels_; ++c) acc += data_[i * channels_ + c];
        return acc / static_cast<float>(channels_);
    }

private:
    const float* data_;
    std::size_t frames_;
    std::size_t channels_;
};

/// Periodic Hann window: w[k] = 0.5 - 0.5*cos(2*pi*k/n). n 0 gives an empty window.
std::vector<double> hann_periodic(std::size_t n);

/// Number of centred frames of a signal of n samples: 1 + n / hop.
std::size_t centred_frame_count(std::size_t n, std::size_t hop);

/// Calls visit(frame, bins) once for every centred frame of x; bins holds the n_fft/2 + 1
/// complex values (unscaled forward transform of the Hann-windowed frame), valid during the call.
/// Frames are transformed in blocks on the worker pool: visit runs on several threads at once,
/// in no set order, and must write only what belongs to its frame.
void for_each_stft_frame(const MonoSource& x, std::size_t n_fft, std::size_t hop,
                         const std::function<void(std::size_t, const std::complex<double>*)>& visit);

/// |STFT|^power of x (power 1: magnitude, 2: power). n_fft >= 2 and hop >= 1.
/// Rows are the n_fft/2 + 1 bins (bin k at k*sr/n_fft Hz). An empty x gives one frame of zeros.
Spectrogram stft_magnitude(const std::vector<float>& x, std::size_t n_fft, std::size_t hop, double power = 1.0);

}  // namespace velmora::dsp
