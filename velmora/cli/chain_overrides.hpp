#pragma once
// How the console tool's master command lays a genre preset and its own options over the
// analysis's `proposed` chain. The report that a run uses is changed, never the cached one.

#include "velmora/core/json.hpp"

#include <optional>

namespace velmora::cli {

inline constexpr double DEFAULT_TARGET_LUFS = -8.0;  ///< --target-lufs when not given
inline constexpr double DEFAULT_CEILING_DB = -0.5;   ///< --ceiling when not given, dBTP

/// The chain options of the master command.
struct ChainOverrides {
    double target_lufs = DEFAULT_TARGET_LUFS;  ///< --target-lufs, LUFS
    double ceiling_db = DEFAULT_CEILING_DB;    ///< --ceiling, dBTP
    bool no_normalize = false;                 ///< --no-normalize
    std::optional<double> punch_db;            ///< --punch: kick transient boost
    std::optional<double> sub_boost_db;        ///< --sub-boost: sub shelf at 70 Hz
    std::optional<double> presence_db;         ///< --presence: presence bell at 4 kHz
    std::optional<double> air_db;              ///< --air: bell at 16.5 kHz in place of the high shelf
};

/// The loudness target the analysis is asked for: --target-lufs when it differs from -8.0,
/// else the preset's `target_lufs` when there is a preset, else none.
std::optional<double> analysis_target(const ChainOverrides& overrides, const Json* preset);

/// Lays `preset` (may be null) and then `overrides` over `proposed` (an object), in order:
/// the preset's target, drive, ceiling, eq bells (appended) and stage objects (null switches a
/// stage off); the explicit target (when it differs from -8.0, or always without a preset);
/// --no-normalize; the ceiling (--ceiling when it differs from -0.5, else -1.0 for an explicit
/// target of -13 or below and -0.5 above it); then --punch, --sub-boost, --presence, --air.
void apply_overrides(Json& proposed, const ChainOverrides& overrides, const Json* preset);

}  // namespace velmora::cli
