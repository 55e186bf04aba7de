#pragma once
// Sliding-window statistics over one-dimensional signals, each in linear time.
//
// Window placement follows the usual filter convention: a window of `size` samples for
// output i covers inputs i - origin - size/2 ... i - origin - size/2 + size - 1 (so size 8
// covers i-4 ... i+3, size 3 covers i-1 ... i+1; a positive origin moves the window back).
// Samples outside the signal come from the edge mode. An empty input gives an empty output.

#include <cstddef>
#include <vector>

namespace velmora::dsp {

/// How values beyond either end of the signal are made up.
enum class EdgeMode {
    Nearest,   ///< a a a | a b c d | d d d
    Reflect,   ///< c b a | a b c d | d c b   (edge sample repeated)
    Mirror,    ///< d c b | a b c d | c b a   (edge sample not repeated)
    Constant,  ///< k k k | a b c d | k k k   (k = the given constant)
};

/// Running maximum over a moving window of a stream (monotonic queue): push values with
/// increasing positions, drop those before a position, read the largest of what is left.
/// Holds at most `capacity` values; push() with more live values than that is a bug.
template <typename T>
class RunningMaximum {
public:
    explicit RunningMaximum(std::size_t capacity);
    void push(long position, T value) noexcept {
        while (count_ > 0 && val_[(head_ + count_ - 1) & mask_] <= value) --count_;
        pos_[(head_ + count_) & mask_] = position;
        val_[(head_ + count_) & mask_] = value;
        ++count_;
    }
    /// Forgets every value pushed at a position before `position`.
    void drop_before(long position) noexcept {
        while (count_ > 0 && pos_[head_] < position) {
            head_ = (head_ + 1) & mask_;
            --count_;
        }
    }
    /// Largest live value; only with at least one live value.
    T max() const noexcept { return val_[head_]; }
    bool empty() const noexcept { return count_ == 0; }
    /// Forgets every value, keeping the storage.
    void clear() noexcept { head_ = count_ = 0; }
    std::size_t capacity() const noexcept { return pos_.size(); }

private:
    std::vector<long> pos_;
    std::vector<T> val_;
    std::size_t mask_ = 0, head_ = 0, count_ = 0;
};

/// Largest value in a window of `size` samples around each position (monotonic queue).
/// size >= 1; -(size/2) <= origin <= (size-1)/2. `cval` is used only by Constant.
template <typename T>
std::vector<T> sliding_maximum(const std::vector<T>& x, std::size_t size, EdgeMode mode = EdgeMode::Nearest,
                               T cval = T(0), long origin = 0);

/// Largest value over x[i] ... x[i + window - 1], the window cut off at the end of the
/// signal. window >= 1.
template <typename T>
std::vector<T> forward_maximum(const std::vector<T>& x, std::size_t window);
/// The same over x[0 .. n) into out[0 .. n), with `queue` (capacity above `window`) as its
/// scratch: nothing is allocated, so block loops can keep the queue.
template <typename T>
void forward_maximum(const T* x, std::size_t n, std::size_t window, T* out, RunningMaximum<T>& queue);

/// Centred moving average (boxcar) of `size` samples, values outside the signal counting
/// as 0: for an even size the window holds size/2 samples before the position and
/// size/2 - 1 after it, for an odd size (size-1)/2 on each side. A running sum is kept
/// in double precision and divided by size for each output (then rounded to T). size >= 1.
template <typename T>
std::vector<T> moving_average(const std::vector<T>& x, std::size_t size);

}  // namespace velmora::dsp
