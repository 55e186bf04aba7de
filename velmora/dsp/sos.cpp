#include "velmora/dsp/sos.hpp"

#include "velmora/core/errors.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <type_traits>

namespace velmora::dsp {

namespace {

// S sections of a cascade over n frames of C interleaved channels starting at `first`,
// `stride` samples apart (negative runs backwards), each channel from and back into its own
// state. Frame by frame through the S sections: each section's recursion depends only on its
// own state and input, so the S x C chains of dependent arithmetic are independent of one
// another and a core overlaps them; every section computes exactly what it would section by
// section over the whole signal, with the state held in registers.
// T is the arithmetic type: single-precision signals are filtered in single precision with
// the coefficients rounded to it, as the reference does for 32-bit input.
template <typename T, std::size_t S, std::size_t C, typename In = T>
void cascade_group(const Section* q, const In* from, T* first, std::size_t n, std::ptrdiff_t stride,
                   std::array<double, 2>* const* state) noexcept {
    T b0[S], b1[S], b2[S], a1[S], a2[S], z0[C][S], z1[C][S];
    for (std::size_t s = 0; s < S; ++s) {
        b0[s] = static_cast<T>(q[s].b0), b1[s] = static_cast<T>(q[s].b1), b2[s] = static_cast<T>(q[s].b2);
        a1[s] = static_cast<T>(q[s].a1), a2[s] = static_cast<T>(q[s].a2);
        for (std::size_t c = 0; c < C; ++c)
            z0[c][s] = static_cast<T>(state[c][s][0]), z1[c][s] = static_cast<T>(state[c][s][1]);
    }
    T* p = first;
    const In* r = from;
    for (std::size_t i = 0; i < n; ++i, p += stride, r += stride) {
#pragma GCC unroll 8
        for (std::size_t c = 0; c < C; ++c) {
            T x = static_cast<T>(r[c]);
#pragma GCC unroll 4
            for (std::size_t s = 0; s < S; ++s) {
                const T y = b0[s] * x + z0[c][s];
                z0[c][s] = b1[s] * x - a1[s] * y + z1[c][s];
                z1[c][s] = b2[s] * x - a2[s] * y;
                x = y;
            }
            p[c] = x;
        }
    }
    for (std::size_t s = 0; s < S; ++s)
        for (std::size_t c = 0; c < C; ++c)
            state[c][s] = {static_cast<double>(z0[c][s]), static_cast<double>(z1[c][s])};
}

// The whole cascade over C interleaved channels (see cascade_group), a group of sections at a
// time: up to four sections for one channel, two for two (what the registers hold).
// `from`: where the first group reads its input (`first` itself, or another buffer of the same
// layout); later groups read what the group before wrote.
template <typename T, std::size_t C, typename In = T>
void run_sections(const Sos& sos, const In* from, T* first, std::size_t n, std::ptrdiff_t stride,
                  SosState* const* states) noexcept {
    constexpr std::size_t kGroup = C == 1 ? 4 : 2;
    if (sos.empty()) {
        if constexpr (!std::is_same_v<In, T>) {
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < C; ++c)
                    first[static_cast<std::ptrdiff_t>(i) * stride + static_cast<std::ptrdiff_t>(c)] =
                        static_cast<T>(from[static_cast<std::ptrdiff_t>(i) * stride + static_cast<std::ptrdiff_t>(c)]);
        }
        return;
    }
    for (std::size_t s0 = 0; s0 < sos.size(); s0 += kGroup) {
        std::array<double, 2>* st[C];
        for (std::size_t c = 0; c < C; ++c) st[c] = states[c]->data() + s0;
        const Section* q = sos.data() + s0;
        const std::size_t group = std::min(kGroup, sos.size() - s0);
        auto run_group = [&](const auto* src) {
            using Src = std::remove_const_t<std::remove_pointer_t<decltype(src)>>;
            switch (group) {
                case 1:
                    cascade_group<T, 1, C, Src>(q, src, first, n, stride, st);
                    break;
                case 2:
                    cascade_group<T, 2, C, Src>(q, src, first, n, stride, st);
                    break;
                case 3:
                    if constexpr (kGroup >= 3) cascade_group<T, 3, C, Src>(q, src, first, n, stride, st);
                    break;
                default:
                    if constexpr (kGroup >= 4) cascade_group<T, 4, C, Src>(q, src, first, n, stride, st);
                    break;
            }
        };
        if (s0 == 0) {
            run_group(from);
        } else {
            run_group(static_cast<const T*>(first));
        }
    }
}

template <typename T, std::size_t C>
void run_sections(const Sos& sos, T* first, std::size_t n, std::ptrdiff_t stride, SosState* const* states) noexcept {
    run_sections<T, C, T>(sos, first, first, n, stride, states);
}

// The cascade over n samples starting at `first`, `step` apart (negative runs backwards).
template <typename T>
void run_cascade(const Sos& sos, T* first, std::size_t n, std::ptrdiff_t step, SosState& state) noexcept {
    SosState* states[1] = {&state};
    run_sections<T, 1>(sos, first, n, step, states);
}

// run_cascade over both channels of interleaved stereo, `step` frames apart (negative runs
// backwards), from per-channel states: the same arithmetic per channel as run_cascade, the
// two independent recursions in one loop.
void run_cascade_stereo(const Sos& sos, double* first, std::size_t frames, std::ptrdiff_t step, SosState& left,
                        SosState& right) noexcept {
    assert(left.size() == sos.size() && right.size() == sos.size());
    SosState* states[2] = {&left, &right};
    run_sections<double, 2>(sos, first, frames, 2 * step, states);
}

}  // namespace

