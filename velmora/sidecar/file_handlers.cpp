/*
 * Carries out the commands that read or write whole audio files. Each one checks its arguments
 * first, then does its disk work inside mapped_failures, so that system errors come out with the
 * command's own code and prefix. copy_audio and encode fill a staged file and publish it onto dst
 * as the last step, whereas cleanup decodes the track into memory, repairs it and hands the result
 * to write_audio. kWriting is the shared failure mapping, which encode and cleanup copy and
 * adjust.
 */
#include "velmora/sidecar/file_handlers.hpp"

#include "velmora/core/memory_policy.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/dsp/rate_converter.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/sndfile_support.hpp"
#include "velmora/io/staged_files.hpp"
#include "velmora/io/staged_sound_file.hpp"
#include "velmora/processors/vinyl_cleanup.hpp"
#include "velmora/sidecar/args.hpp"
#include "velmora/sidecar/failures.hpp"
#include "velmora/sidecar/handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace velmora::sidecar {

namespace fs = std::filesystem;

namespace {

// Does nothing when the caller passed an empty progress function.
void report(const ProgressFn& progress, const std::string& stage, std::optional<double> percent = std::nullopt) {
    if (progress) progress(stage, percent, std::nullopt);
}

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a plain char holding a
    // non-ASCII byte can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads errno, so it must run straight after the failed call, or after errno has been restored.
// Inside mapped_failures with kWriting the exception becomes WRITE_FAILED.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// `src` as text that names an existing file (FILE_NOT_FOUND otherwise).
fs::path require_existing_src(const Json& args) {
    const std::string src = require_str(args, "src");
    std::error_code ec;
    // exists follows links, so a dangling link is refused here, although resolve_input_path would
    // accept one.
    if (src.empty() || !fs::exists(src, ec)) throw HandlerError(ErrorCode::FileNotFound, "src does not exist: " + src);
    return fs::path(src);
}

// Writing onto the source would destroy it before it is read.
void refuse_same_file(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    // equivalent compares the files themselves and not their names, so a hard link or symbolic
    // link to the source is refused too. A dst that does not exist yet passes.
    if (fs::exists(dst, ec) && fs::equivalent(src, dst, ec))
        throw HandlerError(ErrorCode::BadRequest, "args.dst must not be the source file: " + dst.string());
}

// An optional argument: absent and null take the default.
Json arg_or(const Json& args, const char* key, Json fallback) {
    return absent_or_null(args, key) ? fallback : args[key];
}

// The first four bytes of a file (fewer when it is shorter); OSError-like failures pass on.
std::string first_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno("cannot open", path);
    char buf[4];
    std::size_t have = 0;
    // read may return fewer bytes than asked for, so it is repeated until four have arrived or the
    // file ends.
    while (have < sizeof buf) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the reason for the failed read is kept across it.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw_errno("cannot read", path);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::string(buf, have);
}

// The bytes of `src` into the (existing, empty) file `dst`. A failed read is the source's
// (UNREADABLE); a failed write is WriteError with the system's reason.
void copy_contents(const fs::path& src, const fs::path& dst) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_errno("cannot open", src);
    // Without O_CREAT the file must already exist, and O_NOFOLLOW makes the open fail if dst is a
    // symbolic link.
    const int out = ::open(dst.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        throw fs::filesystem_error("cannot open", dst, std::error_code(saved, std::generic_category()));
    }
    // One mebibyte (1,048,576 bytes) per read, so memory use does not grow with the file.
    std::vector<char> buffer(1 << 20);
    int read_error = 0, write_error = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) read_error = errno;
        if (got <= 0) break;
        // write may take only part of the data. If it accepts 600,000 of 1,048,576 bytes, the next
        // call starts at offset 600,000.
        for (ssize_t done = 0; done < got && write_error == 0;) {
            const ssize_t n = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            // A write that returns 0 sets no errno and would keep this loop turning forever, so it
            // is treated as a full disk.
            if (n <= 0)
                write_error = n < 0 ? errno : ENOSPC;
            else
                done += n;
        }
        if (write_error != 0) break;
    }
    ::close(in);
    ::close(out);
    // Errors are thrown only now, after both descriptors are closed. The HandlerError passes
    // through the mapping unchanged, so a bad source is not reported as a failed write.
    if (read_error != 0)
        throw HandlerError(ErrorCode::Unreadable, "could not read audio: " + std::string(std::strerror(read_error)) +
                                                      ": '" + src.string() + "'");
    if (write_error != 0) throw WriteError(std::strerror(write_error) + std::string(": '") + dst.string() + "'");
}

