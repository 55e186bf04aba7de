#pragma once
// Matroska and WebM audio (Opus or Vorbis) through libavformat's Matroska demuxer and libavcodec.
// Only that demuxer and those two decoders are ever used, whatever the file claims to be.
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
