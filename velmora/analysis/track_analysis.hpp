#pragma once
// Track analysis: measures one audio file and builds the analysis report that the "analyze"
// command answers with, the console tool prints and the mastering routes read back.
//
// Two routes, chosen per file by the memory policy before any sample is read:
//   full buffer  the whole file decoded into memory: loudness and loudness range, 4x true
//                peak, clipping scan, rhythm, genre bucket, final-mix signal (and drums on
//                request) on top of the running statistics.
//   streaming    one bounded-memory pass feeding the running statistics and the streaming
//                meter; what needs the whole signal takes its "undetected" value and the
//                report lists the skipped measurements in `analysis_limitations`.
//
// Report keys, in order (`streaming_measurements` only on the streaming route):
//   file, analyzed_target_lufs, file_mtime, file_size_bytes, analyzer_version, mode,
//   analysis_path, requires_streaming, [streaming_measurements], analysis_limitations,
//   sample_rate, channels, duration_seconds, lufs, true_peak, true_peak_db, crest_factor,
//   clipping, lra, noise_floor, stereo_correlation, spectral_balance, spectral_balance_db,
//   problems, proposed, rhythm, drums, genre_detection, final_mix_signal,
//   chain_gated_by_genre, applied_bucket, applied_gates, vinyl_cleanup_recommendation
// Non-finite numbers (the loudness of silence, the dB of a zero peak) stay non-finite here;
// the wire writes them as null.

#include "velmora/core/json.hpp"
#include "velmora/io/decode.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::analyzer {

/// Version of the report's measurements; a cached report of another version is stale.
inline constexpr int ANALYZER_VERSION = 4;

/// What a report records about its file (`file_mtime`, `file_size_bytes`): seconds since the
/// epoch with the nanoseconds as a fraction, and the size in bytes.
struct FileStamp {
    double mtime = 0.0;
    std::uintmax_t size = 0;
};

/// The stamp of `path`. OSError when it cannot be stat'ed.
FileStamp file_stamp(const std::filesystem::path& path);

/// Progress of an analysis: called with the stage name alone, on the analysing thread.
using StageFn = std::function<void(const std::string& stage)>;

struct TrackAnalysisOptions {
    std::string mode = "digital";       ///< "digital" or "vinyl" (a vinyl rip)
    std::string style = "neutral";      ///< "neutral", "gentle" or "aggressive"
    StageFn on_progress;                ///< empty: no progress
    bool detect = true;                 ///< rhythm, genre bucket and final-mix detection
    std::optional<double> target_lufs;  ///< explicit loudness target, LUFS
    bool measure_drums = false;         ///< drum features (full-buffer route, with detection)
};

/// The four measurements the streaming route skips, in report order.
const std::vector<std::string>& streaming_limitations();

/// The analysis report of `path`. Progress stages: "reading", "measuring_loudness",
/// "spectral_balance", "rhythm_and_genre" (full buffer only, also without detection),
/// "proposing". Throws DecodeError UnsupportedFormat / Unreadable for the extension, the
/// header and the reads, Unreadable "file contains no audio" when nothing decodes and
/// "file contains invalid (NaN/Inf) samples" for a non-finite sample; OSError when the file
/// cannot be stat'ed; any other measurement failure propagates unchanged (the loudness
/// range alone falls back to 0.0).
Json analyze_track(const std::filesystem::path& path, const TrackAnalysisOptions& options = {});

/// The streaming route for a file whose header is `info`, given the modification time
/// (seconds since the epoch) and size already read. Stages "measuring_loudness",
/// "spectral_balance", "proposing". A block with a non-finite sample stops the pass with
/// DecodeError Unreadable before it is measured; more than five channels fail in the meter
/// (ValueError).
Json analyze_streaming(const std::filesystem::path& path, const AudioInfo& info, const TrackAnalysisOptions& options,
                       double file_mtime, std::uintmax_t file_size);

/// Analyses every "*.wav" entry of `folder` (names beginning with a dot excluded, case as the
/// file system has it) in path order with style "neutral", no target and no progress, writes
/// {"tracks": [reports]} to `folder`/.velmora/manifest.json and returns it. The first failing
/// file's failure propagates and no manifest is written.
Json analyze_folder(const std::filesystem::path& folder, const std::string& mode = "digital", bool detect = true);

/// The entries of `folder` that a shell's "*.wav" matches (no leading dot, the extension in
/// lower case as the file system has it), sorted by path.
std::vector<std::filesystem::path> wav_entries(const std::filesystem::path& folder);

}  // namespace velmora::analyzer
