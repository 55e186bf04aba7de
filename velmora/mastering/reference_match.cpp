/*
 * Re-levels and re-equalises one track so that its loudness and average spectrum approach those of
 * another. match_reference drives the rest: it refuses bad paths and oversized files, brings both
 * tracks to one rate, levels the target, then turns the two smoothed spectra into one FIR kernel.
 * Each channel goes through that kernel, and the result is levelled again, limited, clamped and
 * written. The helpers share no state, but their order matters, because each spectrum, loudness
 * and gain is measured on the output of the step before.
 */
#include "velmora/mastering/reference_match.hpp"

#include "velmora/analysis/loudness.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/memory_policy.hpp"
#include "velmora/dsp/convolve.hpp"
#include "velmora/dsp/fft.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/stft.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/processors/limiter.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velmora::processors {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBins = REFERENCE_FFT_SIZE / 2 + 1;

// Symmetric Hann window: 0.5 - 0.5 cos(2 pi k / (n - 1)). The periodic window of n - 1
// points is its first n - 1 values; the last equals the first (0).
std::vector<double> hann_symmetric(std::size_t n) {
    // n must be at least 2, since front() needs a non-empty vector.
    std::vector<double> w = dsp::hann_periodic(n - 1);
    w.push_back(w.front());
    return w;
}

// Matching over the source (or the reference) would destroy it.
void refuse_same_file(const fs::path& output, const fs::path& input, const char* what) {
    // The error_code overloads turn a failed query into false, so an output that does not exist
    // yet, or cannot be compared, passes as a different file.
    std::error_code ec;
    if (fs::exists(output, ec) && fs::equivalent(output, input, ec))
        throw ValueError("output path is the " + std::string(what) + " file: " + output.string());
}

// Both tracks, their filtered copies and a track-long FFT live in memory at once: refuse what
// the engine's budget cannot hold instead of being killed part-way.
void refuse_over_budget(const fs::path& path) {
    // Only the header is probed, so an oversized file is refused before its samples are decoded.
    // Each file is held against the budget on its own, not as a pair.
    const AudioInfo info = probe_audio_header(path);
    if (should_stream(info))
        throw MemoryError("file too large for reference matching: " + path.filename().string() + " has " +
                          std::to_string(info.frames) + " frames x " + std::to_string(info.channels) +
                          " channels, above the in-memory budget of " + std::to_string(STREAMING_MEMORY_BUDGET_BYTES) +
                          " bytes");
}

double integrated_lufs(const FloatBuffer& audio, double sample_rate) {
    return loudness::measure_loudness(audio, sample_rate).integrated_lufs;
}

}  // namespace

FloatBuffer match_loudness(const FloatBuffer& audio, double reference_lufs, double sample_rate) {
    const double measured = integrated_lufs(audio, sample_rate);
    // Silence measures as minus infinity, which would make the gain infinite and turn zero samples
    // into NaN.
    if (!std::isfinite(measured) || !std::isfinite(reference_lufs)) return audio;
    // From -20 LUFS to a reference of -14 the gain is 10^(6/20), about 1.995. All channels share
    // it, so their balance holds, but peaks may pass full scale until the limiter runs.
    const double gain = std::pow(10.0, (reference_lufs - measured) / 20.0);
    FloatBuffer out = audio;
    for (float& s : out.samples()) s = static_cast<float>(static_cast<double>(s) * gain);
    return out;
}

