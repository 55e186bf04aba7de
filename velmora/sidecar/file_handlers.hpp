#pragma once
// The engine's whole-file commands: probe_duration, copy_audio, encode and cleanup.
// Each takes the request's `args` object and returns the result's `data` object, or throws
// HandlerError with the engine's codes (DecodeError included); anything else reaches the loop
// as INTERNAL.

#include "velmora/core/json.hpp"
#include "velmora/core/json_args.hpp"

namespace velmora::sidecar {

/// {duration_seconds, sample_rate, channels} from the header of `path`.
Json probe_duration(const Json& args);

/// Copies a WAV or AIFF file `src` byte for byte to `dst` with its timestamps and permission
/// bits; {ok, path}. Refuses a `dst` that is the source file itself.
Json copy_audio(const Json& args);

/// Transcodes `src` to `dst` as mp3, flac, wav or aiff, block by block; {ok, path}. The output
/// goes to a hidden sibling first and replaces `dst` only when complete. An MP3 of a source at
/// a rate MP3 cannot hold is converted to `mp3_sample_rate` of it on the way. Progress:
/// "reading", "encoding".
Json encode(const Json& args, const ProgressFn& progress);

/// Repairs vinyl clicks in `path` and writes "{stem}__cleaned.wav" (or the first free
/// "_v{n}") into `output_dir` or beside the source. Progress: "reading", "cleanup" 0.0,
/// "cleanup" 1.0, "writing". Refuses files above the engine's memory budget.
Json cleanup(const Json& args, const ProgressFn& progress);

/// The rate an MP3 of a source at `rate` Hz is written at: the rate itself when MPEG audio
/// holds it (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000); above 48 kHz,
/// 44100 for the 44.1 kHz family (88200, 176400, ...) and 48000 for every other rate; else
/// the lowest MPEG rate above `rate`, so no part of the source's band is lost.
int mp3_sample_rate(int rate);

/// libsndfile's MP3 compression level for a bitrate: (320 - kbps) / 320 within 0..1.
double mp3_quality_for_bitrate(double kbps);

}  // namespace velmora::sidecar
