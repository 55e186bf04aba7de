/*
 * Slides windows over one-dimensional signals to produce maxima and averages, one output per input
 * sample. For the maxima, k walks the window's right edge: each value is pushed into a
 * RunningMaximum, positions that have left the window are dropped, and the largest is read. The
 * first size - 1 steps only fill the queue. The average instead updates one running sum as samples
 * enter and leave.
 */
#include "velmora/dsp/sliding.hpp"

#include <algorithm>
#include <cassert>

namespace velmora::dsp {

namespace {

// Value of the signal at index k (which may lie outside it) under the edge mode.
template <typename T>
T at_edge(const std::vector<T>& x, long k, EdgeMode mode, T cval) {
    const long n = static_cast<long>(x.size());
    if (k >= 0 && k < n) return x[static_cast<std::size_t>(k)];
    switch (mode) {
        case EdgeMode::Nearest:
            // n - 1 needs a non-empty signal; window_max returns before calling this for an empty
            // one.
            return x[k < 0 ? 0 : static_cast<std::size_t>(n - 1)];
        case EdgeMode::Constant:
            return cval;
        case EdgeMode::Reflect: {
            // Period 2n: a b c d d c b a ...
            const long p = 2 * n;
            // The remainder takes the sign of k, so a negative one is moved up by a period. With n
            // = 4, k = -1 gives m = 7 and reads x[0]; k = 5 reads x[2].
            long m = k % p;
            if (m < 0) m += p;
            return x[static_cast<std::size_t>(m < n ? m : p - 1 - m)];
        }
        case EdgeMode::Mirror: {
            // A single sample would make the period 0 and the remainder undefined.
            if (n == 1) return x[0];
            // Period 2n-2: a b c d c b ...
            const long p = 2 * n - 2;
            // With n = 4 the period is 6: k = -1 becomes 5 and reads x[1], k = 4 reads x[2].
            long m = k % p;
            if (m < 0) m += p;
            return x[static_cast<std::size_t>(m < n ? m : p - m)];
        }
    }
    return cval;
}

// out[i] = max of ext[i + first ... i + first + size - 1], ext being x extended by `mode`.
template <typename T>
std::vector<T> window_max(const std::vector<T>& x, std::size_t size, long first, EdgeMode mode, T cval) {
    const std::size_t n = x.size();
    std::vector<T> out(n);
    if (n == 0) return out;
    const long w = static_cast<long>(size);
    // For n = 5 and w = 3, k runs 0 to 6: the first output comes at k = 2, the last (i = 4) at k =
    // 6.
    const long total = static_cast<long>(n) + w - 1;
    // One slot above the window, because each push comes before the drop of the position that just
    // left.
    RunningMaximum<T> queue(size + 1);
    for (long k = 0; k < total; ++k) {
        queue.push(k, at_edge(x, k + first, mode, cval));
        const long i = k - (w - 1);  // output whose window ends at k
        if (i < 0) continue;
        queue.drop_before(i);
        out[static_cast<std::size_t>(i)] = queue.max();
    }
    return out;
}

}  // namespace

// The ring size is rounded up to a power of two so that `& mask_` wraps an index: capacity 5 gives
// 8 slots and mask 7.
template <typename T>
RunningMaximum<T>::RunningMaximum(std::size_t capacity) {
    std::size_t cap = 1;
    while (cap < capacity) cap <<= 1;
    pos_.resize(cap);
    val_.resize(cap);
    mask_ = cap - 1;
}

template <typename T>
std::vector<T> sliding_maximum(const std::vector<T>& x, std::size_t size, EdgeMode mode, T cval, long origin) {
    assert(size >= 1);
    const long half = static_cast<long>(size / 2);
    // Within these limits the window of output i still contains position i itself.
    assert(origin >= -half && origin <= static_cast<long>((size - 1) / 2));
    return window_max(x, size, -origin - half, mode, cval);
}

template <typename T>
std::vector<T> forward_maximum(const std::vector<T>& x, std::size_t window) {
    assert(window >= 1);
    std::vector<T> out(x.size());
    if (x.empty()) return out;
    RunningMaximum<T> queue(window + 1);
    forward_maximum(x.data(), x.size(), window, out.data(), queue);
    return out;
}

template <typename T>
void forward_maximum(const T* x, std::size_t n, std::size_t window, T* out, RunningMaximum<T>& queue) {
    assert(window >= 1 && queue.capacity() > window);
    if (n == 0) return;
    // Positions restart at 0 here, so entries left from an earlier call would mix with the new
    // ones.
    queue.clear();
    // Past the end the last value repeats: it already lies in every cut-off window.
    const long w = static_cast<long>(window);
    const long total = static_cast<long>(n) + w - 1;
    for (long k = 0; k < total; ++k) {
        queue.push(k, x[std::min(static_cast<std::size_t>(k), n - 1)]);
        const long i = k - (w - 1);  // output whose window ends at k
        if (i < 0) continue;
        queue.drop_before(i);
        out[static_cast<std::size_t>(i)] = queue.max();
    }
}

template <typename T>
std::vector<T> moving_average(const std::vector<T>& x, std::size_t size) {
    assert(size >= 1);
    const long n = static_cast<long>(x.size());
    std::vector<T> out(x.size());
    if (n == 0) return out;
    const long before = static_cast<long>(size / 2);
    // Size 4 gives 2 before and 1 after.
    const long after = static_cast<long>(size) - 1 - before;
    const double w = static_cast<double>(size);
    // Running sum over [i - before, i + after] ∩ [0, n).
    double sum = 0.0;
    // Sum for output 0; the k < n test covers windows reaching past a short signal.
    for (long k = 0; k <= after && k < n; ++k) sum += static_cast<double>(x[static_cast<std::size_t>(k)]);
    for (long i = 0; i < n; ++i) {
        // The divisor stays the full size at the ends too: for a long run of ones and size 3, the
        // first output is 2/3.
        out[static_cast<std::size_t>(i)] = static_cast<T>(sum / w);
        // With output i written, the sum moves on to the window of i + 1.
        const long enter = i + after + 1;
        const long leave = i - before;
        if (enter < n) sum += static_cast<double>(x[static_cast<std::size_t>(enter)]);
        if (leave >= 0) sum -= static_cast<double>(x[static_cast<std::size_t>(leave)]);
    }
    return out;
}

// The template bodies live in this source file, so other sources can link only against the float
// and double versions instantiated here.
template class RunningMaximum<float>;
template class RunningMaximum<double>;
template std::vector<float> sliding_maximum(const std::vector<float>&, std::size_t, EdgeMode, float, long);
template std::vector<double> sliding_maximum(const std::vector<double>&, std::size_t, EdgeMode, double, long);
template std::vector<float> forward_maximum(const std::vector<float>&, std::size_t);
template std::vector<double> forward_maximum(const std::vector<double>&, std::size_t);
template void forward_maximum(const float*, std::size_t, std::size_t, float*, RunningMaximum<float>&);
template void forward_maximum(const double*, std::size_t, std::size_t, double*, RunningMaximum<double>&);
template std::vector<float> moving_average(const std::vector<float>&, std::size_t);
template std::vector<double> moving_average(const std::vector<double>&, std::size_t);

}  // namespace velmora::dsp