void sosfilt_inplace(const Sos& sos, double* data, std::size_t n, std::size_t stride, SosState& state) noexcept {
    assert(state.size() == sos.size());
    run_cascade(sos, data, n, static_cast<std::ptrdiff_t>(stride), state);
}

std::vector<double> sosfilt(const Sos& sos, const std::vector<double>& x) {
    SosState state(sos.size(), {0.0, 0.0});
    return sosfilt(sos, x, state);
}

std::vector<float> sosfilt(const Sos& sos, const std::vector<float>& x) {
    SosState state(sos.size(), {0.0, 0.0});
    std::vector<float> y(x);
    run_cascade(sos, y.data(), y.size(), 1, state);
    return y;
}

std::vector<double> sosfilt(const Sos& sos, const std::vector<double>& x, SosState& state) {
    std::vector<double> y(x);
    sosfilt_inplace(sos, y.data(), y.size(), 1, state);
    return y;
}

namespace {

// Steady state of one section for a unit step: solves (I - A) zi = B for the 2x2 state
// matrix of direct form II transposed, by LU with partial pivoting.
std::array<double, 2> section_zi(const Section& q) {
    // I - companion(a)^T and b[1:] - a[1:] * b0.
    double m00 = 1.0 + q.a1, m01 = -1.0;
    double m10 = q.a2, m11 = 1.0;
    double r0 = q.b1 - q.a1 * q.b0, r1 = q.b2 - q.a2 * q.b0;
    if (std::fabs(m10) > std::fabs(m00)) {
        std::swap(m00, m10);
        std::swap(m01, m11);
        std::swap(r0, r1);
    }
    const double l = m10 * (1.0 / m00);
    const double u11 = m11 - l * m01;
    const double y1 = r1 - l * r0;
    const double x1 = y1 / u11;
    const double x0 = (r0 - m01 * x1) / m00;
    return {x0, x1};
}

void refuse_short(std::size_t n, std::size_t edge) {
    if (n <= edge)
        throw ValueError("zero-phase filtering needs more than " + std::to_string(edge) + " samples, got " +
                         std::to_string(n));
}

// Zero-phase filtering of interleaved stereo: both channels filtered forward then backward
// together, each channel exactly as the single-channel path does it. The odd extensions live
// in two small edge buffers and the track itself is filtered in the output, the state carried
// across the three pieces, so no track-sized scratch is needed; the backward pass over the
// leading extension is skipped, as its samples are dropped. The caller has refused short input.
AudioBuffer sosfiltfilt_stereo(const Sos& sos, const AudioBuffer& audio) {
    const std::size_t edge = sosfiltfilt_padlen(sos);
    const std::size_t n = audio.frames();
    const double* x = audio.data();
    std::vector<double> head(2 * edge), tail(2 * edge);
    for (std::size_t c = 0; c < 2; ++c) {
        const double first = x[c], last = x[(n - 1) * 2 + c];
        for (std::size_t i = 0; i < edge; ++i) head[i * 2 + c] = 2.0 * first - x[(edge - i) * 2 + c];
        for (std::size_t i = 0; i < edge; ++i) tail[i * 2 + c] = 2.0 * last - x[(n - 2 - i) * 2 + c];
    }
    AudioBuffer out(audio);
    double* y = out.data();

    const SosState zi = sosfilt_zi(sos);
    const auto scaled = [&zi](double by) {
        SosState state(zi);
        for (auto& z : state) z = {z[0] * by, z[1] * by};
        return state;
    };
    const double* ext_first = edge > 0 ? head.data() : y;
    SosState left = scaled(ext_first[0]), right = scaled(ext_first[1]);
    run_cascade_stereo(sos, head.data(), edge, 1, left, right);
    run_cascade_stereo(sos, y, n, 1, left, right);
    run_cascade_stereo(sos, tail.data(), edge, 1, left, right);
    const double* ext_last = edge > 0 ? tail.data() + (edge - 1) * 2 : y + (n - 1) * 2;
    left = scaled(ext_last[0]);
    right = scaled(ext_last[1]);
    if (edge > 0) run_cascade_stereo(sos, tail.data() + (edge - 1) * 2, edge, -1, left, right);
    run_cascade_stereo(sos, y + (n - 1) * 2, n, -1, left, right);
    return out;
}

}  // namespace

