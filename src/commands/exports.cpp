#include "commands/exports.hpp"

#include "audio_meta/pcm_writers.hpp"
#include "logging/log.hpp"
#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/replacing_file.hpp"
#include "platform/utf8.hpp"
#include "shell/command_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <span>
#include <vector>

namespace corvane_lib::commands {

using corvane_shell::CommandError;
namespace {

using platform::Fd;
using platform::kShortRead;
using platform::os_error_text;
using platform::ReplacingFile;

using audio_meta::BufferedFile;

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;

audio_state::LaneBuffer master_of(const audio_state::AudioBufferState& store) {
    auto master = store.get();
    if (!master) throw CommandError("no mastered audio in memory");
    return *master;
}

std::span<const float> samples_of(const audio_state::LaneBuffer& master) {
    if (!master.samples) return {};
    return {master.samples->data(), master.samples->size()};
}

// Header, samples and flush. A refusal keeps its own text and what was written before it.
void write_wav(int fd, const audio_state::LaneBuffer& master, std::uint16_t bit_depth, bool dither) {
    BufferedFile out(fd);
    auto error =
        audio_meta::write_wav_file(out, samples_of(master), master.sample_rate, master.channels, bit_depth, dither);
    if (error && !error->io) {
        if (auto e = out.flush()) throw CommandError("WAV write failed: " + *e);
        throw CommandError(error->text);
    }
    if (error) throw CommandError("WAV write failed: " + error->text);
    if (auto e = out.flush()) throw CommandError("WAV write failed: " + *e);
}

// The user's file is replaced only by a whole export: a failure, a full disk or a kill leaves it
// as it was.
ReplacingFile create_replacing(const std::string& path, const std::string& failure_prefix) {
    auto created = ReplacingFile::create(path);
    if (auto* error = std::get_if<int>(&created)) throw CommandError(failure_prefix + os_error_text(*error));
    return std::move(std::get<ReplacingFile>(created));
}

// The folder "corvane-{uid}" under `root`, opened without following a link, owned by this user
// and closed to others; nothing held (errno set) when it is not.
Fd open_private_folder(const std::filesystem::path& root, std::filesystem::path& folder) {
    folder = root / ("corvane-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return dir;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        dir.reset();
        errno = EACCES;
        return Fd();
    }
    return dir;
}

}  // namespace

std::string export_mastered_wav(const audio_state::AudioBufferState& store, const std::string& path,
                                std::optional<std::uint16_t> bit_depth, std::optional<bool> dither) {
    auto master = master_of(store);
    ReplacingFile file = create_replacing(path, "could not create WAV: ");
    std::uint16_t depth = bit_depth.value_or(24);
    write_wav(file.fd(), master, depth, depth == 16 && dither.value_or(true));
    if (auto error = file.commit()) throw CommandError("WAV write failed: " + os_error_text(*error));
    return path;
}

std::string export_mastered(const audio_state::AudioBufferState& store, const std::string& path,
                            std::optional<std::uint16_t> bit_depth, const std::optional<std::string>& format,
                            std::optional<bool> dither) {
    if (format != "aiff") return export_mastered_wav(store, path, bit_depth, dither);

    std::uint16_t depth = bit_depth.value_or(24);
    auto master = master_of(store);
    if (depth != 16 && depth != 24) throw CommandError("AIFF does not support " + std::to_string(depth) + "-bit float");
    ReplacingFile file = create_replacing(path, "could not create AIFF: ");
    BufferedFile out(file.fd());
    audio_meta::AiffWriter writer;
    if (auto e = writer.start(out, master.channels, static_cast<double>(master.sample_rate), depth))
        throw CommandError("AIFF writer init failed: " + *e);

    std::uint32_t state = audio_meta::dither_seed();
    const bool dithered = depth == 16 && dither.value_or(true);
    const std::int32_t full_scale = depth == 16 ? audio_meta::kFullScale16 : audio_meta::kFullScale24;
    auto samples = samples_of(master);
    std::vector<std::int32_t> ints;
    try {
        ints.resize(samples.size());
    } catch (const std::bad_alloc&) {
        throw CommandError("AIFF write failed: cannot allocate " + std::to_string(samples.size()) + " samples");
    }
    for (std::size_t i = 0; i < samples.size(); ++i)
        ints[i] = audio_meta::quantise(samples[i], full_scale, dithered, state);
    if (auto e = writer.write(ints)) throw CommandError("AIFF write failed: " + *e);
    if (auto e = writer.finish()) throw CommandError("AIFF finalize failed: " + *e);
    if (auto error = file.commit()) throw CommandError("AIFF finalize failed: " + os_error_text(*error));
    return path;
}

std::string export_mastered_temp_wav(const audio_state::AudioBufferState& store,
                                     const std::filesystem::path& temp_root) {
    auto master = master_of(store);
    std::filesystem::path folder;
    Fd dir = open_private_folder(temp_root, folder);
    if (!dir) throw CommandError("could not create temp WAV: " + folder.string() + ": " + os_error_text(errno));
    std::string name = "corvane-export-" + std::to_string(::getpid()) + ".wav";
    Fd fd(::openat(dir.get(), name.c_str(), kCreateFlags | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw CommandError("could not create temp WAV: " + os_error_text(errno));
    write_wav(fd.get(), master, 32, false);
    return platform::utf8_lossy((folder / name).string());
}

}  // namespace corvane_lib::commands
