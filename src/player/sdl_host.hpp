#pragma once
// The SDL2 backend of the audio output layer. SDL converts from the requested stream format to
// what the hardware takes, so every device offers the common kinds over the standard rates.
#include "player/host.hpp"

#include <memory>

namespace corvane_lib::player {

/// The process's SDL audio host (SDL's audio subsystem is started on first use).
std::shared_ptr<AudioHost> sdl_audio_host();

}  // namespace corvane_lib::player
