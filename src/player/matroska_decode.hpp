#pragma once
// Matroska and WebM audio (Opus, Vorbis or FLAC) through libavformat's Matroska demuxer and
// libavcodec. Only that demuxer and those three decoders are ever used, whatever the file claims
// to be. Each codec's padding is trimmed as the file records it: Opus's pre-skip, and the end
// padding that a block's DiscardPadding marks (Opus and Vorbis).
#include "player/decode.hpp"

#include <cstdint>
#include <string>

namespace corvane_lib::player {

/// True when the file starts with the EBML magic that every Matroska/WebM file starts with.
bool looks_like_matroska(const std::string& path);

/// The whole first audio track as a lane (converted to `target_rate` as decode_audio_file
/// does), or the decode error texts of the general route
/// ("probe failed: ...", "no decodable track", "codec init failed: ...", "demux failed: ...",
/// "decoded zero samples", ...).
DecodeResult decode_matroska(const std::string& path, std::uint32_t target_rate, SourceShape* shape);

}  // namespace corvane_lib::player
