#pragma once
// The streaming meter: measures a source of any length block by block without keeping its
// samples. Integrated loudness (the BS.1770-4 meter of velmora/loudness), the true peak read
// as the common true-peak meters read it (dsp/streaming_true_peak: what the user compares the
// render's figure with), sample peak, RMS, crest factor, the loudness of every 400 ms window
// every 100 ms, a min/max envelope of at most 2048 buckets, and the
// level-change suggestions drawn from the loudness series.
//
// Blocks of any size may be fed; the result does not depend on how the stream is split,
// except for the summation order of the running sum of squares.

#include "velmora/analysis/loudness.hpp"
#include "velmora/analysis/loudness_suggestions.hpp"
#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"
#include "velmora/dsp/streaming_true_peak.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

/// Pass-one measurements of the streaming route. Times count from the measured window's
/// first frame.
struct StreamingMeasurements {
    double integrated_lufs = 0.0;                       ///< LUFS; -infinity when no 400 ms block passes the gates
    double true_peak = 0.0;                             ///< linear; max(interpolated peak, sample peak)
    double rms = 0.0;                                   ///< linear, over every sample of every channel
    double peak = 0.0;                                  ///< linear sample peak
    double crest_db = 0.0;                              ///< 20 log10(peak / rms); 0.0 when rms <= 1e-12
    std::vector<std::pair<double, double>> short_term;  ///< (end time s, LUFS) per 100 ms hop
    std::vector<std::array<double, 3>> envelope;        ///< (bucket start s, min, max)
    std::vector<loudness::LevelChangeSuggestion> level_change_suggestions;
    std::optional<std::string> source_path;    ///< resolved absolute path
    std::int64_t start_frame = 0;              ///< first measured frame in the file
    std::optional<std::int64_t> total_frames;  ///< frames in the measured window
    std::optional<std::int64_t> sample_rate;

    bool operator==(const StreamingMeasurements&) const = default;

    /// Object with the keys in field order; non-finite numbers stay as they are here and
    /// are written as null by the wire encoder.
    Json to_dict() const;

    /// Reads the object form (extra keys ignored). The five levels are required: a missing
    /// one throws KeyError "'<key>'", a null or non-numeric one TypeError / ValueError.
    /// `short_term` items must hold two numbers and `envelope` items three (ValueError).
    /// `start_frame` is truncated to a whole number (null fails); `total_frames` and
    /// `sample_rate` likewise when present and not null.
    static StreamingMeasurements from_dict(const Json& value);
};

class StreamingMeter {
public:
    static constexpr std::int64_t DEFAULT_BLOCK_FRAMES = 65536;
    static constexpr std::size_t MAX_ENVELOPE_BUCKETS = 2048;
    static constexpr std::size_t MAX_CHANNELS = loudness::MAX_CHANNELS;

    /// ValueError "StreamingMeter supports at most 5 channels" above MAX_CHANNELS: what the
    /// first block would be told, asked before a source is read.
    static void require_channels(std::size_t channels);

    /// `block_frames` only sets the envelope's bucket count. The envelope exists only with
    /// a positive `total_frames`: min(2048, ceil(total / block_frames) + 1) buckets of
    /// ceil(total / buckets) frames. Throws ValueError "sample_rate must be positive",
    /// "block_frames must be positive", or the loudness meter's refusal of a rate too low
    /// for K-weighting.
    ///
    /// With `Series::Drop` the meter keeps no per-100 ms loudness: `short_term` and the
    /// level-change suggestions stay empty and the integrated loudness comes from a fixed
    /// histogram (loudness::LoudnessHistogram), so the meter's memory does not grow with the
    /// stream. With `Series::Keep` and a known `total_frames`, the series is reserved at once.
    enum class Series { Keep, Drop };
    explicit StreamingMeter(double sample_rate, std::int64_t block_frames = DEFAULT_BLOCK_FRAMES,
                            std::optional<std::int64_t> total_frames = std::nullopt, Series series = Series::Keep);

    /// One block. The first non-rejected block fixes the channel count. Throws ValueError
    /// "audio block must have at least one channel", "StreamingMeter supports at most 5
    /// channels" or "audio block channel count changed". An empty block changes nothing.
    void update(const FloatBuffer& block);
    void update(const AudioBuffer& block);

    /// The measurements so far, identity fields at their defaults. May be called again;
    /// the meter is not changed.
    StreamingMeasurements finalize() const;

    std::size_t envelope_buckets() const noexcept { return env_min_.size(); }
    std::int64_t frames_per_bucket() const noexcept { return frames_per_bucket_; }
    std::size_t window_frames() const noexcept { return window_; }
    std::size_t hop_frames() const noexcept { return hop_; }

private:
    template <typename T>
    void update_frames(const T* data, FrameCount frames, ChannelCount channels);
    template <typename T>
    void update_envelope(const T* data, FrameCount frames);

    double sample_rate_;
    Series series_;
    std::optional<std::int64_t> total_frames_;
    std::size_t window_;
    std::size_t hop_;
    ChannelCount channels_ = 0;  ///< 0 until the first block
    std::uint64_t frames_ = 0;
    double sum_squares_ = 0.0;
    double sample_peak_ = 0.0;
    dsp::StreamingTruePeak true_peak_;
    std::optional<loudness::BlockAccumulator> loudness_;

    std::int64_t frames_per_bucket_ = 0;
    std::vector<float> env_min_;
    std::vector<float> env_max_;
};

/// The absolute form of `path` with links resolved as far as it exists (the `source_path` of
/// measurements).
std::string resolved_source_path(const std::filesystem::path& path);

}  // namespace velmora
