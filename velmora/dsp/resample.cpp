#include "velmora/dsp/resample.hpp"

#include "velmora/core/target_clones.hpp"
#include "velmora/dsp/window.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <numeric>

namespace velmora::dsp {

namespace {

// Length of upfirdn's full output for a filter of h_len taps.
std::size_t upfirdn_len(std::size_t h_len, std::size_t n, std::size_t up, std::size_t down) {
    return ((n - 1) * up + h_len - 1) / down + 1;
}

// The two inner kernels, lane-parallel sums over taps. Every lane is summed tap by tap from
// tap 0 up, with the same products and adds as a lone output, so the results do not depend on
// the vector width; multiply and add stay two roundings (contraction is off for them even in
// builds that would fuse them, since the wide forms have fused instructions at hand).
//
// phase_kernel (interpolation): acc[l] += h(m) * xs[m + l] for every tap m (h stepping back
// by `up` from hs) and lane l (lanes a multiple of kLaneBlock).
// decimate_kernel (decimation): out[l] = sum over taps m of hr[m] * x[l * down + m] for
// `lanes` outputs (a multiple of kLaneBlock). x comes split into its `down` phases (phase q holds
// x[q], x[q + down], ...), so x[l * down + m] is phases[at[m] + l], at[m] being the start of
// phase m % down plus m / down, and each tap reads the lanes from contiguous memory.
// A tile of eight vectors of lanes is summed through every tap in registers.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

constexpr std::size_t kLaneBlock = 64;  // a whole number of tiles of every form

#define VELMORA_KERNELS(SUFFIX, TARGET, BYTES)                                                               \
    typedef double Vec_##SUFFIX __attribute__((vector_size(BYTES)));                                         \
    TARGET void phase_kernel_##SUFFIX(const double* xs, const double* hs, std::size_t up, std::size_t count, \
                                      double* acc, std::size_t lanes) {                                      \
        using V = Vec_##SUFFIX;                                                                              \
        constexpr std::size_t W = BYTES / sizeof(double), K = 8, tile = K * W;                               \
        for (std::size_t l0 = 0; l0 < lanes; l0 += tile) {                                                   \
            V a[K];                                                                                          \
            __builtin_memcpy(&a, acc + l0, sizeof a);                                                        \
            for (std::size_t m = 0; m < count; ++m) {                                                        \
                const double h = *(hs - m * up);                                                             \
                const double* xm = xs + m + l0;                                                              \
                for (std::size_t k = 0; k < K; ++k) {                                                        \
                    V x;                                                                                     \
                    __builtin_memcpy(&x, xm + k * W, sizeof x);                                              \
                    a[k] = a[k] + h * x;                                                                     \
                }                                                                                            \
            }                                                                                                \
            __builtin_memcpy(acc + l0, &a, sizeof a);                                                        \
        }                                                                                                    \
    }                                                                                                        \
    TARGET void decimate_kernel_##SUFFIX(const double* phases, const std::size_t* at, const double* hr,      \
                                         std::size_t count, double* out, std::size_t lanes) {                \
        using V = Vec_##SUFFIX;                                                                              \
        constexpr std::size_t W = BYTES / sizeof(double), K = 8, tile = K * W;                               \
        for (std::size_t l0 = 0; l0 < lanes; l0 += tile) {                                                   \
            V a[K];                                                                                          \
            for (std::size_t k = 0; k < K; ++k)                                                              \
                for (std::size_t w = 0; w < W; ++w) a[k][w] = 0.0;                                           \
            for (std::size_t m = 0; m < count; ++m) {                                                        \
                const double h = hr[m];                                                                      \
                const double* xm = phases + at[m] + l0;                                                      \
                for (std::size_t k = 0; k < K; ++k) {                                                        \
                    V x;                                                                                     \
                    __builtin_memcpy(&x, xm + k * W, sizeof x);                                              \
                    a[k] = a[k] + h * x;                                                                     \
                }                                                                                            \
            }                                                                                                \
            __builtin_memcpy(out + l0, &a, sizeof a);                                                        \
        }                                                                                                    \
    }
