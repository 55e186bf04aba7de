// The Finish's frequency-dependent width: a mask on the exact bins of the whole side signal's
// transform. Only the leading bins (up to 500 Hz) differ from a plain gain, so a long track is
// transformed in pieces that give just those bins, on the worker pool.

#include "velmora/processors/finish_width.hpp"

#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/fft.hpp"
#include "velmora/processors/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

namespace velmora::processors {

namespace {

// True when every prime factor of n is at most 13: the library transforms such lengths at
// full speed, while a length with a large prime factor costs up to ten times as much.
bool smooth_length(std::size_t n) {
    for (std::size_t p : {2u, 3u, 5u, 7u, 11u, 13u})
        while (n > 1 && n % p == 0) n /= p;
    return n <= 1;
}

// e^(sign i pi j^2 / n) for any integer j; j^2 is reduced modulo 2n in integers first, so the
// phase stays exact however long the signal.
dsp::Complex chirp(long long j, std::size_t n, double sign) {
    // (j mod 2n)^2 fits 64 bits for every length the full-buffer route accepts (n < 2^31).
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
    const std::uint64_t m = static_cast<std::uint64_t>(j < 0 ? -j : j) % period;
    const std::uint64_t r = (m * m) % period;
    const double a = sign * std::numbers::pi * static_cast<double>(r) / static_cast<double>(n);
    return {std::cos(a), std::sin(a)};
}

// e^(-2 pi i r / n) for r in [0, n), as the product of two entries of short tables (r split
// into its high and low bits): as exact as cos and sin of the angle, at the cost of a product.
class UnitRoots {
public:
    explicit UnitRoots(std::size_t n) : low_(kLow), high_(n / kLow + 1) {
        const double step = -2.0 * std::numbers::pi / static_cast<double>(n);
        for (std::size_t j = 0; j < low_.size(); ++j) low_[j] = std::polar(1.0, step * static_cast<double>(j));
        for (std::size_t j = 0; j < high_.size(); ++j) high_[j] = std::polar(1.0, step * static_cast<double>(j * kLow));
    }
    dsp::Complex operator()(std::uint64_t r) const { return high_[r / kLow] * low_[r % kLow]; }

private:
    static constexpr std::size_t kLow = 4096;
    std::vector<dsp::Complex> low_, high_;
};

// Fills out[j] = value(j) for j in [0, count) in fixed blocks on the worker pool.
template <typename T, typename Fn>
void fill_on_pool(T* out, std::size_t count, Fn value) {
    constexpr std::size_t kBlock = 65536;
    parallel_for((count + kBlock - 1) / kBlock, [&](std::size_t b) {
        const std::size_t end = std::min(count, (b + 1) * kBlock);
        for (std::size_t j = b * kBlock; j < end; ++j) out[j] = value(j);
    });
}

// One frame after the width: the side less `taken` (what the mask takes away), raised by
// `boost`; the mid untouched.
inline void mix_width(AudioBuffer& audio, FrameCount f, double taken, double boost) {
    double side = (audio(f, 0) - audio(f, 1)) * 0.5;
    side -= taken;
    const double mid = (audio(f, 0) + audio(f, 1)) * 0.5;
    const double s = side * boost;
    audio(f, 0) = mid + s;
    audio(f, 1) = mid - s;
}

// Pieces worked side by side in one round, each in scratch of its own that the calling thread
// allocates (a worker's own allocations would stay with that worker's heap).
constexpr std::size_t kRound = 8;

// Runs task(slot, piece) for every piece in rounds of kRound on the worker pool, then
// after(first, count) on the calling thread once each round is done.
template <typename Task, typename After>
void in_rounds(std::size_t pieces, Task&& task, After&& after) {
    for (std::size_t first = 0; first < pieces; first += kRound) {
        const std::size_t count = std::min(kRound, pieces - first);
        parallel_for(count, [&](std::size_t i) { task(i, first + i); });
        after(first, count);
    }
}

// Columns read together by one piece: their frames sit side by side in each row.
constexpr std::size_t kColumnsPerPiece = 4;

// A number of columns c (n = c * rows) for the width by columns: the most, up to 64, whose rows
// hold more than twice the bins and have a length the library transforms at full speed; 0 when
// no such factor of n exists.
std::size_t width_columns(std::size_t n, std::size_t bins) {
    for (std::size_t c = 64; c >= 8; --c)
        if (n % c == 0 && n / c >= 2 * bins + 2 && smooth_length(n / c)) return c;
    return 0;
}

// The width through the leading bins alone, for a length n = columns * rows. With `keep` the
// mask of the first keep.size() bins of the n-point transform of the side (every later bin kept
// whole), each frame goes through mix_width.
//
// Column c holds frames c, c + columns, c + 2 columns, ...; for k < rows / 2, bin k of the whole
// transform is the sum over the columns of bin k of each column's rows-point transform, turned by
// e^(-2 pi i k c / n), and the way back splits the same way. The columns run on the worker pool,
// a few per piece; each piece adds its columns in order and the pieces are added in order, so the
// result does not depend on the workers.
void width_by_columns(AudioBuffer& audio, const std::vector<double>& keep, double boost, std::size_t columns) {
    const std::size_t n = audio.frames();
    const std::size_t bins = keep.size();
    const std::size_t rows = n / columns;
    const std::size_t pieces = (columns + kColumnsPerPiece - 1) / kColumnsPerPiece;
    const dsp::RealFftPlans fft(rows);
    const UnitRoots roots(n);
    struct Scratch {
        std::array<dsp::RealFftPlans::Reals, kColumnsPerPiece> column;
        dsp::RealFftPlans::Bins spectrum;
        std::vector<dsp::Complex> sum;
    };
    std::vector<Scratch> scratch(std::min(kRound, pieces));
    for (auto& sc : scratch) {
        for (auto& c : sc.column) c = fft.allocate_real();
        sc.spectrum = fft.allocate_bins();
        sc.sum.resize(bins);
    }
    auto columns_of = [&](std::size_t piece) {
        const std::size_t first = piece * kColumnsPerPiece;
        return std::pair{first, std::min(kColumnsPerPiece, columns - first)};
    };

    std::vector<dsp::Complex> bins_of_side(bins);
    in_rounds(
        pieces,
        [&](std::size_t slot, std::size_t piece) {
            Scratch& sc = scratch[slot];
            const auto [first, count] = columns_of(piece);
            for (std::size_t r = 0; r < rows; ++r) {
                const FrameCount f = r * columns + first;
                for (std::size_t j = 0; j < count; ++j) sc.column[j][r] = (audio(f + j, 0) - audio(f + j, 1)) * 0.5;
            }
            std::fill(sc.sum.begin(), sc.sum.end(), dsp::Complex{});
            for (std::size_t j = 0; j < count; ++j) {
                fft.forward(sc.column[j].get(), sc.spectrum.get());
                std::uint64_t turn = 0;  // k c mod n
                for (std::size_t k = 0; k < bins; ++k) {
                    sc.sum[k] += sc.spectrum[k] * roots(turn);
                    turn += first + j;
                    if (turn >= n) turn -= n;
                }
            }
        },
        [&](std::size_t, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t k = 0; k < bins; ++k) bins_of_side[k] += scratch[i].sum[k];
        });