void sosfilt_inplace_stereo(const Sos& sos, double* data, std::size_t frames, SosState& left,
                            SosState& right) noexcept {
    run_cascade_stereo(sos, data, frames, 1, left, right);
}

template <typename In>
void sosfilt_stereo(const Sos& sos, const In* from, double* to, std::size_t frames, SosState& left,
                    SosState& right) noexcept {
    assert(left.size() == sos.size() && right.size() == sos.size());
    SosState* states[2] = {&left, &right};
    run_sections<double, 2, In>(sos, from, to, frames, 2, states);
}

template void sosfilt_stereo(const Sos&, const float*, double*, std::size_t, SosState&, SosState&) noexcept;
template void sosfilt_stereo(const Sos&, const double*, double*, std::size_t, SosState&, SosState&) noexcept;

SosState sosfilt_zi(const Sos& sos) {
    SosState zi(sos.size());
    double scale = 1.0;
    for (std::size_t s = 0; s < sos.size(); ++s) {
        const Section& q = sos[s];
        const auto z = section_zi(q);
        zi[s] = {scale * z[0], scale * z[1]};
        // The section's gain at DC is the step response's final value, which the next
        // section sees as its input.
        scale *= ((q.b0 + q.b1) + q.b2) / ((1.0 + q.a1) + q.a2);
    }
    return zi;
}

std::size_t sosfiltfilt_padlen(const Sos& sos) {
    std::size_t zero_b2 = 0, zero_a2 = 0;
    for (const auto& q : sos) {
        zero_b2 += q.b2 == 0.0;
        zero_a2 += q.a2 == 0.0;
    }
    return 3 * (2 * sos.size() + 1 - std::min(zero_b2, zero_a2));
}

std::vector<double> sosfiltfilt(const Sos& sos, const std::vector<double>& x) {
    std::vector<double> work;
    const double* y = sosfiltfilt(sos, x.data(), x.size(), 1, work);
    return std::vector<double>(y, y + x.size());
}

AudioBuffer sosfilt(const Sos& sos, const AudioBuffer& audio) {
    AudioBuffer out(audio);
    sosfilt_inplace(sos, out);
    return out;
}

