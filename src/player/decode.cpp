/*
 * Turns one audio file into a lane held in memory, or into one line of error text.
 * decode_audio_file refuses a path that is not a regular file, then picks decode_aiff by extension
 * or decode_general by content; the latter lets libsndfile probe first and falls back to Matroska,
 * MPEG and Ogg FLAC, in that order. The AIFF, MPEG, Ogg FLAC and libsndfile routes share one
 * sequence: read the shape, check channels and rate, build a LaneSink for that shape, reserve by
 * hint, feed it interleaved floats, then call finish. The shape checks must come before the sink,
 * which is built from their values.
 */
#include "player/decode.hpp"

#include "platform/regular_file.hpp"
#include "player/aiff_reader.hpp"
#include "player/decode_budget.hpp"
#include "player/lane_sink.hpp"
#include "player/matroska_decode.hpp"
#include "player/pcm_scale.hpp"

#include <FLAC/stream_decoder.h>
#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

namespace corvane_lib::player {
namespace {

// The result keeps its letter case, so callers lower it before comparing. "song." gives an empty
// string rather than nullopt, and a dot in a folder name does not count because only the final
// name is searched.
std::optional<std::string> extension_of(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Changes the bytes A to Z and nothing else, whatever the locale, so the bytes of a UTF-8 name
// pass through unaltered.
std::string lower_ascii(std::string s) {
    for (auto& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// Opens and closes the file just to learn the system's reason for a failure; an empty string means
// it could be opened. errno is read straight after fopen, before another call can overwrite it.
std::string open_error(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
        std::fclose(f);
        return "";
    }
    return std::string("open failed: ") + std::strerror(errno);
}

// Tries one significant digit, then two, and so on, until the text parses back to the same value.
// For -8 the first try gives "-8", which reads back exactly, and the last step makes it "-8.0".
std::string format_rate(double rate) {
    // A decimal float as the reader printed it (shortest round trip, whole values keep ".0").
    if (std::isnan(rate)) return "NaN";
    if (std::isinf(rate)) return rate > 0 ? "inf" : "-inf";
    char buf[64];
    // 17 significant digits are enough to round-trip any double, so the loop ends with an exact
    // text even when no shorter one matches.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, rate);
        if (std::strtod(buf, nullptr) == rate) break;
    }
    std::string s = buf;
    // Looking for 'e' as well as '.' keeps exponent forms intact: 1e20 prints as "1e+20", and a
    // ".0" after that would not be a number.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

/// The lane wanted of a decode: the target rate (0: the file's own) and where to report the
/// file's own rate and frame count.
struct Want {
    std::uint32_t target_rate = 0;
    SourceShape* shape = nullptr;
};

// The frame count is the sink's source samples divided by the channels: 88,200 stereo samples are
// 44,100 frames. The routes here return their errors before this call, so those errors leave the
// caller's shape as it was. The max keeps a channel count of 0 from dividing by zero.
LaneBuffer finish(LaneSink& sink, std::uint32_t rate, std::uint16_t channels, const Want& want) {
    if (want.shape) *want.shape = SourceShape{rate, sink.source_samples() / std::max<std::uint16_t>(channels, 1)};
    return sink.finish();
}

DecodeResult decode_aiff(const std::string& path, const Want& want) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("open failed: ") + std::strerror(errno);
    // A larger stream buffer than the default: the reader walks the sample data sequentially.
    std::vector<char> iobuf(8192);
    in.rdbuf()->pubsetbuf(iobuf.data(), static_cast<std::streamsize>(iobuf.size()));
    AiffHeader h;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A size that cannot be read is passed as the largest 64-bit value instead of ending the
    // decode, so the header is still parsed.
    if (auto err = read_aiff_header(in, ec ? ~std::uint64_t{0} : static_cast<std::uint64_t>(size), h))
        return "AIFF parse failed: " + *err;
    if (auto err = check_channel_count(h.channels)) return *err;
    // Has to come before the cast below: converting NaN or a negative value of -1 or less to an
    // unsigned integer is undefined behaviour.
    if (!std::isfinite(h.sample_rate) || h.sample_rate <= 0.0)
        return "bad AIFF sample rate: " + format_rate(h.sample_rate);
    // The fraction is cut off, so 11025.5 becomes 11025 and 0.5 becomes 0. Values too large for 32
    // bits stop at 4294967295, which check_sample_rate then refuses along with the 0.
    const std::uint32_t rate = h.sample_rate >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(h.sample_rate);
    if (auto err = check_sample_rate(rate)) return *err;
    LaneSink sink(rate, h.channels, want.target_rate);
    // The declared count is only a size hint: never more than the data in the file could hold (at
    // least a byte per sample, IMA ADPCM aside at about half a byte).
    sink.reserve(h.frames * h.channels, 2 * h.data_size + 64);
    // Caught here so that the text names the AIFF read; memory running out in another step of this
    // route gets the general text of decode_audio_file.
    try {
        if (auto err = read_aiff_samples(in, h, sink)) return "AIFF read failed: " + *err;
    } catch (const std::bad_alloc&) {
        return std::string("AIFF read failed: out of memory");
    }
    return finish(sink, rate, h.channels, want);
}

// One of the listed extensions is enough, without opening the file. Otherwise the content decides:
// an ID3 tag, or the eleven set bits that start an MPEG audio frame. The bytes FF FB pass, since
// FB & E0 is E0; FF 1B does not. A file that cannot be opened yields no bytes and so false.
bool looks_like_mpeg(const std::string& path, const std::optional<std::string>& ext) {
    if (ext) {
        std::string e = lower_ascii(*ext);
        if (e == "mp3" || e == "mp2" || e == "mp1" || e == "mpga") return true;
    }
    std::ifstream in(path, std::ios::binary);
    unsigned char head[3] = {0, 0, 0};
    in.read(reinterpret_cast<char*>(head), 3);
    if (in.gcount() == 3 && std::memcmp(head, "ID3", 3) == 0) return true;
    return in.gcount() >= 2 && head[0] == 0xff && (head[1] & 0xe0) == 0xe0;
}

DecodeResult decode_mpeg(const std::string& path, const Want& want) {
    // A function-local static runs its initialiser once even when several threads decode their
    // first MPEG file together; the others wait for it.
    static const bool inited = mpg123_init() == MPG123_OK;
    (void)inited;
    int err = MPG123_OK;
    // The handle is closed and deleted on every return below, including the error returns.
    std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> h(mpg123_new(nullptr, &err), [](mpg123_handle* p) {
        mpg123_close(p);
        mpg123_delete(p);
    });
    if (!h) return std::string("probe failed: ") + mpg123_plain_strerror(err);
    mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT, 0.0);
    // Clears the accepted output formats, then allows 32-bit float alone, in mono and stereo, at
    // each rate the library lists. The format reported after opening is then always float, which
    // the read loop relies on when it casts its bytes.
    mpg123_format_none(h.get());
    const long* rates = nullptr;
    std::size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    for (std::size_t i = 0; i < nrates; ++i)
        mpg123_format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open(h.get(), path.c_str()) != MPG123_OK)
        return std::string("probe failed: ") + mpg123_strerror(h.get());
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK)
        return std::string("probe failed: ") + mpg123_strerror(h.get());
    if (rate <= 0) return std::string("unknown sample rate");
    if (channels <= 0) return std::string("unknown channel count");
    if (auto e = check_channel_count(static_cast<std::uint16_t>(channels))) return *e;
    if (auto e = check_sample_rate(static_cast<std::uint32_t>(rate))) return *e;
    // Narrows the output to the one format just reported, because the sink below is built for
    // exactly that rate and channel count.
    mpg123_format_none(h.get());
    mpg123_format(h.get(), rate, channels, MPG123_ENC_FLOAT_32);
    LaneSink sink(static_cast<std::uint32_t>(rate), static_cast<std::uint16_t>(channels), want.target_rate);
    // The length comes from the Xing/Info header when there is one, which may lie.
    const off_t length = mpg123_length(h.get());
    // mpg123_length counts samples per channel, hence the multiplication. A zero or negative
    // result means the length is unknown; nothing is reserved then and the buffer grows as data
    // arrives.
    if (length > 0)
        sink.reserve(static_cast<std::uint64_t>(length) * static_cast<std::uint64_t>(channels),
                     file_size_of(path) * kMpegSamplesPerByte);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        std::size_t done = 0;
        // One read can deliver samples and a final status together, so the samples are appended
        // before the status is looked at; testing for MPG123_DONE first could lose the end of the
        // file.
        int r = mpg123_read(h.get(), buf.data(), buf.size(), &done);
        // The count is in bytes: a full buffer of 65,536 bytes holds 16,384 floats.
        std::size_t n = done / sizeof(float);
        const float* f = reinterpret_cast<const float*>(buf.data());
        if (!sink.append(f, n)) return std::string(kTooLarge);
        // MPG123_NEW_FORMAT announces a format and is no failure. A status other than these and
        // MPG123_DONE ends the decode with an error, and what was decoded so far is discarded.
        if (r == MPG123_OK || r == MPG123_NEW_FORMAT) continue;
        if (r == MPG123_DONE) break;
        return std::string("demux failed: ") + mpg123_strerror(h.get());
    }
    if (sink.empty()) return std::string("decoded zero samples");
    // A trailing partial frame cannot be played: the sink keeps whole frames only.
    return finish(sink, static_cast<std::uint32_t>(rate), static_cast<std::uint16_t>(channels), want);
}