VELMORA_KERNELS(avx512, __attribute__((target("avx512f"))), 64)
VELMORA_KERNELS(avx2, __attribute__((target("avx2"))), 32)
VELMORA_KERNELS(sse2, , 16)
#undef VELMORA_KERNELS

// The widest form the processor runs, picked once.
int vector_level() {
    static const int level = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
    }();
    return level;
}

void phase_kernel(const double* xs, const double* hs, std::size_t up, std::size_t count, double* acc,
                  std::size_t lanes) {
    switch (vector_level()) {
        case 2:
            return phase_kernel_avx512(xs, hs, up, count, acc, lanes);
        case 1:
            return phase_kernel_avx2(xs, hs, up, count, acc, lanes);
        default:
            return phase_kernel_sse2(xs, hs, up, count, acc, lanes);
    }
}

void decimate_kernel(const double* phases, const std::size_t* at, const double* hr, std::size_t count, double* out,
                     std::size_t lanes) {
    switch (vector_level()) {
        case 2:
            return decimate_kernel_avx512(phases, at, hr, count, out, lanes);
        case 1:
            return decimate_kernel_avx2(phases, at, hr, count, out, lanes);
        default:
            return decimate_kernel_sse2(phases, at, hr, count, out, lanes);
    }
}

// Single precision: the same sums written lane by lane (the compiler vectorises the lanes).
constexpr std::size_t kTile = 32;
VELMORA_TARGET_CLONES("avx2", "default")
void phase_kernel(const float* xs, const float* hs, std::size_t up, std::size_t count, float* acc, std::size_t lanes) {
    for (std::size_t l0 = 0; l0 < lanes; l0 += kTile) {
        float a[kTile];
        for (std::size_t l = 0; l < kTile; ++l) a[l] = acc[l0 + l];
        for (std::size_t m = 0; m < count; ++m) {
            const float hv = *(hs - m * up);
            const float* xm = xs + m + l0;
            for (std::size_t l = 0; l < kTile; ++l) a[l] += hv * xm[l];
        }
        for (std::size_t l = 0; l < kTile; ++l) acc[l0 + l] = a[l];
    }
}

VELMORA_TARGET_CLONES("avx2", "default")
void decimate_kernel(const float* phases, const std::size_t* at, const float* hr, std::size_t count, float* out,
                     std::size_t lanes) {
    for (std::size_t l0 = 0; l0 < lanes; l0 += kTile) {
        float a[kTile] = {};
        for (std::size_t m = 0; m < count; ++m) {
            const float hv = hr[m];
            const float* xm = phases + at[m] + l0;
            for (std::size_t l = 0; l < kTile; ++l) a[l] += hv * xm[l];
        }
        for (std::size_t l = 0; l < kTile; ++l) out[l0 + l] = a[l];
    }
}

#pragma GCC pop_options

}  // namespace

// dst[l * U + p] = sums[p * lanes + l]: U rows of lanes written column by column; the
// common factors get a fixed row count, which the compiler turns into register shuffles.
template <std::size_t U, typename T>
void interleave(const T* sums, std::size_t lanes, T* dst) {
    for (std::size_t l = 0; l < lanes; ++l)
        for (std::size_t p = 0; p < U; ++p) dst[l * U + p] = sums[p * lanes + l];
}

template <typename T>
PolyphaseResampler<T>::PolyphaseResampler(std::size_t n, std::size_t up, std::size_t down,
                                          const std::vector<double>* custom)
    : n_(n) {
    assert(up >= 1 && down >= 1);
    const std::size_t g = std::gcd(up, down);
    up_ = up / g;
    down_ = down / g;
    if (up_ == 1 && down_ == 1) {
        n_out_ = n;
        return;
    }
    if (n == 0) return;

    const std::vector<double> fir = custom ? *custom : resample_default_fir(up_, down_);
    const std::size_t half_len = (fir.size() - 1) / 2;
    n_out_ = (n * up_ + down_ - 1) / down_;

    // Pad the filter in front so that the output samples land on the filter's centre.
    const std::size_t n_pre_pad = down_ - half_len % down_;
    n_pre_remove_ = (half_len + n_pre_pad) / down_;
    std::size_t n_post_pad = 0;
    while (upfirdn_len(fir.size() + n_pre_pad + n_post_pad, n, up_, down_) < n_out_ + n_pre_remove_) ++n_post_pad;

    h_.assign(n_pre_pad + fir.size() + n_post_pad, T(0));
    for (std::size_t i = 0; i < fir.size(); ++i) h_[n_pre_pad + i] = static_cast<T>(fir[i] * static_cast<double>(up_));
}

