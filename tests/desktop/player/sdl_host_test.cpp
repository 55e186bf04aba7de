// The SDL output layer itself: starting SDL's audio is tried again on every open, so a sound
// server that comes up after the program is found without a restart.
#include "player/sdl_host.hpp"

#include "player/devices.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

namespace {

namespace player = corvane_lib::player;

TEST(PlayerSdlHost, AFailedAudioStartIsTriedAgainOnTheNextOpen) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    auto host = player::sdl_audio_host();
    player::StreamRequest request{std::nullopt, std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(false)};
    {
        testsupport::ScopedEnv missing("SDL_AUDIODRIVER", "no-such-sound-server");
        auto r = player::open_output_stream(*host, request);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), "output device not found: default");
    }
    {
        testsupport::ScopedEnv present("SDL_AUDIODRIVER", "dummy");
        auto r = player::open_output_stream(*host, request);
        ASSERT_TRUE(std::holds_alternative<player::OpenedStream>(r)) << std::get<std::string>(r);
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