// False also for a file shorter than the magic or one that cannot be opened, since the count of
// bytes read then falls short of n.
bool starts_with(const std::string& path, const char* magic, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n && std::memcmp(head.data(), magic, n) == 0;
}

/// FLAC streams inside Ogg, which libsndfile does not read: libFLAC's Ogg decoder.
struct OggFlacDecode {
    std::optional<LaneSink> sink;  ///< made once the stream's shape is known
    std::uint32_t target_rate = 0;
    // Set by flac_write before it aborts, so that decode_ogg_flac can tell a full budget from a
    // damaged stream.
    bool too_large = false;
    // Stays 0 until STREAMINFO arrives; decode_ogg_flac reports a remaining 0 as an unknown rate.
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;
    std::optional<std::string> failure;
};

// Called by libFLAC for each decoded frame while decode_ogg_flac runs the stream. It turns
// libFLAC's one array per channel into the interleaved order of the sink.
FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client) {
    auto* d = static_cast<OggFlacDecode*>(client);
    const std::uint32_t ch = frame->header.channels;
    const std::uint32_t bits = frame->header.bits_per_sample ? frame->header.bits_per_sample : d->bits;
    // The sink interleaves for a fixed channel count, so a frame with another count would shift
    // every later sample to the wrong channel. Dropping the frame keeps the lane aligned and lets
    // the decode go on.
    if (!d->sink || ch != d->channels || bits == 0 || bits > 32)
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;  // not our layout: dropped
    // Worked out for each frame, since the bit depth is taken from the frame header and only falls
    // back to STREAMINFO when that is 0.
    const double scale = 1.0 / pcm_full_scale(static_cast<int>(bits));
    // Time is the outer loop and channel the inner one: stereo goes out as buffer[0][0],
    // buffer[1][0], buffer[0][1], buffer[1][1].
    for (std::uint32_t i = 0; i < frame->header.blocksize; ++i)
        for (std::uint32_t c = 0; c < ch; ++c)
            if (!d->sink->push(static_cast<float>(buffer[c][i] * scale))) {
                d->too_large = true;
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Runs while decode_ogg_flac reads the metadata, before a sink exists; it only records the shape,
// and the checks are made afterwards by the caller.
void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
    auto* d = static_cast<OggFlacDecode*>(client);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    d->rate = m->data.stream_info.sample_rate;
    d->channels = m->data.stream_info.channels;
    d->bits = m->data.stream_info.bits_per_sample;
}

// A frame that fails to decode is dropped and decoding goes on.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

DecodeResult decode_ogg_flac(const std::string& path, const Want& want) {
    std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> dec(FLAC__stream_decoder_new(),
                                                                             FLAC__stream_decoder_delete);
    if (!dec) return std::string("codec init failed: out of memory");
    OggFlacDecode d;
    d.target_rate = want.target_rate;
    // The callbacks receive the address of d, so d must stay where it is until the decoder has
    // finished with the stream.
    auto init = FLAC__stream_decoder_init_ogg_file(dec.get(), path.c_str(), flac_write, flac_metadata, flac_error, &d);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return std::string("codec init failed: ") + FLAC__StreamDecoderInitStatusString[init];
    // Decoding is done in two phases: the metadata first, to learn the shape, then the audio. The
    // sink has to be made between them, because flac_write drops frames as long as there is none.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(dec.get()))
        return std::string("probe failed: ") + FLAC__stream_decoder_get_resolved_state_string(dec.get());
    if (d.rate == 0) return std::string("unknown sample rate");
    if (d.channels == 0) return std::string("unknown channel count");
    if (auto e = check_channel_count(static_cast<std::uint16_t>(d.channels))) return *e;
    if (auto e = check_sample_rate(d.rate)) return *e;
    d.sink.emplace(d.rate, static_cast<std::uint16_t>(d.channels), d.target_rate);
    if (!FLAC__stream_decoder_process_until_end_of_stream(dec.get())) {
        if (d.too_large) return std::string(kTooLarge);
        return std::string("demux failed: ") + FLAC__stream_decoder_get_resolved_state_string(dec.get());
    }
    if (d.sink->empty()) return std::string("decoded zero samples");
    return finish(*d.sink, d.rate, static_cast<std::uint16_t>(d.channels), want);
}

// Handles whatever did not take the AIFF route. libsndfile's own verdict comes first; only a file
// it cannot open, or calls MPEG, is offered to the other decoders.
DecodeResult decode_general(const std::string& path, const Want& want) {
    if (auto e = open_error(path); !e.empty()) return e;
    // libsndfile probes by content; MPEG audio (which it may also recognise) goes to libmpg123.
    SF_INFO info{};
    SNDFILE* raw = sf_open(path.c_str(), SFM_READ, &info);
    if (!raw || (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        // Copied before the handle is closed and other decoders run, so that the final message
        // still carries libsndfile's reason.
        std::string why = sf_strerror(nullptr);
        if (raw) sf_close(raw);
        // Matroska is tested first because looks_like_mpeg accepts a file by extension alone:
        // Matroska content named .mp3 would otherwise go to the MPEG decoder.
        if (looks_like_matroska(path)) return decode_matroska(path, want.target_rate, want.shape);
        if (looks_like_mpeg(path, extension_of(path))) return decode_mpeg(path, want);
        if (starts_with(path, "OggS", 4)) {
            auto flac = decode_ogg_flac(path, want);
            // A lane, or an error from beyond probing such as "unknown sample rate", is the
            // answer. Only a "probe failed" text is replaced by libsndfile's reason below.
            if (std::holds_alternative<LaneBuffer>(flac) || std::get<std::string>(flac).rfind("probe failed", 0) != 0)
                return flac;
        }
        return "probe failed: " + why;
    }
    // From here the handle is closed on every return; until now it was closed by hand.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> sf(raw, sf_close);
    const int major = info.format & SF_FORMAT_TYPEMASK;
    // libsndfile opens many more containers than these; they are refused here. That includes AIFF
    // content whose name lacks an AIFF extension.
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64 && major != SF_FORMAT_FLAC &&
        major != SF_FORMAT_OGG)
        return std::string("probe failed: unsupported container format");
    if (info.samplerate <= 0) return std::string("unknown sample rate");
    if (info.channels <= 0) return std::string("unknown channel count");
    // Must precede the narrowing casts: 65,537 channels would become 1 in 16 bits and pass the
    // check.
    if (info.channels > std::numeric_limits<std::uint16_t>::max())
        return "unsupported channel count: " + std::to_string(info.channels);
    if (auto e = check_channel_count(static_cast<std::uint16_t>(info.channels))) return *e;
    if (auto e = check_sample_rate(static_cast<std::uint32_t>(info.samplerate))) return *e;
    const auto ch = static_cast<std::size_t>(info.channels);
    LaneSink sink(static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint16_t>(ch), want.target_rate);
    // Uncompressed data takes at least a byte per sample; compressed streams are bounded by a
    // generous ratio. A stream that really holds more simply grows the buffer.
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const bool pcm = major != SF_FORMAT_FLAC && major != SF_FORMAT_OGG && subtype != SF_FORMAT_IMA_ADPCM &&
                     subtype != SF_FORMAT_MS_ADPCM;
    // A 1,000-byte PCM WAV that declares 1,000,000 stereo frames asks for 2,000,000 samples, but
    // the second bound is 1,000; for a FLAC file of that size it is 16,000.
    if (info.frames > 0)
        sink.reserve(static_cast<std::uint64_t>(info.frames) * ch,
                     file_size_of(path) * (pcm ? 1 : kCompressedSamplesPerByte));
    std::vector<float> block(4096 * ch);
    for (;;) {
        // sf_readf_float counts frames, not samples, so the block holds 4096 * ch floats and the
        // result is multiplied by ch before it is appended.
        sf_count_t got = sf_readf_float(sf.get(), block.data(), 4096);
        if (got <= 0) break;
        if (!sink.append(block.data(), static_cast<std::size_t>(got) * ch)) return std::string(kTooLarge);
    }
    // The loop stops alike at the end of the data and at a read error; only this query tells them
    // apart, and an error discards the samples already read.
    int e = sf_error(sf.get());
    if (e != SF_ERR_NO_ERROR) return std::string("demux failed: ") + sf_strerror(sf.get());
    if (sink.empty()) return std::string("decoded zero samples");
    return finish(sink, static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint16_t>(ch), want);
}

}  // namespace

