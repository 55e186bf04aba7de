/*
 * Gathers decoded samples into one growing buffer and hands it over as a lane, passing them
 * through a streaming soxr resampler when another rate is wanted. Single samples collect in block_
 * and go on through append as a block; a direct append flushes that block first, so the source
 * order holds. Before each insert into out_, make_room checks the memory budget. The finish call
 * drains what is pending, fixes the length and moves out_ away, so it has to be the last step.
 */
#include "player/lane_sink.hpp"

#include "player/decode_budget.hpp"
#include "player/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cstdio>
#include <new>

namespace corvane_lib::player {

LaneSink::LaneSink(std::uint32_t rate, std::uint16_t channels, std::uint32_t target_rate)
    : rate_(rate), channels_(std::max<std::uint16_t>(channels, 1)), out_rate_(rate) {
    block_.reserve(kBlock);
    if (target_rate == 0 || rate == 0 || target_rate == rate) return;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(rate, target_rate, channels_, &err, &io, &q, nullptr);
    if (err || !soxr_) {
        std::fprintf(stderr, "[player] %s resampler could not start (%s); the lane keeps its rate\n", kResamplerName,
                     err ? err : "unknown error");
        if (soxr_) soxr_delete(soxr_);
        soxr_ = nullptr;
        return;
    }
    // Changed only once the resampler exists, so a failed start leaves the lane labelled with the
    // rate its samples really have.
    out_rate_ = target_rate;
    chunk_.resize(static_cast<std::size_t>(4096) * channels_);
}

LaneSink::~LaneSink() {
    if (soxr_) soxr_delete(soxr_);
}

bool LaneSink::make_room(std::size_t added) {
    const std::size_t need = out_.size() + added;
    if (!fits_in_memory(need)) return false;
    if (need <= out_.capacity()) return true;
    // The budget counts what is allocated: the buffer doubles as a vector would, but never past it.
    const std::size_t grown = std::max(need, std::min<std::size_t>(2 * out_.capacity(), memory_budget_samples()));
    try {
        out_.reserve(grown);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void LaneSink::reserve(std::uint64_t declared, std::uint64_t plausible) {
    const std::uint64_t n = std::min(declared, plausible);
    // Converted lanes hold target/rate as many samples, plus the resampler's rounding.
    const U128 scaled = static_cast<U128>(n) * out_rate_ / std::max<std::uint32_t>(rate_, 1) + 64u * channels_;
    // One second of stereo from 44100 to 48000 Hz gives 88200 x 48000 / 44100 + 128 = 96128
    // samples; a result beyond 64 bits is clamped, not wrapped.
    const std::uint64_t want = scaled > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(scaled);
    reserve_hint(out_, want, want);
}

bool LaneSink::convert(const float* samples, std::size_t frames) {
    // frames 0 with samples null flushes the resampler's tail.
    const bool flushing = samples == nullptr;
    for (;;) {
        std::size_t used = 0, made = 0;
        const std::size_t room = chunk_.size() / channels_;
        if (soxr_process(soxr_, samples, frames, &used, chunk_.data(), room, &made) != nullptr) return true;
        if (!make_room(made * channels_)) return false;
        out_.insert(out_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(made * channels_));
        if (!flushing) {
            samples += used * channels_;
            frames -= used;
            // A full chunk may mean that more output is waiting, so using up the input is not
            // enough to stop; the flush below ends on the same sign.
            if (frames == 0 && made < room) return true;
        } else if (made < room) {
            return true;
        }
    }
}

bool LaneSink::append(const float* samples, std::size_t n) {
    if (!block_.empty() && !flush_block()) return false;
    source_samples_ += n;
    if (!soxr_) {
        if (!make_room(n)) return false;
        out_.insert(out_.end(), samples, samples + n);
        return true;
    }
    // The resampler takes whole frames; a partial frame can only come at the very end.
    return convert(samples, n / channels_);
}

bool LaneSink::flush_block() {
    std::vector<float> block;
    // Emptying block_ before the call keeps append from flushing again without end; the later swap
    // gives the allocated storage back for reuse.
    block.swap(block_);
    const bool ok = append(block.data(), block.size());
    block.clear();
    block_.swap(block);
    return ok;
}

LaneBuffer LaneSink::finish() {
    if (!block_.empty()) flush_block();
    if (soxr_) {
        convert(nullptr, 0);
        const std::uint64_t frames = source_samples_ / channels_;
        // Adding rate_ - 1 rounds up: 1001 frames from 44100 to 48000 Hz are 1089.5, so 1090. The
        // resize then trims or pads with silence to that length.
        const U128 want = (static_cast<U128>(frames) * out_rate_ + rate_ - 1) / rate_;
        out_.resize(static_cast<std::size_t>(want) * channels_, 0.0f);
    }
    // Drops a trailing partial frame, so 7 stereo samples become 6.
    out_.resize(out_.size() - out_.size() % channels_);
    return make_lane(std::move(out_), out_rate_, channels_);
}

}  // namespace corvane_lib::player
