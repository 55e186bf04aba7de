#pragma once
// The console tool's human-readable texts: the analysis report and the master result, each
// as lines ending in a line feed, UTF-8 (bars, ticks and warning signs are non-ASCII).
//
// Numbers from the chain print "plain" (as received: 30 and 30.0 differ); measured levels
// print with fixed decimals, ties to even. Values missing or null where a number is needed
// print as the measure of nothing would (-inf for a level, 0 for a duration).

#include "velmora/core/json.hpp"

#include <string>

namespace velmora::cli {

/// The per-octave balance bar of one band value in dB: 21 cells for -30.0 ... +12.0 dB, the
/// value held within that range, its cell the rounded position (v + 30) / 42 x 20 (ties to
/// even). Cells from the value's cell to cell 14 (0 dB), both included, are "█"; a value whose
/// cell is 14 shows "┼" there; every other cell is "·". NaN counts as 0 dB.
std::string balance_bar(double value_db);

/// The report block: a blank line, "--- {file} ---", mode, duration, rate, loudness and true
/// peak, crest, spectral balance, problems, the proposed chain and the detected genre.
std::string report_text(const Json& report);

/// The chain block of a `proposed` object: a blank line, "  Proposed chain:" and numbered
/// stage lines ("    1. DC offset removal" ...); empty for anything but a non-empty object.
std::string chain_text(const Json& proposed);

/// The master result block: a blank line, "--- {file} ---", original and mastered loudness
/// and peak, and the processing log with ticks and crosses.
std::string master_result_text(const Json& result);

}  // namespace velmora::cli
