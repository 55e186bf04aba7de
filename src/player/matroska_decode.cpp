/*
 * Recognises a Matroska or WebM file by its first four bytes and decodes its first usable audio
 * track into one lane. decode_matroska opens the container, checks the track's parameters before
 * it allocates a decoder, then sends packets to the codec and drains the decoded frames after each
 * one, with a last drain once the file has ended. append_frame turns each frame into interleaved
 * floats in a LaneSink, whose finish() gives the result. Failures come back as text, and the
 * unique_ptr deleters release the FFmpeg objects on whichever return is taken.
 */
#include "player/matroska_decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "player/decode_budget.hpp"
#include "player/lane_sink.hpp"
#include "player/pcm_scale.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace corvane_lib::player {
namespace {

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// The FFmpeg free functions take the address of a pointer and null it; these deleters give them
// their own by-value parameter, so only that copy is nulled.
struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

/// Appends a decoded frame's samples, interleaved; false for a layout we do not read or a lane
/// beyond the memory budget.
bool append_frame(const AVFrame& f, int channels, LaneSink& out) {
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const int n = f.nb_samples;
    // Planar frames keep one plane per channel, packed frames interleave everything in plane 0.
    // For stereo, sample 3 of channel 1 is index 3 of plane 1 when planar, and index 3 * 2 + 1 = 7
    // of plane 0 when packed.
    auto at = [&](int i, int c) -> float {
        const int plane = planar ? c : 0;
        const int index = planar ? i : i * channels + c;
        // extended_data covers planar frames with more channels than the fixed-size data array has
        // room for.
        const std::uint8_t* d = f.extended_data[plane];
        switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_FLT:
                return reinterpret_cast<const float*>(d)[index];
            case AV_SAMPLE_FMT_DBL:
                return static_cast<float>(reinterpret_cast<const double*>(d)[index]);
            case AV_SAMPLE_FMT_S16:
                // The division runs in double and is narrowed last: -32768 gives -1.0 and 16384
                // gives 0.5.
                return static_cast<float>(reinterpret_cast<const std::int16_t*>(d)[index] / pcm_full_scale(16));
            case AV_SAMPLE_FMT_S32:
                return static_cast<float>(reinterpret_cast<const std::int32_t*>(d)[index] / pcm_full_scale(32));
            default:
                return 0.0f;
        }
    };
    // The format is settled before the first push, so an unsupported frame adds nothing to the
    // lane and the lambda's default case is not reached.
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
            break;
        default:
            return false;
    }
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
            if (!out.push(at(i, c))) return false;
    return true;
}

}  // namespace

// A file that cannot be opened or is shorter than four bytes fails the gcount test and gives
// false.
bool looks_like_matroska(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[4] = {};
    in.read(reinterpret_cast<char*>(head), 4);
    return in.gcount() == 4 && head[0] == 0x1a && head[1] == 0x45 && head[2] == 0xdf && head[3] == 0xa3;
}