template <typename T>
std::pair<std::size_t, std::size_t> PolyphaseResampler<T>::input_range(std::size_t o_begin, std::size_t o_end) const {
    assert(o_begin <= o_end && o_end <= n_out_);
    if (o_begin == o_end) return {0, 0};
    if (up_ == 1 && down_ == 1) return {o_begin, o_end};
    const std::size_t h_len = h_.size();
    const std::size_t t_first = (o_begin + n_pre_remove_) * down_;
    const std::size_t t_last = (o_end - 1 + n_pre_remove_) * down_;
    const std::size_t first = t_first >= h_len ? (t_first - h_len + up_) / up_ : 0;
    const std::size_t last = std::min(t_last / up_, n_ - 1);
    return {first, last + 1};
}

template <typename T>
void PolyphaseResampler<T>::compute(const T* x, std::size_t o_begin, std::size_t o_end, T* out,
                                    std::size_t x_first) const {
    assert(o_begin <= o_end && o_end <= n_out_);
    assert(o_begin == o_end || input_range(o_begin, o_end).first >= x_first);
    if (up_ == 1 && down_ == 1) {
        std::copy(x + (o_begin - x_first), x + (o_end - x_first), out);
        return;
    }
    const std::size_t up = up_, down = down_, n = n_, h_len = h_.size();
    const T* h = h_.data();

    // y[o] = sum_i x[i] * h[t - i*up] with t = (o + n_pre_remove) * down, over
    // 0 <= t - i*up < h_len, summed from the oldest input sample to the newest (the order of
    // the reference implementation).
    auto one = [&](std::size_t o) {
        const std::size_t t = (o + n_pre_remove_) * down;
        const std::size_t i_first = t >= h_len ? (t - h_len + up) / up : 0;
        const std::size_t i_last = std::min(t / up, n - 1);
        T acc = T(0);
        for (std::size_t i = i_first; i <= i_last; ++i) acc += h[t - i * up] * x[i - x_first];
        out[o - o_begin] = acc;
    };
    // Interior outputs use their whole tap range inside x. Outputs o, o + up, o + 2 up, ...
    // share one phase (the same taps, x shifted by down), so a run of them ("lanes") is
    // summed in lockstep: independent sums, each in the same order as alone, so the results
    // are identical while the adds overlap. For interpolation (down 1) the lanes read x at
    // unit stride, and a long run makes the lane loop a plain vector loop over memory.
    if (up == 1) {
        decimate(x, o_begin, o_end, out, x_first, one);
        return;
    }
    constexpr std::size_t kWideLanes = 256;  // down == 1; a multiple of kLaneBlock
    constexpr std::size_t kLanes = 16;       // up and down both above 1
    const std::size_t lanes = down == 1 ? kWideLanes : kLanes;
    auto interior = [&](std::size_t o) {
        const std::size_t t = (o + n_pre_remove_) * down;
        return t >= h_len && t / up <= n - 1;
    };
    const std::size_t block = lanes * up;
    T acc[kWideLanes];
    // Interpolation keeps every phase's lanes and then writes the block in output order, so
    // the stores run along memory instead of `up` apart.
    thread_local std::vector<T> phase_sums;
    if (down == 1 && phase_sums.size() < up * kWideLanes) phase_sums.resize(up * kWideLanes);
    std::size_t base = o_begin;
    for (; base < o_end; base += block) {
        const std::size_t end = std::min(base + block, o_end);
        if (end - base < block || !interior(base) || !interior(end - 1)) {
            // Near the edges, or a short tail: output by output.
            for (std::size_t o = base; o < end; ++o) one(o);
            continue;
        }
        for (std::size_t p = 0; p < up; ++p) {
            const std::size_t t = (base + p + n_pre_remove_) * down;
            const std::size_t i_first = (t - h_len + up) / up;
            const std::size_t count = t / up - i_first + 1;
            const T* xs = x + (i_first - x_first);
            const T* hs = h + (t - i_first * up);  // steps back by up per term
            if (down == 1) {
                T* sums = phase_sums.data() + p * kWideLanes;
                std::fill(sums, sums + kWideLanes, T(0));
                phase_kernel(xs, hs, up, count, sums, kWideLanes);
                continue;
            }
            std::fill(acc, acc + lanes, T(0));
            for (std::size_t m = 0; m < count; ++m) {
                const T hv = *(hs - m * up);
                const T* xm = xs + m;
                for (std::size_t l = 0; l < kLanes; ++l) acc[l] += hv * xm[l * down];
            }
            for (std::size_t l = 0; l < lanes; ++l) out[base - o_begin + p + l * up] = acc[l];
        }
        if (down == 1) {
            T* dst = out + (base - o_begin);
            const T* sums = phase_sums.data();
            if (up == 4)
                interleave<4>(sums, kWideLanes, dst);
            else if (up == 2)
                interleave<2>(sums, kWideLanes, dst);
            else
                for (std::size_t l = 0; l < kWideLanes; ++l)
                    for (std::size_t p = 0; p < up; ++p) *dst++ = sums[p * kWideLanes + l];
        }
    }
}

