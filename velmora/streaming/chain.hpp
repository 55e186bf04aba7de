#pragma once
// The two builders that turn a `proposed` chain into lists of streaming processors.
//
// Stages with no bounded causal form (whole-file DC offset removal, click repair, spectral
// noise gating) are refused by the technical builder; colour stages without a stateful form
// (Haas, Pultec low end, saturation, density push, parallel mid saturation) are left out by
// the musical builder and reported as skipped.

#include "velmora/core/json.hpp"
#include "velmora/streaming/processors.hpp"

#include <string>
#include <vector>

namespace velmora {

/// Writes "[sidecar] {text}" as one line to standard error: the route's diagnostic lines.
void streaming_diagnostic(const std::string& text);

/// The technical chain: high-pass (vinyl mode), mono bass (2+ channels), DC block. Throws
/// StreamingUnsupportedError "streaming mastering does not support {label} yet; refusing
/// before render output" for a set dc_offset_removal, click_repair or noise_gate_floor.
/// A null `proposed` counts as an empty object.
StreamingChain make_technical_chain(const Json& proposed, const std::string& mode, double sample_rate,
                                    ChannelCount channels);

/// The musical chain: transient shaper, EQ bells, shelves, bells, de-esser, compressor,
/// width, Finish (last). Labels of stages left out are appended to `skipped`, in the order
/// met; their diagnostic lines go to standard error.
StreamingChain make_musical_chain(const Json& proposed, double sample_rate, ChannelCount channels,
                                  std::vector<std::string>& skipped);

}  // namespace velmora
