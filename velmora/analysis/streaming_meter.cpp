/*
 * Measures loudness, peaks, RMS and a min/max envelope of audio that arrives block by block, and
 * converts the resulting record to and from JSON. The constructor plans the window, the hop and,
 * for a known length, the envelope buckets; the first update fixes the channel count and creates
 * the loudness accumulator. Each update then feeds three independent parts side by side, and
 * finalize turns their state into a StreamingMeasurements. from_dict reads the form that to_dict
 * writes, with converters that throw on values of the wrong kind or range.
 */
#include "velmora/analysis/streaming_meter.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/float_text.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/core/worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// --- reading the object form -------------------------------------------------------------

[[noreturn]] void not_a_number(const std::string& name, const Json& value, bool type_error) {
    // Callers pick the exception: ValueError for text that does not parse as a number, TypeError
    // for a value of the wrong kind, such as null or a list.
    const std::string text = name + " must be a number, got " + numfmt::literal(value);
    if (type_error) throw TypeError(text);
    throw ValueError(text);
}

double to_double(const Json& value, const std::string& name) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        if (const auto parsed = parse_float_text(value.get_ref<const std::string&>())) return *parsed;
        not_a_number(name, value, false);
    }
    not_a_number(name, value, true);
}

/// A whole number: fractions truncated toward zero, text of digits read, booleans 1 and 0.
std::int64_t to_whole(const Json& value, const std::string& name) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        // is_number_integer also holds for unsigned values, and one above INT64_MAX would turn
        // negative in the conversion below.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw ValueError(name + " is out of range");
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) throw ValueError(name + " must be a finite number, got " + numfmt::literal(value));
        // 2^63 is the first double beyond int64.
        if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw ValueError(name + " is out of range");
        // Checked first because converting a double outside the int64 range is undefined.
        // Truncation goes toward zero, so -2.7 gives -2.
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        const auto first = text.find_first_not_of(" \t\n\r\f\v");
        const auto last = text.find_last_not_of(" \t\n\r\f\v");
        if (first != std::string::npos) {
            text = text.substr(first, last - first + 1);
            std::size_t digits_from = (text[0] == '+' || text[0] == '-') ? 1 : 0;
            // Requires at least one digit after an optional sign, so a lone "+" is refused and
            // stoll can fail only on range. " -42 " gives -42, while the text "12.5" is refused
            // although the number 12.5 is truncated to 12.
            if (text.size() > digits_from && text.find_first_not_of("0123456789", digits_from) == std::string::npos) {
                try {
                    return std::stoll(text);
                } catch (const std::out_of_range&) {
                    throw ValueError(name + " is out of range");
                }
            }
        }
        throw ValueError(name + " must be a whole number, got " + numfmt::literal(value));
    }
    throw TypeError(name + " must be a whole number, got " + numfmt::literal(value));
}

// Only a missing key is refused here; a null is returned and then fails in to_double with a
// TypeError.
const Json& required(const Json& object, const std::string& key) {
    const auto it = object.find(key);
    if (it == object.end()) throw KeyError("'" + key + "'");
    return *it;
}

template <std::size_t N>
std::array<double, N> read_item(const Json& item, const std::string& name) {
    if (!item.is_array()) throw TypeError(name + " items must be lists of numbers");
    if (item.size() != N) throw ValueError(name + " items must hold " + std::to_string(N) + " numbers");
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = to_double(item[i], name);
    return out;
}

// Null and a missing key both give nullptr, which from_dict takes as an empty list. The pointer
// refers into `object` and is valid only while that lives unchanged.
const Json* optional_list(const Json& object, const std::string& key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_array()) throw TypeError(key + " must be a list");
    return &*it;
}

}  // namespace

// --- StreamingMeasurements ------------------------------------------------------------------

Json StreamingMeasurements::to_dict() const {
    Json series = Json::array();
    for (const auto& [t, l] : short_term) series.push_back(Json::array({t, l}));
    Json env = Json::array();
    for (const auto& e : envelope) env.push_back(Json::array({e[0], e[1], e[2]}));
    Json suggestions = Json::array();
    for (const auto& s : level_change_suggestions) suggestions.push_back(s.to_dict());
    Json out;
    out["integrated_lufs"] = integrated_lufs;
    out["true_peak"] = true_peak;
    out["rms"] = rms;
    out["peak"] = peak;
    out["crest_db"] = crest_db;
    out["short_term"] = std::move(series);
    out["envelope"] = std::move(env);
    out["level_change_suggestions"] = std::move(suggestions);
    out["source_path"] = source_path ? Json(*source_path) : Json(nullptr);
    out["start_frame"] = start_frame;
    out["total_frames"] = total_frames ? Json(*total_frames) : Json(nullptr);
    out["sample_rate"] = sample_rate ? Json(*sample_rate) : Json(nullptr);
    return out;
}

