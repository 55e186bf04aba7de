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

/// Largest value in a window of `size` samples around each position (monotonic queue).
/// size >= 1; -(size/2) <= origin <= (size-1)/2. `cval` is used only by Constant.
template <typename T>
std::vector<T> sliding_maximum(const std::vector<T>& x, std::size_t size, EdgeMode mode = EdgeMode::Nearest,
                               T cval = T(0), long origin = 0);

/// Largest value over x[i] ... x[i + window - 1], the window cut off at the end of the
/// signal. window >= 1.
template <typename T>
std::vector<T> forward_maximum(const std::vector<T>& x, std::size_t window);

/// Centred moving average (boxcar) of `size` samples, values outside the signal counting
/// as 0: for an even size the window holds size/2 samples before the position and
/// size/2 - 1 after it, for an odd size (size-1)/2 on each side. The running sum is kept
/// in double precision. size >= 1.
template <typename T>
std::vector<T> moving_average(const std::vector<T>& x, std::size_t size);

}  // namespace velmora::dsp