std::vector<double> average_magnitude(const FloatBuffer& audio) {
    // The channel mean, padded to one frame when shorter.
    const std::size_t channels = audio.channels();
    std::vector<double> mono(std::max(audio.frames(), REFERENCE_FFT_SIZE), 0.0);
    for (FrameCount f = 0; f < audio.frames(); ++f) {
        float sum = 0.0f;
        for (ChannelCount c = 0; c < channels; ++c) sum += audio(f, c);
        mono[f] = static_cast<double>(sum / static_cast<float>(channels));
    }

    const std::vector<double> window = hann_symmetric(REFERENCE_FFT_SIZE);
    dsp::RealFft fft(REFERENCE_FFT_SIZE);
    std::vector<double> frame(REFERENCE_FFT_SIZE);
    std::vector<dsp::Complex> bins(kBins);
    std::vector<double> sum(kBins, 0.0);
    std::size_t count = 0;
    // Only whole frames count: 20000 samples give starts 0, 4096 and 8192, and the last 3616
    // samples are left out. The padding above guarantees at least one frame, so the division by
    // count is never by zero.
    for (std::size_t start = 0; start + REFERENCE_FFT_SIZE <= mono.size(); start += REFERENCE_HOP, ++count) {
        for (std::size_t i = 0; i < REFERENCE_FFT_SIZE; ++i) frame[i] = mono[start + i] * window[i];
        fft.forward(frame.data(), bins.data());
        for (std::size_t k = 0; k < kBins; ++k) sum[k] += std::abs(bins[k]);
    }
    for (double& v : sum) v /= static_cast<double>(count);
    return sum;
}

std::vector<double> smooth_log_freq(const std::vector<double>& magnitude, double sample_rate) {
    const std::size_t n = magnitude.size();
    std::vector<double> freqs(n);
    for (std::size_t k = 0; k < n; ++k)
        freqs[k] = static_cast<double>(k) * sample_rate / static_cast<double>(REFERENCE_FFT_SIZE);
    const double down = std::pow(2.0, -REFERENCE_SMOOTH_OCTAVE_FRAC);
    const double up = std::pow(2.0, REFERENCE_SMOOTH_OCTAVE_FRAC);

    // Sums read magnitude and results go to out, so no average includes an already smoothed bin.
    std::vector<double> out(magnitude);
    // Both band edges rise with k, so the first and one-past-last bins of a band only move up.
    std::size_t first = 0, last = 0;
    for (std::size_t k = 1; k < n; ++k) {
        // The rate cancels out of the band's width in bins: bin 100 spans 89.1 to 112.2, so bins
        // 90 to 112 are averaged. Bins 1 to 8 have no neighbour close enough and stay as they are,
        // while bands near the top are cut at the last bin.
        const double lo = freqs[k] * down;
        const double hi = freqs[k] * up;
        while (first < n && freqs[first] < lo) ++first;
        // At k = 1 first has moved past bin 0 while last is still 0; lifting last keeps the range
        // from running backwards.
        last = std::max(last, first);
        while (last < n && freqs[last] <= hi) ++last;
        // The band always holds bin k itself.
        const double total = std::accumulate(magnitude.begin() + static_cast<std::ptrdiff_t>(first),
                                             magnitude.begin() + static_cast<std::ptrdiff_t>(last), 0.0);
        out[k] = total / static_cast<double>(last - first);
    }
    return out;
}

std::vector<double> matching_kernel(const std::vector<double>& target, const std::vector<double>& reference) {
    // The limits are about 0.251 and 3.98 as linear gains. A ratio of 0.5 / 0.1 = 5 is held at
    // 3.98; a bin empty in both spectra gives 0 and is raised to 0.251. The small addend keeps an
    // empty target bin from dividing by zero.
    const double floor = std::pow(10.0, -REFERENCE_MAX_CORRECTION_DB / 20.0);
    const double cap = std::pow(10.0, REFERENCE_MAX_CORRECTION_DB / 20.0);
    std::vector<dsp::Complex> correction(kBins);
    for (std::size_t k = 0; k < kBins; ++k) correction[k] = std::clamp(reference[k] / (target[k] + 1e-10), floor, cap);

    // Zero phase puts the impulse's centre at index 0; rotating by half a frame makes it causal.
    const std::vector<double> impulse = dsp::irfft(correction, REFERENCE_FFT_SIZE);
    // The window fades the impulse's tails to zero at both ends; an abrupt cut there would add
    // ripple to the frequency response.
    const std::vector<double> window = hann_symmetric(REFERENCE_FFT_SIZE);
    std::vector<double> kernel(REFERENCE_FFT_SIZE);
    for (std::size_t i = 0; i < REFERENCE_FFT_SIZE; ++i)
        kernel[i] = impulse[(i + REFERENCE_FFT_SIZE - REFERENCE_HOP) % REFERENCE_FFT_SIZE] * window[i];
    return kernel;
}