// The five level figures must be present; the lists and source details may be missing and then
// keep their defaults. Unknown keys are ignored. The record is built in a local, so a throw leaves
// no half-read result with the caller.
StreamingMeasurements StreamingMeasurements::from_dict(const Json& value) {
    if (!value.is_object()) throw TypeError("measurements must be an object");
    StreamingMeasurements m;
    m.integrated_lufs = to_double(required(value, "integrated_lufs"), "integrated_lufs");
    m.true_peak = to_double(required(value, "true_peak"), "true_peak");
    m.rms = to_double(required(value, "rms"), "rms");
    m.peak = to_double(required(value, "peak"), "peak");
    m.crest_db = to_double(required(value, "crest_db"), "crest_db");
    if (const Json* list = optional_list(value, "short_term")) {
        for (const Json& item : *list) {
            const auto v = read_item<2>(item, "short_term");
            m.short_term.emplace_back(v[0], v[1]);
        }
    }
    if (const Json* list = optional_list(value, "envelope")) {
        for (const Json& item : *list) m.envelope.push_back(read_item<3>(item, "envelope"));
    }
    if (const Json* list = optional_list(value, "level_change_suggestions")) {
        for (const Json& item : *list)
            m.level_change_suggestions.push_back(loudness::LevelChangeSuggestion::from_dict(item));
    }
    if (const auto it = value.find("source_path"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) throw TypeError("source_path must be text or null");
        m.source_path = it->get<std::string>();
    }
    // Unlike the optional fields around it, a start_frame that is present must hold a value: null
    // reaches to_whole and throws TypeError.
    if (const auto it = value.find("start_frame"); it != value.end()) m.start_frame = to_whole(*it, "start_frame");
    if (const auto it = value.find("total_frames"); it != value.end() && !it->is_null()) {
        m.total_frames = to_whole(*it, "total_frames");
    }
    if (const auto it = value.find("sample_rate"); it != value.end() && !it->is_null()) {
        m.sample_rate = to_whole(*it, "sample_rate");
    }
    return m;
}

// --- StreamingMeter -----------------------------------------------------------------------

StreamingMeter::StreamingMeter(double sample_rate, std::int64_t block_frames, std::optional<std::int64_t> total_frames,
                               Series series)
    : sample_rate_(sample_rate), series_(series), total_frames_(total_frames), true_peak_(sample_rate) {
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0) throw ValueError("sample_rate must be positive");
    if (block_frames <= 0) throw ValueError("block_frames must be positive");
    loudness::k_weighting(sample_rate);  // refuses rates the weighting cannot serve, before any block
    window_ = loudness::seconds_to_frames(loudness::BLOCK_SECONDS, sample_rate);
    hop_ = loudness::seconds_to_frames(loudness::HOP_SECONDS, sample_rate);
    if (total_frames && *total_frames > 0) {
        const std::int64_t total = *total_frames;
        // Blocks rounded up, plus one. 100000 frames in blocks of 4096 give 25 + 1 = 26 buckets,
        // if the cap allows, and 3847 frames per bucket.
        const std::int64_t by_blocks = total / block_frames + (total % block_frames != 0 ? 1 : 0) + 1;
        const auto buckets = static_cast<std::int64_t>(
            std::min<std::uint64_t>(MAX_ENVELOPE_BUCKETS, static_cast<std::uint64_t>(by_blocks)));
        // Rounded up so that buckets * frames_per_bucket_ covers the whole declared length.
        frames_per_bucket_ = total / buckets + (total % buckets != 0 ? 1 : 0);
        // The infinities lose to the first finite sample in min and max, and finalize recognises
        // an untouched bucket by them. Without a declared length the vectors stay empty, which
        // turns the envelope off.
        env_min_.assign(static_cast<std::size_t>(buckets), std::numeric_limits<float>::infinity());
        env_max_.assign(static_cast<std::size_t>(buckets), -std::numeric_limits<float>::infinity());
    }
}

void StreamingMeter::require_channels(std::size_t channels) {
    if (channels > MAX_CHANNELS) throw ValueError("StreamingMeter supports at most 5 channels");
}

void StreamingMeter::update(const FloatBuffer& block) { update_frames(block.data(), block.frames(), block.channels()); }
void StreamingMeter::update(const AudioBuffer& block) { update_frames(block.data(), block.frames(), block.channels()); }

template <typename T>
void StreamingMeter::update_frames(const T* data, FrameCount frames, ChannelCount channels) {
    if (channels == 0) throw ValueError("audio block must have at least one channel");
    if (channels_ == 0) {
        require_channels(channels);
        channels_ = channels;
        using Keep = loudness::BlockAccumulator::Keep;
        loudness_.emplace(sample_rate_, channels_, false, series_ == Series::Keep ? Keep::List : Keep::Histogram);
        // Room for each full window: with a window of 400, a hop of 100 and 1000 frames this is
        // 600 / 100 + 1 = 7. The length check keeps the subtraction from going negative before the
        // unsigned cast.
        if (series_ == Series::Keep && total_frames_ && *total_frames_ >= static_cast<std::int64_t>(window_))
            loudness_->reserve_blocks(
                static_cast<std::size_t>(*total_frames_ - static_cast<std::int64_t>(window_)) / hop_ + 1);
    } else if (channels != channels_) {
        throw ValueError("audio block channel count changed");
    }
    // An empty first block has still fixed the channel count by this point.
    if (frames == 0) return;

    // The true peak (itself channel by channel), the loudness and the rest share no state:
    // they run side by side (parallel_for), each as it would alone.
    parallel_for(3, [&](std::size_t part) {
        if (part == 0) {
            true_peak_.add(data, frames, channels_);
        } else if (part == 1) {
            loudness_->add(data, frames);
        } else {
            if (!env_min_.empty()) update_envelope(data, frames);
            const std::size_t samples = frames * channels_;
            double squares = 0.0;
            double peak = sample_peak_;
            for (std::size_t i = 0; i < samples; ++i) {
                const double x = static_cast<double>(data[i]);
                squares += x * x;
                peak = std::max(peak, std::fabs(x));
            }
            sum_squares_ += squares;
            sample_peak_ = peak;
        }
    });
    // Advanced only after the parts are done, because update_envelope reads frames_ as the stream
    // position of this block's first frame.
    frames_ += frames;
}