void sosfilt_inplace(const Sos& sos, AudioBuffer& audio) {
    if (audio.channels() == 2) {
        SosState left(sos.size(), {0.0, 0.0}), right(sos.size(), {0.0, 0.0});
        run_cascade_stereo(sos, audio.data(), audio.frames(), 1, left, right);
        return;
    }
    for (ChannelCount c = 0; c < audio.channels(); ++c) {
        SosState state(sos.size(), {0.0, 0.0});
        sosfilt_inplace(sos, audio.data() + c, audio.frames(), audio.channels(), state);
    }
}

const double* sosfiltfilt(const Sos& sos, const double* x, std::size_t n, std::size_t stride,
                          std::vector<double>& work) {
    ZeroPhaseInPieces passes(sos, n, work);
    passes.forward(x, n, stride);
    return passes.finish();
}

ZeroPhaseInPieces::ZeroPhaseInPieces(const Sos& sos, std::size_t n, std::vector<double>& work)
    : sos_(sos), n_(n), edge_(sosfiltfilt_padlen(sos)), work_(work) {
    refuse_short(n, edge_);
    work_.resize(n + 2 * edge_);
    zi_ = sosfilt_zi(sos);
}

// The signal extended by odd reflections at both ends (2*x[0] - x[edge..1], x,
// 2*x[-1] - x[-2..-(edge+1)]), filtered forwards from the steady state scaled by its first
// sample, one piece after another with the state carried, then backwards as a whole from the
// steady state scaled by its last.
void ZeroPhaseInPieces::forward(const double* x, std::size_t count, std::size_t stride) {
    assert(seen_ + count <= n_ && (seen_ > 0 || count > edge_ || count == n_));
    double* ext = work_.data();
    if (seen_ == 0) {
        for (std::size_t i = 0; i < edge_; ++i) ext[i] = 2.0 * x[0] - x[(edge_ - i) * stride];
        state_ = zi_;
        const double first = edge_ > 0 ? ext[0] : x[0];
        for (auto& z : state_) z = {z[0] * first, z[1] * first};
        run_cascade(sos_, ext, edge_, 1, state_);
    }
    double* piece = ext + edge_ + seen_;
    for (std::size_t i = 0; i < count; ++i) piece[i] = x[i * stride];
    // The last edge + 1 samples so far, for the end's extension.
    for (std::size_t i = count > edge_ + 1 ? count - (edge_ + 1) : 0; i < count; ++i) last_.push_back(piece[i]);
    if (last_.size() > edge_ + 1) last_.erase(last_.begin(), last_.end() - static_cast<std::ptrdiff_t>(edge_ + 1));
    run_cascade(sos_, piece, count, 1, state_);
    seen_ += count;
}

const double* ZeroPhaseInPieces::finish() {
    assert(seen_ == n_ && last_.size() == edge_ + 1);
    double* ext = work_.data();
    double* tail = ext + edge_ + n_;
    const double last = last_[edge_];
    for (std::size_t i = 0; i < edge_; ++i) tail[i] = 2.0 * last - last_[edge_ - 1 - i];
    run_cascade(sos_, tail, edge_, 1, state_);
    const std::size_t size = n_ + 2 * edge_;
    state_ = zi_;
    for (auto& z : state_) z = {z[0] * ext[size - 1], z[1] * ext[size - 1]};
    run_cascade(sos_, ext + size - 1, size, -1, state_);
    return ext + edge_;
}

AudioBuffer sosfiltfilt(const Sos& sos, const AudioBuffer& audio) {
    refuse_short(audio.frames(),
                 sosfiltfilt_padlen(sos));  // also for zero channels: the refusal depends on the length only
    if (audio.channels() == 2) return sosfiltfilt_stereo(sos, audio);
    AudioBuffer out(audio.frames(), audio.channels());
    const std::size_t stride = audio.channels();
    std::vector<double> work;
    for (ChannelCount c = 0; c < audio.channels(); ++c) {
        const double* y = sosfiltfilt(sos, audio.data() + c, audio.frames(), stride, work);
        double* dst = out.data() + c;
        for (FrameCount f = 0; f < audio.frames(); ++f) dst[f * stride] = y[f];
    }
    return out;
}

}  // namespace velmora::dsp