template <typename T>
template <typename One>
void PolyphaseResampler<T>::decimate(const T* x, std::size_t o_begin, std::size_t o_end, T* out, std::size_t x_first,
                                     const One& one) const {
    // Pure decimation (up 1): output o sums x[t - h_len + 1 + m] * h[h_len - 1 - m] over the
    // taps m from 0 up, with t = (o + n_pre_remove) * down; interior outputs use every tap.
    const std::size_t down = down_, h_len = h_.size();
    auto interior = [&](std::size_t o) {
        const std::size_t t = (o + n_pre_remove_) * down;
        return t >= h_len && t <= n_ - 1;
    };
    std::size_t a = o_begin;
    while (a < o_end && !interior(a)) one(a++);
    std::size_t b = o_end;
    while (b > a && !interior(b - 1)) --b;
    // The interior a stretch of outputs at a time, so the split copy stays small whatever the
    // length asked for.
    constexpr std::size_t kStretch = 64 * kLaneBlock;
    thread_local std::vector<T> phases;
    thread_local std::vector<T> taps;
    thread_local std::vector<std::size_t> at;
    taps.assign(h_.rbegin(), h_.rend());  // tap m is h[h_len - 1 - m]
    at.resize(h_len);
    const std::size_t lanes = (b - a) / kLaneBlock * kLaneBlock;
    for (std::size_t s0 = a; s0 < a + lanes; s0 += kStretch) {
        const std::size_t count = std::min(kStretch, a + lanes - s0);
        // The inputs of outputs s0 .. s0 + count - 1, split into their `down` phases.
        const std::size_t first = (s0 + n_pre_remove_) * down - h_len + 1 - x_first;
        const std::size_t span = (count - 1) * down + h_len;
        const std::size_t stride = (span + down - 1) / down;
        if (phases.size() < stride * down) phases.resize(stride * down);
        const T* xs = x + first;
        for (std::size_t q = 0; q < down; ++q) {
            T* dst = phases.data() + q * stride;
            for (std::size_t j = 0; q + j * down < span; ++j) dst[j] = xs[q + j * down];
        }
        for (std::size_t m = 0; m < h_len; ++m) at[m] = (m % down) * stride + m / down;
        decimate_kernel(phases.data(), at.data(), taps.data(), h_len, out + (s0 - o_begin), count);
    }
    for (std::size_t o = a + lanes; o < b; ++o) one(o);
    for (std::size_t o = b; o < o_end; ++o) one(o);
}

template class PolyphaseResampler<float>;
template class PolyphaseResampler<double>;

