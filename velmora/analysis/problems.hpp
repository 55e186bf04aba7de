#pragma once
// Problem detection: the flat-top clipping scan of the source and the rules that turn the
// measurements of a track into a short list of problems for the user and the proposal.

#include "velmora/analysis/bands.hpp"
#include "velmora/analysis/running_stats.hpp"
#include "velmora/core/audio_buffer.hpp"
#include "velmora/core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::analyzer {

/// A frame is hot when its largest absolute sample reaches this level (dBFS).
inline constexpr double CLIP_THRESHOLD_DB = -0.1;
/// Hot frames in a row from which a run counts as clipping.
inline constexpr std::int64_t CLIP_MIN_RUN = 3;

struct ClippingRecord {
    bool clipped = false;                  ///< at least one run of CLIP_MIN_RUN hot frames
    double clipped_ratio = 0.0;            ///< hot frames / frames, unrounded
    std::int64_t longest_run_samples = 0;  ///< longest run of hot frames of any length
    double longest_run_ms = 0.0;           ///< the same in milliseconds
    std::int64_t num_runs = 0;             ///< runs of at least CLIP_MIN_RUN frames

    Json to_json() const;  ///< keys in the order above
};

/// Scans frames x channels samples (full scale +-1.0) at `sr` Hz. No frames gives the
/// empty record.
ClippingRecord detect_clipping(const FloatBuffer& audio, double sr);
/// The same for one channel given as a plain sequence.
ClippingRecord detect_clipping(const std::vector<float>& mono, double sr);

/// One problem: `type`, `severity` ("warning" or "info") and a one-line `detail`.
struct Problem {
    std::string type;
    std::string severity;
    std::string detail;

    Json to_json() const;
};

Json problems_to_json(const std::vector<Problem>& problems);
/// Whether any problem of the given type is in the list.
bool has_problem(const std::vector<Problem>& problems, const std::string& type);

/// Optional inputs of detect_problems.
struct ProblemExtras {
    double presence_ratio = 0.0;                 ///< presence share, 4 decimals
    std::vector<HarshnessPeak> harshness_peaks;  ///< most prominent first
    std::optional<ClippingRecord> clipping;      ///< none: no clipping scan
    std::optional<double> mono_ratio;            ///< none: computed from `audio` if it can be
};

/// The problem list, in rule order, at most one entry per rule. `audio` is the whole
/// track (full-buffer route) or zero frames with the file's channel count (streaming
/// route); it serves only the mono-fold ratio when none is given. `mode` is "digital" or
/// "vinyl"; `sr` takes no part in the rules.
std::vector<Problem> detect_problems(const FloatBuffer& audio, const std::vector<double>& dc_offset, double sr,
                                     const std::string& mode, const SpectralShares& spectral, double noise_floor,
                                     const ProblemExtras& extras = {});

}  // namespace velmora::analyzer