FloatBuffer match_reference(const fs::path& target, const fs::path& reference, const fs::path& output) {
    // All four refusals come before the folder is created, so a refused call leaves nothing on
    // disk.
    refuse_same_file(output, target, "target");
    refuse_same_file(output, reference, "reference");
    refuse_over_budget(target);
    refuse_over_budget(reference);
    if (output.has_parent_path()) fs::create_directories(output.parent_path());

    auto [audio, rate] = read_audio(target);
    auto [ref, ref_rate] = read_audio(reference);
    const double sr = static_cast<double>(rate);
    if (ref_rate != rate) {
        // For a 44100 Hz target and a 48000 Hz reference g is 300, so the reference goes up by 147
        // and down by 160. Without a common rate, bin k would stand for different frequencies in
        // the two spectra.
        const auto g = static_cast<std::size_t>(std::gcd(rate, ref_rate));
        ref = dsp::resample_poly(ref.as<double>(), static_cast<std::size_t>(rate) / g,
                                 static_cast<std::size_t>(ref_rate) / g)
                  .as<float>();
    }

    // Level first, so that the spectra compare shape rather than loudness.
    const double reference_lufs = integrated_lufs(ref, sr);
    const FloatBuffer level_matched = match_loudness(audio, reference_lufs, sr);
    // level_matched is a buffer of its own, so the original can be released before the large
    // transforms; ref goes the same way once its spectrum is taken.
    audio = FloatBuffer();

    const std::vector<double> kernel = matching_kernel(smooth_log_freq(average_magnitude(level_matched), sr),
                                                       smooth_log_freq(average_magnitude(ref), sr));
    ref = FloatBuffer();

    // The kernel's centre lies 4095 samples into the full convolution's output.
    constexpr std::size_t kDelay = REFERENCE_HOP - 1;
    // The full convolution has 8191 samples more than the input, so reading from kDelay onwards
    // stays in range and keeps the target's length.
    FloatBuffer filtered(level_matched.frames(), level_matched.channels());
    std::vector<double> channel(level_matched.frames());
    for (ChannelCount c = 0; c < level_matched.channels(); ++c) {
        for (FrameCount f = 0; f < channel.size(); ++f) channel[f] = level_matched(f, c);
        const std::vector<double> full = dsp::fftconvolve(channel, kernel);
        for (FrameCount f = 0; f < filtered.frames(); ++f) filtered(f, c) = static_cast<float>(full[f + kDelay]);
    }

    const double ceiling = std::pow(10.0, REFERENCE_CEILING_DB / 20.0);
    // What is written is judged on other meters: the limiter detects as they read.
    TruePeakLimitOptions limiting;
    limiting.accurate_detection = true;
    // The filter changes the loudness, so it is matched again first. Limiting comes last because
    // that gain can raise peaks over the ceiling; the limited track may therefore end up quieter
    // than the reference.
    FloatBuffer limited = limit_true_peak(match_loudness(filtered, reference_lufs, sr), ceiling, sr, limiting).audio;
    const auto bound = static_cast<float>(ceiling);
    // This holds each stored sample within about 0.966, whatever the limiter or float rounding
    // left above it; it does not act on peaks between samples.
    for (float& s : limited.samples()) s = std::clamp(s, -bound, bound);

    WriteOptions options;
    options.bit_depth = 16;
    options.dither = true;
    write_audio(output, limited, rate, options);
    return limited;
}

}  // namespace velmora::processors
