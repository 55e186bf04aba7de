/*
 * Holds the expected top-level key sequence of an analysis report as one shared constant, so that
 * tests can compare a report's keys against a single list. The order is part of the data:
 * comparing vectors with == checks position as well as content, so swapping two entries changes
 * the expectation just as dropping one does.
 */
#pragma once
// The analysis report's keys on the full-buffer route, in their fixed order; the streaming route
// adds `streaming_measurements` after `requires_streaming`.

#include <string>
#include <vector>

namespace velmora::testing {

// A vector, so its 32 strings are built at run time during static initialization; an initializer
// in another source file must not rely on finding it filled. Being inline, it is one object for
// every file that includes the header. It is const, so a test of the streaming route has to copy
// it and insert the extra key at index 8, between `requires_streaming` and `analysis_limitations`.
inline const std::vector<std::string> kReportKeys{"file",
                                                  "analyzed_target_lufs",
                                                  "file_mtime",
                                                  "file_size_bytes",
                                                  "analyzer_version",
                                                  "mode",
                                                  "analysis_path",
                                                  "requires_streaming",
                                                  "analysis_limitations",
                                                  "sample_rate",
                                                  "channels",
                                                  "duration_seconds",
                                                  "lufs",
                                                  "true_peak",
                                                  "true_peak_db",
                                                  "crest_factor",
                                                  "clipping",
                                                  "lra",
                                                  "noise_floor",
                                                  "stereo_correlation",
                                                  "spectral_balance",
                                                  "spectral_balance_db",
                                                  "problems",
                                                  "proposed",
                                                  "rhythm",
                                                  "drums",
                                                  "genre_detection",
                                                  "final_mix_signal",
                                                  "chain_gated_by_genre",
                                                  "applied_bucket",
                                                  "applied_gates",
                                                  "vinyl_cleanup_recommendation"};

}  // namespace velmora::testing