std::optional<std::string> check_channel_count(std::uint16_t channels) {
    if (channels == 1 || channels == 2) return std::nullopt;
    return "unsupported channel count: " + std::to_string(channels);
}

// Both limits are included: 8000 and 768000 pass, 7999 does not.
std::optional<std::string> check_sample_rate(std::uint32_t rate) {
    if (rate >= kMinLaneRate && rate <= kMaxLaneRate) return std::nullopt;
    return "unsupported sample rate: " + std::to_string(rate) + " Hz (a lane plays at " + std::to_string(kMinLaneRate) +
           " to " + std::to_string(kMaxLaneRate) + " Hz)";
}

bool takes_aiff_route(const std::string& path) {
    auto ext = extension_of(path);
    if (!ext) return false;
    std::string e = lower_ascii(*ext);
    return e == "aif" || e == "aiff" || e == "aifc";
}

DecodeResult decode_audio_file(const std::string& path) { return decode_audio_file(path, 0, nullptr); }

DecodeResult decode_audio_file(const std::string& path, std::uint32_t target_rate, SourceShape* shape) {
    const Want want{target_rate, shape};
    // At the door, for every route: the decoders below open the path themselves, and a FIFO
    // or a device would hold this thread (and the command's worker) for ever. Other open
    // failures are left to the route, which reports them in its own words.
    const auto opened = platform::open_regular_file(path);
    // An error of 0 marks the refusals answered here; one with any other value falls through to
    // the route.
    if (auto* no = std::get_if<platform::OpenRefusal>(&opened); no && no->error == 0) return "open failed: " + no->text;
    // Buffers that grow during a decode can throw; catching it here turns running out of memory
    // into error text for the caller. Other exceptions pass through.
    try {
        return takes_aiff_route(path) ? decode_aiff(path, want) : decode_general(path, want);
    } catch (const std::bad_alloc&) {
        return std::string("decode failed: out of memory");
    }
}

}  // namespace corvane_lib::player
