#include "velmora/memory_policy.hpp"

#include <cmath>
#include <limits>

namespace velmora {

std::int64_t estimate_full_buffer_bytes(const AudioInfo& info, double scratch_multiplier) {
    const double bytes = static_cast<double>(info.frames) * static_cast<double>(info.channels) * DECODED_SAMPLE_BYTES *
                         scratch_multiplier;
    // Header values come from the file: keep the conversion in range.
    if (!(bytes < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    if (!(bytes > 0.0)) return 0;
    return static_cast<std::int64_t>(std::trunc(bytes));
}

bool should_stream(const AudioInfo& info) {
    return estimate_full_buffer_bytes(info) > STREAMING_MEMORY_BUDGET_BYTES;
}

}  // namespace velmora