DecodeResult decode_matroska(const std::string& path, std::uint32_t target_rate, SourceShape* shape) {
    // The log level is global to FFmpeg in this process, not tied to this one decode.
    av_log_set_level(AV_LOG_QUIET);
    const AVInputFormat* demuxer = av_find_input_format("matroska");
    if (!demuxer) return std::string("probe failed: no Matroska demuxer");
    AVFormatContext* raw = nullptr;
    // Naming the demuxer keeps FFmpeg from probing for another format. A failed open frees the
    // context itself, so ownership passes to the unique_ptr only after success.
    if (int e = avformat_open_input(&raw, path.c_str(), demuxer, nullptr); e < 0) return "probe failed: " + av_text(e);
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);

    const AVStream* track = nullptr;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* s = fmt->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE) {
            track = s;
            break;
        }
    }
    if (!track) return std::string("no decodable track");
    const AVCodecParameters& par = *track->codecpar;
    if (par.sample_rate <= 0) return std::string("unknown sample rate");
    if (par.ch_layout.nb_channels <= 0) return std::string("unknown channel count");
    // Checked before the narrowing cast, where 65537 channels would wrap to 1.
    if (par.ch_layout.nb_channels > 0xffff)
        return "unsupported channel count: " + std::to_string(par.ch_layout.nb_channels);
    const auto channels = static_cast<std::uint16_t>(par.ch_layout.nb_channels);
    if (auto e = check_channel_count(channels)) return *e;
    if (auto e = check_sample_rate(static_cast<std::uint32_t>(par.sample_rate))) return *e;
    if (par.codec_id != AV_CODEC_ID_OPUS && par.codec_id != AV_CODEC_ID_VORBIS && par.codec_id != AV_CODEC_ID_FLAC)
        return "codec init failed: " + std::string(avcodec_get_name(par.codec_id)) + " is not Opus, Vorbis or FLAC";
    const AVCodec* codec = avcodec_find_decoder(par.codec_id);
    if (!codec) return "codec init failed: no decoder for " + std::string(avcodec_get_name(par.codec_id));
    std::unique_ptr<AVCodecContext, CodecCloser> ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::string("codec init failed: out of memory");
    if (int e = avcodec_parameters_to_context(ctx.get(), &par); e < 0) return "codec init failed: " + av_text(e);
    // Packet timestamps and durations are in the track's time base, which the decoder needs when
    // it trims padding by time.
    ctx->pkt_timebase = track->time_base;
    if (int e = avcodec_open2(ctx.get(), codec, nullptr); e < 0) return "codec init failed: " + av_text(e);

    const auto rate = static_cast<std::uint32_t>(par.sample_rate);
    LaneSink sink(rate, channels, target_rate);
    // The container's duration is only a hint (and a float from the file: range-checked).
    const double secs = fmt->duration > 0 ? static_cast<double>(fmt->duration) / AV_TIME_BASE : 0.0;
    // A claimed 2.5 s at 48000 Hz gives 120000 frames, or 240000 samples in stereo. The bounds
    // keep NaN, infinity and huge values away from the integer cast, where they would be
    // undefined; without a usable duration nothing is reserved.
    const double frames = secs * par.sample_rate;
    if (std::isfinite(frames) && frames > 0 && frames < 1e15)
        sink.reserve(static_cast<std::uint64_t>(frames) * channels, file_size_of(path) * kLossySamplesPerByte);

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) return std::string("codec init failed: out of memory");
    bool layout_ok = true;
    // Empties the decoder after a send, since one packet may yield no frame or several. False
    // means only that the next frame would exceed the memory budget.
    auto drain = [&]() -> bool {
        for (;;) {
            int r = avcodec_receive_frame(ctx.get(), frame.get());
            if (r < 0) return true;  // needs more input, or the end: nothing more now
            // A frame whose channel count differs from the track's is skipped, because
            // interleaving and the final frame count both rely on one fixed count.
            if (frame->ch_layout.nb_channels == channels && frame->nb_samples > 0) {
                if (!fits_in_memory(sink.source_samples() + static_cast<std::uint64_t>(frame->nb_samples) * channels))
                    return false;
                // append_frame stands on the left of && so that it still runs after an earlier
                // frame has cleared layout_ok.
                layout_ok = append_frame(*frame, channels, sink) && layout_ok;
            }
            av_frame_unref(frame.get());
        }
    };
    for (;;) {
        int r = av_read_frame(fmt.get(), packet.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) return "demux failed: " + av_text(r);
        if (packet->stream_index == track->index) {
            // A packet that fails to decode is dropped; reading goes on.
            avcodec_send_packet(ctx.get(), packet.get());
            if (!drain()) return std::string(kTooLarge);
        }
        // Packets of other streams are released here too, as av_read_frame hands over a new
        // reference each time.
        av_packet_unref(packet.get());
    }
    // A null packet switches the decoder to draining, which releases the frames it still holds
    // back; without it the end of the track could be lost.
    avcodec_send_packet(ctx.get(), nullptr);
    if (!drain()) return std::string(kTooLarge);
    if (!layout_ok && sink.empty()) return std::string("codec init failed: unsupported sample layout");
    if (sink.empty()) return std::string("decoded zero samples");
    // Written only on success. Interleaved samples divided by channels give the length in frames
    // at the source rate, not at target_rate.
    if (shape) *shape = SourceShape{rate, sink.source_samples() / channels};
    return sink.finish();
}

}  // namespace corvane_lib::player