    // What the mask takes away, scaled by the inverse's 1/n (the real backward transform makes
    // each bin stand for its mirror image too).
    std::vector<dsp::Complex> taken(bins);
    for (std::size_t k = 0; k < bins; ++k) taken[k] = bins_of_side[k] * ((1.0 - keep[k]) / static_cast<double>(n));
    in_rounds(
        pieces,
        [&](std::size_t slot, std::size_t piece) {
            Scratch& sc = scratch[slot];
            const auto [first, count] = columns_of(piece);
            for (std::size_t j = 0; j < count; ++j) {
                std::uint64_t turn = 0;
                for (std::size_t k = 0; k < bins; ++k) {
                    sc.spectrum[k] = taken[k] * std::conj(roots(turn));
                    turn += first + j;
                    if (turn >= n) turn -= n;
                }
                std::fill(sc.spectrum.get() + bins, sc.spectrum.get() + rows / 2 + 1, dsp::Complex{});
                fft.backward(sc.spectrum.get(), sc.column[j].get());
            }
            for (std::size_t r = 0; r < rows; ++r) {
                const FrameCount f = r * columns + first;
                for (std::size_t j = 0; j < count; ++j) mix_width(audio, f + j, sc.column[j][r], boost);
            }
        },
        [](std::size_t, std::size_t) {});
}

// The width through the leading bins alone, for any length (keep.size() <= n / 4), as
// width_by_columns.
//
// The n-point transform is never made: by the chirp identity kt = (k^2 + t^2 - (k - t)^2) / 2,
// the leading bins of one stretch of the side are a convolution with a fixed chirp, done by
// power-of-two transforms and turned to the stretch's place by e^(-2 pi i k t0 / n); the way
// back is the same in reverse, stretch by stretch of the output. The work grows as
// n log(bins) whatever the factors of n; the stretches run on the worker pool and their
// partial bins are added in stretch order, so the result does not depend on the workers.
void width_by_chirps(AudioBuffer& audio, const std::vector<double>& keep, double boost) {
    const std::size_t n = audio.frames();
    const std::size_t bins = keep.size();
    std::size_t size = 1024;
    while (size < 2 * bins) size *= 2;
    const std::size_t stretch = size - bins + 1;  // size = bins + stretch - 1: no wrap on the bins
    const std::size_t stretches = (n + stretch - 1) / stretch;
    const dsp::ComplexFft fft(size);
    const UnitRoots roots(n);
    const double unscale = 1.0 / static_cast<double>(size);  // of the unscaled backward transform

    // The chirp of each stretch's samples, and the transforms of the two convolutions' kernels
    // (the backward transforms' scaling folded in).
    std::vector<dsp::Complex> w(stretch);
    fill_on_pool(w.data(), stretch, [n](std::size_t u) { return chirp(static_cast<long long>(u), n, -1.0); });
    auto kernels = fft.allocate(2);
    dsp::Complex* to_bins = kernels.get();
    dsp::Complex* to_samples = kernels.get() + size;
    const auto first_in = static_cast<long long>(stretch - 1), first_out = static_cast<long long>(bins - 1);
    fill_on_pool(to_bins, size,
                 [&](std::size_t j) { return chirp(static_cast<long long>(j) - first_in, n, 1.0) * unscale; });
    fill_on_pool(to_samples, size,
                 [&](std::size_t j) { return chirp(static_cast<long long>(j) - first_out, n, -1.0) * unscale; });
    parallel_for(2, [&](std::size_t i) { fft.forward(i == 0 ? to_bins : to_samples); });

    auto slots = fft.allocate(std::min(kRound, stretches));
    auto each_round = [&](auto&& task, auto&& after) {
        in_rounds(
            stretches,
            [&](std::size_t slot, std::size_t piece) {
                const std::size_t t0 = piece * stretch;
                task(slots.get() + slot * size, t0, std::min(stretch, n - t0));
            },
            [&](std::size_t, std::size_t count) { after(count); });
    };

    // The leading bins of the side (without their final chirp, which the way back undoes).
    std::vector<dsp::Complex> bins_of_side(bins);
    each_round(
        [&](dsp::Complex* a, std::size_t t0, std::size_t len) {
            for (std::size_t u = 0; u < len; ++u) a[u] = ((audio(t0 + u, 0) - audio(t0 + u, 1)) * 0.5) * w[u];
            std::fill(a + len, a + size, dsp::Complex{});
            fft.forward(a);
            for (std::size_t j = 0; j < size; ++j) a[j] *= to_bins[j];
            fft.backward(a);
            std::uint64_t r = 0;
            for (std::size_t k = 0; k < bins; ++k) {
                a[k] = a[k + stretch - 1] * roots(r);
                r += t0;
                if (r >= n) r -= n;
            }
        },
        [&](std::size_t count) {
            for (std::size_t i = 0; i < count; ++i)
                for (std::size_t k = 0; k < bins; ++k) bins_of_side[k] += slots[i * size + k];
        });

    // What the mask takes away, as the bins of a real signal (each bin but 0 stands for its mirror
    // image too) scaled by the inverse's 1/n; the forward's final chirp and the way back's first
    // one cancel.
    std::vector<dsp::Complex> taken(bins);
    for (std::size_t k = 0; k < bins; ++k)
        taken[k] = bins_of_side[k] * ((k == 0 ? 1.0 : 2.0) * (1.0 - keep[k]) / static_cast<double>(n));
    each_round(
        [&](dsp::Complex* a, std::size_t t0, std::size_t len) {
            std::uint64_t r = 0;
            for (std::size_t k = 0; k < bins; ++k) {
                a[k] = taken[k] * std::conj(roots(r));
                r += t0;
                if (r >= n) r -= n;
            }
            std::fill(a + bins, a + size, dsp::Complex{});
            fft.forward(a);
            for (std::size_t j = 0; j < size; ++j) a[j] *= to_samples[j];
            fft.backward(a);
            for (std::size_t u = 0; u < len; ++u)
                mix_width(audio, t0 + u, (std::conj(w[u]) * a[u + bins - 1]).real(), boost);
        },
        [](std::size_t) {});
}

}  // namespace