namespace {

template <typename T>
std::vector<T> resample_impl(const std::vector<T>& x, std::size_t up, std::size_t down,
                             const std::vector<double>* custom) {
    const PolyphaseResampler<T> r(x.size(), up, down, custom);
    std::vector<T> y(r.output_length());
    r.compute(x.data(), 0, y.size(), y.data());
    return y;
}

template <typename T>
Frames<T> resample_frames(const Frames<T>& x, std::size_t up, std::size_t down, const std::vector<double>* fir) {
    std::vector<std::vector<T>> outs;
    outs.reserve(x.channels());
    for (ChannelCount c = 0; c < x.channels(); ++c) outs.push_back(resample_impl(x.channel(c), up, down, fir));
    const FrameCount frames = outs.empty() ? 0 : outs[0].size();
    Frames<T> out(frames, x.channels());
    for (ChannelCount c = 0; c < x.channels(); ++c) out.set_channel(c, outs[c]);
    return out;
}

}  // namespace

std::vector<double> resample_default_fir(std::size_t up, std::size_t down) {
    // Designed once per factor and thread: block-wise callers ask for it on every block.
    thread_local std::map<std::size_t, std::vector<double>> designs;
    const std::size_t max_rate = std::max(up, down);
    auto& fir = designs[max_rate];
    if (fir.empty()) fir = firwin_lowpass(20 * max_rate + 1, 1.0 / static_cast<double>(max_rate), 5.0);
    return fir;
}

template <typename T>
std::vector<T> resample_poly(const std::vector<T>& x, std::size_t up, std::size_t down) {
    return resample_impl(x, up, down, nullptr);
}
template <typename T>
std::vector<T> resample_poly(const std::vector<T>& x, std::size_t up, std::size_t down,
                             const std::vector<double>& fir) {
    return resample_impl(x, up, down, &fir);
}
template <typename T>
Frames<T> resample_poly(const Frames<T>& x, std::size_t up, std::size_t down) {
    return resample_frames(x, up, down, nullptr);
}
template <typename T>
Frames<T> resample_poly(const Frames<T>& x, std::size_t up, std::size_t down, const std::vector<double>& fir) {
    return resample_frames(x, up, down, &fir);
}

template std::vector<float> resample_poly(const std::vector<float>&, std::size_t, std::size_t);
template std::vector<double> resample_poly(const std::vector<double>&, std::size_t, std::size_t);
template std::vector<float> resample_poly(const std::vector<float>&, std::size_t, std::size_t,
                                          const std::vector<double>&);
template std::vector<double> resample_poly(const std::vector<double>&, std::size_t, std::size_t,
                                           const std::vector<double>&);
template Frames<float> resample_poly(const Frames<float>&, std::size_t, std::size_t);
template Frames<double> resample_poly(const Frames<double>&, std::size_t, std::size_t);
template Frames<float> resample_poly(const Frames<float>&, std::size_t, std::size_t, const std::vector<double>&);
template Frames<double> resample_poly(const Frames<double>&, std::size_t, std::size_t, const std::vector<double>&);

template <typename T>
std::vector<T> upsample_poly(const std::vector<T>& x, std::size_t up) {
    std::vector<T> y;
    upsample_poly(x, up, y);
    return y;
}

template <typename T>
void upsample_poly(const std::vector<T>& x, std::size_t up, std::vector<T>& y) {
    const PolyphaseResampler<T> r(x.size(), up, 1);
    y.resize(r.output_length());
    r.compute(x.data(), 0, y.size(), y.data());
}

double interpolation_gain(std::size_t up, const std::vector<double>* fir) {
    if (up <= 1) return 1.0;
    const std::vector<double> taps = fir ? *fir : resample_default_fir(up, 1);
    double gain = 0.0;
    for (std::size_t j = 0; j < up; ++j) {
        double sum = 0.0;
        for (std::size_t t = j; t < taps.size(); t += up) sum += std::abs(taps[t]);
        gain = std::max(gain, sum * static_cast<double>(up));
    }
    return gain;
}

template std::vector<float> upsample_poly(const std::vector<float>&, std::size_t);
template std::vector<double> upsample_poly(const std::vector<double>&, std::size_t);
template void upsample_poly(const std::vector<float>&, std::size_t, std::vector<float>&);
template void upsample_poly(const std::vector<double>&, std::size_t, std::vector<double>&);

}  // namespace velmora::dsp