// The copy carries the source's permission bits and access/modification times.
void copy_metadata(const fs::path& src, const fs::path& dst) {
    // Must run after copy_contents, because writing data would move the modification time again.
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) throw_errno("cannot stat", src);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw_errno("cannot set permissions", dst);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) throw_errno("cannot set times", dst);
}

// Like os.path.normpath on POSIX: no "." parts, no doubled or trailing separators.
std::string normalized(const fs::path& p) {
    // "/a/./b/c/" becomes "/a/b/c". The size test in the loop keeps the root "/" whole, and an
    // empty path becomes ".".
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

// What the encoder needs to open the destination. An empty optional means that the format does not
// use that setting.
struct EncodeTarget {
    SF_INFO info{};
    std::optional<double> compression_level;
    std::optional<int> bitrate_mode;
    bool dither = false;
};

// Checks the chosen format's knobs and describes the destination (steps 4-6 of encode).
EncodeTarget encode_target(const Json& args, const std::string& format, const fs::path& dst, const SF_INFO& src) {
    EncodeTarget t;
    t.info.samplerate = src.samplerate;
    t.info.channels = src.channels;
    // Dither is on unless the request turns it off, but it takes effect only for 16-bit output
    // below. The absent test comes first because indexing a const object with a missing key is
    // undefined.
    const bool dither_on = absent_or_null(args, "dither") || truthy(args["dither"]);
    if (format == "mp3") {
        const Json kbps_value = arg_or(args, "bitrate_kbps", Json(320));
        const auto kbps = as_number(kbps_value);
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // as well.
        if (!kbps || !(*kbps >= 32.0 && *kbps <= 320.0))
            throw HandlerError(ErrorCode::BadRequest,
                               "args.bitrate_kbps must be 32-320, got " + numfmt::literal(kbps_value));
        t.info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        // This is the one format whose rate may differ from the source's, which is what makes
        // encode create a converter.
        t.info.samplerate = mp3_sample_rate(src.samplerate);
        t.compression_level = mp3_quality_for_bitrate(*kbps);
        t.bitrate_mode = SF_BITRATE_MODE_VARIABLE;
    } else if (format == "wav" || format == "aiff") {
        const long long depth = checked_bit_depth(args, {16, 24, 32}, 24, "bit_depth must be 16, 24, or 32, got ");
        // 32 selects floating-point samples, not 32-bit integers.
        const int encoding = depth == 16 ? SF_FORMAT_PCM_16 : depth == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
        const int major = format == "aiff" ? SF_FORMAT_AIFF : container_for_path(dst);
        t.info.format = major | encoding;
        t.dither = dither_on && depth == 16;
    } else {  // flac
        const long long depth = checked_bit_depth(args, {16, 24}, 24, "FLAC bit_depth must be 16 or 24, got ");
        const Json level_value = arg_or(args, "compression_level", Json(5));
        const auto level = as_number(level_value);
        if (!level || !(*level >= 0.0 && *level <= 8.0))
            throw HandlerError(ErrorCode::BadRequest,
                               "args.compression_level must be 0-8, got " + numfmt::literal(level_value));
        t.info.format = SF_FORMAT_FLAC | (depth == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
        // libsndfile takes the level on a 0 to 1 scale, so the default of 5 becomes 0.625.
        t.compression_level = *level / 8.0;
        t.dither = dither_on && depth == 16;
    }
    return t;
}

// Writing a file: failures of the disk are WRITE_FAILED, anything else passes on unchanged.
const FailureCodes kWriting{ErrorCode::Internal,    "", true, "output write failed: ", ErrorCode::WriteFailed,
                            "output write failed: "};

}  // namespace

int mp3_sample_rate(int rate) {
    // The MPEG rates, lowest first: the only ones the MP3 encoder opens.
    constexpr int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    // 88200 is a multiple of 11025 and gives 44100; 96000 leaves a remainder of 7800 and gives
    // 48000.
    if (rate > kRates[std::size(kRates) - 1]) return rate % 11025 == 0 ? 44100 : 48000;
    // The first match is the lowest sufficient rate only because the table ascends: 9000 gives
    // 11025, and 44100 gives itself.
    for (int r : kRates)
        if (r >= rate) return r;
    return kRates[std::size(kRates) - 1];  // unreachable: the largest rate is handled above
}

// The scale runs backwards, since 0 is libsndfile's best quality: 320 gives 0.0, 192 gives 0.4 and
// 32 gives 0.9.
double mp3_quality_for_bitrate(double kbps) { return std::clamp((320.0 - kbps) / 320.0, 0.0, 1.0); }

// ---- probe_duration -------------------------------------------------------------------

Json probe_duration(const Json& args) {
    const fs::path path = resolve_input_path(args);
    // Not wrapped in mapped_failures, so what read_audio_info throws leaves with its own type.
    const AudioInfo info = read_audio_info(path);
    Json out = Json::object();
    out["duration_seconds"] = info.duration_seconds;
    out["sample_rate"] = info.sample_rate;
    out["channels"] = info.channels;
    return out;
}

// ---- copy_audio -----------------------------------------------------------------------

Json copy_audio(const Json& args) {
    const fs::path src = require_existing_src(args);
    const std::string dst_text = require_str(args, "dst");
    const fs::path dst(dst_text);

    // Comes before first_bytes opens the source, because opening a FIFO for reading blocks until a
    // writer appears.
    refuse_irregular_file(src);
    std::string ext = lower(src.extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    // A known extension is accepted without opening the file, in either case of letters. Other
    // names must start with RIFF (WAV) or FORM (AIFF), so a WAV without an extension still copies.
    if (ext != "wav" && ext != "aiff" && ext != "aif" && ext != "aifc") {
        const std::string magic = first_bytes(src);
        if (magic != "RIFF" && magic != "FORM")
            throw HandlerError(ErrorCode::BadRequest,
                               "copy_audio only supports WAV/AIFF sources, got ." + ext + "; use encode for FLAC/MP3");
    }
    refuse_same_file(src, dst);
    mapped_failures(kWriting, [&] {
        // A bare file name has no parent, and create_directories fails on an empty path.
        if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
        // Staged: a kill mid-copy leaves a file already at dst as it was.
        const fs::path staged_copy = staged::create_sibling(dst);
        // Starts after create_sibling, since there is nothing to remove if that call fails. From
        // here any failure deletes the staged file and then goes on to the mapping.
        try {
            copy_contents(src, staged_copy);
            copy_metadata(src, staged_copy);
            // Comes last, so that dst appears with its contents, permissions and times already in
            // place.
            staged::publish(staged_copy, dst);
        } catch (...) {
            staged::remove_quietly(staged_copy);
            throw;
        }
    });

    Json out = Json::object();
    out["ok"] = true;
    out["path"] = dst_text;
    return out;
}

// ---- encode ---------------------------------------------------------------------------

Json encode(const Json& args, const ProgressFn& progress) {
    const fs::path src = require_existing_src(args);
    const std::string dst_text = require_str(args, "dst");
    const fs::path dst(dst_text);
    const std::string format = require_str(args, "format");
    // The comparison is case-sensitive: "MP3" is refused.
    if (format != "mp3" && format != "flac" && format != "wav" && format != "aiff")
        throw HandlerError(ErrorCode::BadRequest,
                           "args.format must be 'mp3', 'flac', 'wav', or 'aiff', got " + numfmt::literal(format));
    refuse_same_file(src, dst);

    report(progress, "reading");
    SF_INFO src_info{};
    sndfile::Handle in = sndfile::open_for_reading(src, src_info);
    require_audio(src);
    // A length the file cannot hold is no length (the encoder writes what decodes).
    const std::optional<std::int64_t> src_frames = sndfile::held_frames(src_info, src);

    report(progress, "encoding");
    // Checks the format's settings before the output is opened, so a bad bitrate or bit depth
    // leaves no staged file behind.
    const EncodeTarget target = encode_target(args, format, dst, src_info);
    const int channels = src_info.channels;
    // The same mapping as kWriting except for the prefix. An SndfileError from the read loop below
    // also becomes WRITE_FAILED "encode failed: ...".
    FailureCodes encoding = kWriting;
    encoding.sndfile_code = ErrorCode::WriteFailed;
    encoding.sndfile_prefix = "encode failed: ";
    mapped_failures(encoding, [&] {
        // A WAV or AIFF header cannot describe more samples than this; refuse before writing
        // when the source's header knows its length (the writer checks again as it goes).
        if (src_frames && *src_frames > 0)
            check_container_size(target.info.format,
                                 static_cast<std::uint64_t>(*src_frames) * static_cast<std::uint64_t>(channels) *
                                     static_cast<std::uint64_t>(bytes_per_sample(target.info.format)));
        StagedSoundFile out(dst, target.info,
                            [&](SNDFILE* f) { configure_encoder(f, target.compression_level, target.bitrate_mode); });
        // A block holds as many samples as a stereo block of ENCODE_BLOCK_FRAMES, so a header
        // claiming a thousand channels does not make a small file allocate a thousand times as
        // much; and no more frames than the file holds.
        sf_count_t block_frames = std::clamp<sf_count_t>(2 * ENCODE_BLOCK_FRAMES / channels, 1, ENCODE_BLOCK_FRAMES);
        // The inner max keeps a block at one frame or more when the source holds none; a block of
        // zero frames would give an empty buffer.
        if (src_frames) block_frames = std::min<sf_count_t>(block_frames, std::max<std::int64_t>(*src_frames, 1));
        // Samples are interleaved, so the buffer holds one float per channel for each frame.
        std::vector<float> samples(static_cast<std::size_t>(block_frames) * static_cast<std::size_t>(channels));
        // A rate the format cannot hold is converted block by block as the blocks go out.
        std::optional<dsp::RateConverter> converter;
        // Of the formats in encode_target only mp3 changes the rate, so flac, wav and aiff do not
        // get a converter.
        if (target.info.samplerate != src_info.samplerate)
            converter.emplace(src_info.samplerate, target.info.samplerate, static_cast<ChannelCount>(channels));
        std::vector<float> converted;
        const auto write_converted = [&] {
            // A block may yield no output frames yet. The vector counts samples while write takes
            // frames, hence the division by channels.
            if (!converted.empty())
                out.write(converted.data(),
                          static_cast<sf_count_t>(converted.size() / static_cast<std::size_t>(channels)));
        };
        for (;;) {
            const sf_count_t got = sf_readf_float(in.get(), samples.data(), block_frames);
            // The error state is checked even when frames arrived: a decoder that fails mid-file
            // may return a short count, which would otherwise pass for the end and publish a
            // truncated file.
            if (got < 0 || sf_error(in.get()) != SF_ERR_NO_ERROR) throw SndfileError(sndfile::error_text(in.get()));
            if (got == 0) break;
            require_finite_samples(samples.data(), static_cast<std::size_t>(got) * static_cast<std::size_t>(channels));
            // Dither and conversion do not meet: dither is set only for 16-bit wav, aiff and flac,
            // and the converter exists only for mp3.
            if (target.dither) {
                // Copies just the frames read, because the last block may leave old samples at the
                // end of the buffer.
                FloatBuffer block(static_cast<FrameCount>(got), static_cast<ChannelCount>(channels),
                                  std::vector<float>(samples.begin(), samples.begin() + got * channels));
                const FloatBuffer d = apply_tpdf_dither(block, 16);
                out.write(d.data(), got);
            } else if (converter) {
                converter->process(samples.data(), static_cast<FrameCount>(got), converted);
                write_converted();
            } else {
                out.write(samples.data(), got);
            }
            // A short block is the last one. If the length is an exact multiple of the block, the
            // next read returns 0 and ends the loop above.
            if (got < block_frames) break;
        }
        // Collects the output still due after the last block; without this step the end of the
        // track could be missing.
        if (converter) {
            converter->finish(converted);
            write_converted();
        }
        // Reached only when every block has been written; an exception above skips it, so the
        // incomplete output is not published.
        out.publish();
    });

    Json out = Json::object();
    out["ok"] = true;
    out["path"] = dst_text;
    return out;
}

// ---- cleanup --------------------------------------------------------------------------

Json cleanup(const Json& args, const ProgressFn& progress) {
    const fs::path path = resolve_input_path(args);
    // Empty for a bare name such as "track.wav". No folder is created then, and the output lands
    // in the working directory.
    fs::path folder = path.parent_path();
    // A value that truthy rejects keeps the source's folder; an accepted one that is not text is
    // BAD_REQUEST from require_str.
    if (args.contains("output_dir") && truthy(args["output_dir"])) folder = fs::path(require_str(args, "output_dir"));
    if (!folder.empty()) {
        FailureCodes creating = kWriting;
        creating.write_prefix = "could not create output_dir: ";
        mapped_failures(creating, [&] { fs::create_directories(folder); });
    }
    const bool overwrite = flag(args, "overwrite");
    // Read before decoding, so a wrong bit depth fails without the cost of loading the track.
    const long long bit_depth = checked_bit_depth(args, {16, 24, 32}, 24, "bit_depth must be 16, 24, or 32, got ");

    report(progress, "reading");
    // The whole track and its repaired copy live in memory: refuse what the budget cannot hold
    // instead of being killed part-way.
    const AudioInfo info = probe_audio_header(path);
    require_audio(path);
    // Decided from the header alone, before any samples are decoded.
    if (should_stream(info))
        throw HandlerError(ErrorCode::CleanupFailed, "file too large for cleanup: " + std::to_string(info.frames) +
                                                         " frames x " + std::to_string(info.channels) +
                                                         " channels exceeds the in-memory budget of " +
                                                         std::to_string(STREAMING_MEMORY_BUDGET_BYTES) + " bytes");
    int sample_rate = 0;
    AudioBuffer samples;
    {
        // decoded lives only inside this block, so it is released before the repair starts and
        // just the double copy remains.
        auto [decoded, rate] = read_audio(path);
        sample_rate = rate;
        samples = decoded.as<double>();
    }

    report(progress, "cleanup", 0.0);
    processors::ClickRepairResult repaired;
    // The false marks work that writes no files, so even a system error here becomes
    // CLEANUP_FAILED and not WRITE_FAILED.
    repaired = mapped_failures({ErrorCode::CleanupFailed, "repair_clicks_ar raised: ", false},
                               [&] { return processors::repair_clicks_ar(samples, sample_rate); });
    // Frees the input before writing; from here on only repaired.audio is needed.
    samples = AudioBuffer();
    report(progress, "cleanup", 1.0);

    const std::string stem = path.stem().string();
    fs::path output = folder / (stem + "__cleaned.wav");
    std::error_code ec;
    // With overwrite set the search is skipped and the plain "__cleaned" name is used even if it
    // is taken.
    if (!overwrite && fs::exists(output, ec)) {
        bool found = false;
        // Takes the first gap, not the number after the highest: if _v3 exists but _v2 has been
        // deleted, _v2 is used again. When all names up to _v99 are taken, the command fails.
        for (int v = 2; v <= 99 && !found; ++v) {
            fs::path candidate = folder / (stem + "__cleaned_v" + std::to_string(v) + ".wav");
            if (!fs::exists(candidate, ec)) {
                output = candidate;
                found = true;
            }
        }
        if (!found)
            throw HandlerError(ErrorCode::WriteFailed,
                               "too many versions for " + stem + "__cleaned in " + folder.string());
    }

    report(progress, "writing");
    mapped_failures(kWriting, [&] {
        WriteOptions options;
        options.bit_depth = bit_depth;
        write_audio(output, repaired.audio, sample_rate, options);
    });

    Json out = Json::object();
    // Only the input path is normalized; output_path is reported as it was built from the folder.
    out["input_path"] = normalized(path);
    out["output_path"] = output.string();
    out["click_count"] = repaired.click_count;
    out["sample_rate"] = sample_rate;
    out["channels"] = repaired.audio.channels();
    return out;
}

}  // namespace velmora::sidecar