void finish_width_inplace(AudioBuffer& audio, int sample_rate, double amount) {
    if (audio.empty() || audio.channels() < 2) return;
    const FrameCount n = audio.frames();
    const double rate = sample_rate;
    const double low = std::min(150.0, rate / 2.0);
    const double high = std::min(500.0, rate / 2.0);
    // The mask acts on the exact bins of one transform of the whole side signal, so a tone
    // with a whole number of cycles below 150 Hz is removed entirely.
    auto mask_of = [&](std::size_t k) {
        const double freq = static_cast<double>(k) * rate / static_cast<double>(n);
        return high > low ? clip((freq - low) / (high - low), 0.0, 1.0) : (freq >= high ? 1.0 : 0.0);
    };
    // The bins the mask changes (it rises with frequency, so they lead).
    std::size_t changed = 0;
    while (changed <= n / 2 && mask_of(changed) < 1.0) ++changed;
    const double boost = 1.0 + amount * 0.25;
    if (n >= 65536 && changed > 0 && 4 * changed < n) {
        // A long track: only the few leading bins are transformed, on the worker pool, by
        // columns when the length has a suitable small factor, else by chirps.
        std::vector<double> keep(changed);
        for (std::size_t k = 0; k < changed; ++k) keep[k] = mask_of(k);
        if (const std::size_t columns = width_columns(n, changed))
            width_by_columns(audio, keep, boost, columns);
        else
            width_by_chirps(audio, keep, boost);
        return;
    }
    std::vector<double> side(n);
    for (FrameCount f = 0; f < n; ++f) side[f] = (audio(f, 0) - audio(f, 1)) * 0.5;
    std::vector<dsp::Complex> spec(n / 2 + 1);
    dsp::RealFft plan(n);
    plan.forward(side.data(), spec.data());
    for (std::size_t k = 0; k < spec.size(); ++k) spec[k] *= mask_of(k);
    plan.inverse_destroying(spec.data(), side.data());
    for (FrameCount f = 0; f < n; ++f) {
        const double mid = (audio(f, 0) + audio(f, 1)) * 0.5;
        const double s = side[f] * boost;
        audio(f, 0) = mid + s;
        audio(f, 1) = mid - s;
    }
}

}  // namespace velmora::processors
