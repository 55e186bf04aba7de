/*
 * Streams interleaved float blocks through a libsoxr converter and keeps the total output at the
 * rounded input length times the rate ratio. Both process and finish empty the caller's vector,
 * then share run, which loops over libsoxr and hands the new frames to cap. The running counts of
 * frames in and out link the calls, so finish must come last.
 */
#include "velmora/dsp/rate_converter.hpp"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::dsp {

namespace {

constexpr FrameCount kChunkFrames = 16384;  ///< output room per libsoxr call

}  // namespace

RateConverter::RateConverter(double from_rate, double to_rate, ChannelCount channels)
    : ratio_(to_rate / from_rate), channels_(channels) {
    // Written as negated comparisons so that NaN rates are rejected too.
    if (!(from_rate > 0.0) || !(to_rate > 0.0) || channels == 0)
        throw std::invalid_argument("rate conversion needs positive rates and at least one channel");
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &err, &io, &quality, nullptr);
    if (err != nullptr || soxr_ == nullptr) {
        // A constructor that throws never reaches the destructor, so the handle is released here.
        if (soxr_ != nullptr) soxr_delete(soxr_);
        throw std::runtime_error(std::string("rate conversion failed: ") + (err != nullptr ? err : "no converter"));
    }
}

RateConverter::~RateConverter() { soxr_delete(soxr_); }

void RateConverter::process(const float* in, FrameCount frames, std::vector<float>& out) {
    out.clear();
    // Counted before run, because cap derives the allowed total from frames_in_.
    frames_in_ += frames;
    run(in, frames, out);
}

void RateConverter::finish(std::vector<float>& out) {
    out.clear();
    run(nullptr, 0, out);
    // libsoxr's drained total may fall a frame short of the exact length: silence makes it up.
    const auto total = static_cast<std::uint64_t>(std::llround(static_cast<double>(frames_in_) * ratio_));
    if (frames_out_ < total) {
        // With 1088 frames due and 1085 delivered in stereo, this appends 3 frames, or 6 zero
        // samples.
        out.resize(out.size() + (total - frames_out_) * channels_, 0.0f);
        frames_out_ = total;
    }
}

void RateConverter::run(const float* in, FrameCount frames, std::vector<float>& out) {
    const std::size_t first = out.size();
    FrameCount used_total = 0;
    for (;;) {
        const std::size_t at = out.size();
        // Grows by a full chunk first, since libsoxr writes in place; the resize below drops the
        // unused tail.
        out.resize(at + kChunkFrames * channels_);
        std::size_t used = 0, made = 0;
        const float* from = in != nullptr ? in + used_total * channels_ : nullptr;
        const soxr_error_t err = soxr_process(soxr_, from, in != nullptr ? frames - used_total : 0, &used,
                                              out.data() + at, kChunkFrames, &made);
        if (err != nullptr) throw std::runtime_error(std::string("rate conversion failed: ") + err);
        out.resize(at + made * channels_);
        used_total += used;
        // Input: until all of it is taken and nothing more comes out. End: until drained.
        if (made == 0 && (in == nullptr || used_total >= frames)) break;
    }
    cap(out, first);
}

void RateConverter::cap(std::vector<float>& out, std::size_t first) {
    // For example, 1000 frames from 44100 to 48000 Hz give 1088.44, so 1088. If 1080 are already
    // out and 20 arrive, 8 are kept.
    const auto total = static_cast<std::uint64_t>(std::llround(static_cast<double>(frames_in_) * ratio_));
    auto made = static_cast<std::uint64_t>((out.size() - first) / channels_);
    // Only the drain can run past the exact length; the input's own output never does.
    if (frames_out_ + made > total) {
        made = total > frames_out_ ? total - frames_out_ : 0;
        out.resize(first + made * channels_);
    }
    frames_out_ += made;
}

}  // namespace velmora::dsp
