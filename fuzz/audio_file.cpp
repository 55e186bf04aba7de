// Audio files through the reading path the handlers use: the check for a first frame
// (require_audio), the header (read_audio_info), then the whole-buffer read for a file the
// memory budget takes and the block reader for the rest.
// The first byte picks the extension (WAV, AIFF, FLAC, MP3, Ogg); the rest is the file. A
// DecodeError (UNSUPPORTED_FORMAT, UNREADABLE) is the expected answer to a damaged file.
#include "velmora/io/audio_files.hpp"
#include "velmora/io/decode.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// Samples a damaged header may claim before the whole-buffer read is skipped (the handlers
// refuse such files by the memory budget; the fuzzer's memory is smaller).
constexpr std::int64_t kWholeReadSamples = std::int64_t{1} << 22;

fs::path scratch_file(const char* extension) {
    const char* shm = "/dev/shm";
    const fs::path folder = fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path();
    return folder / ("velmora-fuzz-" + std::to_string(::getpid()) + extension);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const kExtensions[] = {".wav", ".aiff", ".flac", ".mp3", ".ogg"};
    const fs::path path = scratch_file(kExtensions[data[0] % 5]);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    try {
        require_audio(path);
    } catch (const std::exception&) {}
    try {
        const AudioInfo info = read_audio_info(path);
        if (info.frames * std::max(info.channels, 1) <= kWholeReadSamples) (void)read_audio(path);
        auto blocks = iter_audio_blocks<float>(path, 4096);
        FloatBuffer block;
        std::int64_t seen = 0;
        while (blocks.next(block) && seen < kWholeReadSamples)
            seen += static_cast<std::int64_t>(block.samples().size());
    } catch (const std::exception&) {}
    std::error_code ec;
    fs::remove(path, ec);
    return 0;
}
