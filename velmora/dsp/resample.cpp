#include "velmora/dsp/resample.hpp"

#include "velmora/dsp/window.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

namespace velmora::dsp {

namespace {

// Length of upfirdn's full output for a filter of h_len taps.
std::size_t upfirdn_len(std::size_t h_len, std::size_t n, std::size_t up, std::size_t down) {
    return ((n - 1) * up + h_len - 1) / down + 1;
}

template <typename T>
std::vector<T> resample_impl(const std::vector<T>& x, std::size_t up, std::size_t down,
                             const std::vector<double>* custom) {
    assert(up >= 1 && down >= 1);
    const std::size_t g = std::gcd(up, down);
    up /= g;
    down /= g;
    if (up == 1 && down == 1) return x;
    const std::size_t n = x.size();
    if (n == 0) return {};

    std::vector<double> fir = custom ? *custom : resample_default_fir(up, down);
    const std::size_t half_len = (fir.size() - 1) / 2;
    const std::size_t n_out = (n * up + down - 1) / down;

    // Pad the filter in front so that the output samples land on the filter's centre.
    const std::size_t n_pre_pad = down - half_len % down;
    const std::size_t n_pre_remove = (half_len + n_pre_pad) / down;
    std::size_t n_post_pad = 0;
    while (upfirdn_len(fir.size() + n_pre_pad + n_post_pad, n, up, down) < n_out + n_pre_remove) ++n_post_pad;

    std::vector<T> h(n_pre_pad + fir.size() + n_post_pad, T(0));
    for (std::size_t i = 0; i < fir.size(); ++i) h[n_pre_pad + i] = static_cast<T>(fir[i] * static_cast<double>(up));
    const std::size_t h_len = h.size();

    // y[o] = sum_i x[i] * h[t - i*up] with t = (o + n_pre_remove) * down, over
    // 0 <= t - i*up < h_len, summed from the oldest input sample to the newest (the order of
    // the reference implementation).
    std::vector<T> y(n_out);
    auto one = [&](std::size_t o) {
        const std::size_t t = (o + n_pre_remove) * down;
        const std::size_t i_first = t >= h_len ? (t - h_len + up) / up : 0;
        const std::size_t i_last = std::min(t / up, n - 1);
        T acc = T(0);
        for (std::size_t i = i_first; i <= i_last; ++i) acc += h[t - i * up] * x[i];
        y[o] = acc;
    };
    // Interior outputs use their whole tap range inside x. Outputs o, o + up, o + 2 up and
    // o + 3 up share one phase (the same taps, x shifted by down), so four of them are summed
    // in lockstep: four independent sums, each in the same order as alone, so the results are
    // identical while the adds overlap.
    auto interior = [&](std::size_t o) {
        const std::size_t t = (o + n_pre_remove) * down;
        return t >= h_len && t / up <= n - 1;
    };
    const std::size_t block = 4 * up;
    for (std::size_t base = 0; base < n_out; base += block) {
        const std::size_t end = std::min(base + block, n_out);
        if (end - base < block || !interior(base) || !interior(end - 1)) {
            for (std::size_t o = base; o < end; ++o) one(o);
            continue;
        }
        for (std::size_t p = 0; p < up; ++p) {
            const std::size_t t = (base + p + n_pre_remove) * down;
            const std::size_t i_first = (t - h_len + up) / up;
            const std::size_t count = t / up - i_first + 1;
            const T* xs = x.data() + i_first;
            const T* hs = h.data() + (t - i_first * up);  // steps back by up per term
            T a0 = T(0), a1 = T(0), a2 = T(0), a3 = T(0);
            for (std::size_t m = 0; m < count; ++m) {
                const T hv = *(hs - m * up);
                a0 += hv * xs[m];
                a1 += hv * xs[m + down];
                a2 += hv * xs[m + 2 * down];
                a3 += hv * xs[m + 3 * down];
            }
            y[base + p] = a0;
            y[base + p + up] = a1;
            y[base + p + 2 * up] = a2;
            y[base + p + 3 * up] = a3;
        }
    }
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
    const std::size_t max_rate = std::max(up, down);
    return firwin_lowpass(20 * max_rate + 1, 1.0 / static_cast<double>(max_rate), 5.0);
}

template <typename T>
std::vector<T> resample_poly(const std::vector<T>& x, std::size_t up, std::size_t down) {
    return resample_impl(x, up, down, nullptr);
}
template <typename T>
std::vector<T> resample_poly(const std::vector<T>& x, std::size_t up, std::size_t down, const std::vector<double>& fir) {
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
template std::vector<float> resample_poly(const std::vector<float>&, std::size_t, std::size_t, const std::vector<double>&);
template std::vector<double> resample_poly(const std::vector<double>&, std::size_t, std::size_t, const std::vector<double>&);
template Frames<float> resample_poly(const Frames<float>&, std::size_t, std::size_t);
template Frames<double> resample_poly(const Frames<double>&, std::size_t, std::size_t);
template Frames<float> resample_poly(const Frames<float>&, std::size_t, std::size_t, const std::vector<double>&);
template Frames<double> resample_poly(const Frames<double>&, std::size_t, std::size_t, const std::vector<double>&);

}  // namespace velmora::dsp
