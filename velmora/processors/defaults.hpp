#pragma once
// Default settings of the colour stages; a chain's settings object is laid over these
// (its own keys win). Key order is the order in which these objects are written out.

#include "velmora/core/json.hpp"

namespace velmora::processors {

/// Finish: body shelf, presence bell, warmth, air shelf and width, each with a bypass.
const Json& finish_factory_defaults();
/// Haas widener: bypass, mode, delay_ms, depth.
const Json& haas_defaults();
/// Pultec-style low-frequency equaliser.
const Json& pultec_defaults();

/// The most the Pultec boost shelf and resonance bell may add together, in dB.
inline constexpr double LF_GAIN_CAP_DB = 3.0;

/// `base` with every key of `overlay` set over it (base's key order first, new keys after).
/// A non-object overlay leaves base unchanged.
Json overlay(const Json& base, const Json& overlay);

}  // namespace velmora::processors