template <typename T>
void StreamingMeter::update_envelope(const T* data, FrameCount frames) {
    const auto last_bucket = env_min_.size() - 1;
    const auto per_bucket = static_cast<std::uint64_t>(frames_per_bucket_);
    const std::uint64_t before = frames_;
    FrameCount i = 0;
    while (i < frames) {
        const std::uint64_t position = before + i;
        // Frames beyond the declared length are all collected in the last bucket.
        const auto bucket = static_cast<std::size_t>(std::min<std::uint64_t>(position / per_bucket, last_bucket));
        // First frame of this block past the bucket. With 3847 per bucket and 4096 frames already
        // seen, frame 0 is in bucket 1, which ends at 2 * 3847 - 4096 = 3598; the next pass starts
        // bucket 2 there. The last bucket has no such end, since the position may already lie
        // beyond it and the subtraction would no longer give a later frame.
        const FrameCount end =
            bucket == last_bucket
                ? frames
                : static_cast<FrameCount>(std::min<std::uint64_t>(frames, (bucket + 1) * per_bucket - before));
        T lo = data[i * channels_];
        T hi = lo;
        for (FrameCount f = i; f < end; ++f) {
            for (ChannelCount c = 0; c < channels_; ++c) {
                const T x = data[f * channels_ + c];
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        }
        env_min_[bucket] = static_cast<float>(std::min<double>(env_min_[bucket], static_cast<double>(lo)));
        env_max_[bucket] = static_cast<float>(std::max<double>(env_max_[bucket], static_cast<double>(hi)));
        i = end;
    }
}

// Clears none of the meter's totals. The source path, start frame, total frames and sample rate of
// the record are not set here and keep their defaults.
StreamingMeasurements StreamingMeter::finalize() const {
    StreamingMeasurements m;
    // Before the first block loudness_ holds nothing to read, and with zero frames the RMS below
    // would be 0 / 0.
    if (frames_ == 0) {
        m.integrated_lufs = -kInf;
        return m;
    }
    const ChannelCount ch = channels_;
    const auto& blocks = loudness_->block_loudness();
    m.short_term.reserve(blocks.size());
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        // Each value is stamped with the end of its window. With a window of 400, a hop of 100 and
        // a rate of 1000 Hz, block 2 ends at frame 600, or 0.6 s. Counting in whole frames keeps
        // rounding errors from building up.
        const double end_frame = static_cast<double>(window_) + static_cast<double>(k) * static_cast<double>(hop_);
        m.short_term.emplace_back(end_frame / sample_rate_, blocks[k]);
    }
    m.level_change_suggestions =
        loudness::detect_level_change_suggestions(loudness::aggregate_short_term_loudness(m.short_term));
    m.integrated_lufs = loudness_->integrated_lufs();

    m.peak = sample_peak_;
    m.rms = std::sqrt(sum_squares_ / (static_cast<double>(frames_) * static_cast<double>(ch)));
    // Near silence has no meaningful ratio and reports 0.0; a peak of 1.0 over an RMS of 0.5 gives
    // about 6.02 dB.
    m.crest_db = m.rms > 1e-12 ? 20.0 * std::log10(m.peak / m.rms) : 0.0;
    // Keeps the reported true peak from falling below the largest sample.
    m.true_peak = std::max(true_peak_.peak(), sample_peak_);

    const double bucket_seconds = static_cast<double>(frames_per_bucket_) / sample_rate_;
    for (std::size_t b = 0; b < env_min_.size(); ++b) {
        // Skips buckets that no frame reached, as when the stream ends early. Even a complete one
        // can have them: 10 frames in blocks of 1 plan 11 buckets, the cap permitting, and the
        // last stays empty.
        if (!std::isfinite(env_min_[b])) continue;
        m.envelope.push_back({static_cast<double>(b) * bucket_seconds, static_cast<double>(env_min_[b]),
                              static_cast<double>(env_max_[b])});
    }
    return m;
}

// weakly_canonical resolves links in the part of the path that exists and tidies the rest, so the
// file need not exist. If that reports an error, the plain absolute path is returned instead.
std::string resolved_source_path(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
    return (ec ? std::filesystem::absolute(path) : resolved).string();
}

}  // namespace velmora
