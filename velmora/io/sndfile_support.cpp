/*
 * Wraps libsndfile for the readers and writers: it translates format codes to and from names,
 * turns the library's errors into text or exceptions, and opens files with their headers checked.
 * A reader starts with open_for_reading, which hands back an owning handle and a filled SF_INFO;
 * that SF_INFO then feeds the name lookups and held_frames, which judges whether the claimed
 * length is believable. Failed opens leave their reason in libsndfile's global error state, so the
 * text must be taken before another open replaces it.
 */
#include "velmora/io/sndfile_support.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/staged_sound_file.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace velmora::sndfile {

namespace {

// Searched by code and by name, so both must stay unique. The array size must match the entries: a
// surplus slot would hold a null name, which container_from_name would compare with a string.
constexpr std::array<std::pair<int, const char*>, 26> kContainers{{
    {SF_FORMAT_WAV, "WAV"},     {SF_FORMAT_AIFF, "AIFF"},   {SF_FORMAT_AU, "AU"},     {SF_FORMAT_RAW, "RAW"},
    {SF_FORMAT_PAF, "PAF"},     {SF_FORMAT_SVX, "SVX"},     {SF_FORMAT_NIST, "NIST"}, {SF_FORMAT_VOC, "VOC"},
    {SF_FORMAT_IRCAM, "IRCAM"}, {SF_FORMAT_W64, "W64"},     {SF_FORMAT_MAT4, "MAT4"}, {SF_FORMAT_MAT5, "MAT5"},
    {SF_FORMAT_PVF, "PVF"},     {SF_FORMAT_XI, "XI"},       {SF_FORMAT_HTK, "HTK"},   {SF_FORMAT_SDS, "SDS"},
    {SF_FORMAT_AVR, "AVR"},     {SF_FORMAT_WAVEX, "WAVEX"}, {SF_FORMAT_SD2, "SD2"},   {SF_FORMAT_FLAC, "FLAC"},
    {SF_FORMAT_CAF, "CAF"},     {SF_FORMAT_WVE, "WVE"},     {SF_FORMAT_OGG, "OGG"},   {SF_FORMAT_MPC2K, "MPC2K"},
    {SF_FORMAT_RF64, "RF64"},   {SF_FORMAT_MPEG, "MP3"},
}};

constexpr std::array<std::pair<int, const char*>, 33> kSubtypes{{
    {SF_FORMAT_PCM_S8, "PCM_S8"},
    {SF_FORMAT_PCM_16, "PCM_16"},
    {SF_FORMAT_PCM_24, "PCM_24"},
    {SF_FORMAT_PCM_32, "PCM_32"},
    {SF_FORMAT_PCM_U8, "PCM_U8"},
    {SF_FORMAT_FLOAT, "FLOAT"},
    {SF_FORMAT_DOUBLE, "DOUBLE"},
    {SF_FORMAT_ULAW, "ULAW"},
    {SF_FORMAT_ALAW, "ALAW"},
    {SF_FORMAT_IMA_ADPCM, "IMA_ADPCM"},
    {SF_FORMAT_MS_ADPCM, "MS_ADPCM"},
    {SF_FORMAT_GSM610, "GSM610"},
    {SF_FORMAT_VOX_ADPCM, "VOX_ADPCM"},
    {SF_FORMAT_NMS_ADPCM_16, "NMS_ADPCM_16"},
    {SF_FORMAT_NMS_ADPCM_24, "NMS_ADPCM_24"},
    {SF_FORMAT_NMS_ADPCM_32, "NMS_ADPCM_32"},
    {SF_FORMAT_G721_32, "G721_32"},
    {SF_FORMAT_G723_24, "G723_24"},
    {SF_FORMAT_G723_40, "G723_40"},
    {SF_FORMAT_DWVW_12, "DWVW_12"},
    {SF_FORMAT_DWVW_16, "DWVW_16"},
    {SF_FORMAT_DWVW_24, "DWVW_24"},
    {SF_FORMAT_DWVW_N, "DWVW_N"},
    {SF_FORMAT_DPCM_8, "DPCM_8"},
    {SF_FORMAT_DPCM_16, "DPCM_16"},
    {SF_FORMAT_VORBIS, "VORBIS"},
    {SF_FORMAT_OPUS, "OPUS"},
    {SF_FORMAT_ALAC_16, "ALAC_16"},
    {SF_FORMAT_ALAC_20, "ALAC_20"},
    {SF_FORMAT_ALAC_24, "ALAC_24"},
    {SF_FORMAT_ALAC_32, "ALAC_32"},
    {SF_FORMAT_MPEG_LAYER_I, "MPEG_LAYER_I"},
    {SF_FORMAT_MPEG_LAYER_III, "MPEG_LAYER_III"},
}};

}  // namespace

// The mask drops the encoding and byte-order bits, so SF_FORMAT_WAV | SF_FORMAT_PCM_16 gives
// "WAV". An unlisted container gives an empty string.
std::string container_name(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    for (const auto& [code, name] : kContainers)
        if (code == major) return name;
    return "";
}

std::string subtype_name(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    // Not in kSubtypes, so without this test the code would end as an empty name.
    if (sub == SF_FORMAT_MPEG_LAYER_II) return "MPEG_LAYER_II";
    for (const auto& [code, name] : kSubtypes)
        if (code == sub) return name;
    return "";
}

// The match is exact and case-sensitive: "WAV" is found, "wav" is not. The result is the container
// bits alone, with no encoding.
std::optional<int> container_from_name(const std::string& name) {
    for (const auto& [code, cname] : kContainers)
        if (name == cname) return code;
    return std::nullopt;
}

std::string open_error_text(const std::filesystem::path& path) {
    return "Error opening " + numfmt::literal(path.string()) + ": " + sf_strerror(nullptr);
}

// Call it straight after the failed open, since code and text both come from the global error
// state. System errors become OSError, the rest SndfileError.
void throw_write_open_failure(const std::filesystem::path& path) {
    const int code = sf_error(nullptr);
    std::string text = open_error_text(path);
    if (code == SF_ERR_SYSTEM) throw OSError(text);
    throw SndfileError(text);
}

// Needs a handle that is still open, so callers take the text before resetting theirs.
std::string error_text(SNDFILE* f) { return sf_strerror(f); }

Handle open_for_reading(const std::filesystem::path& path, SF_INFO& info) {
    refuse_irregular_file(path);
    // libsndfile expects a cleared format field when opening for reading, and callers pass an
    // uninitialised struct.
    info = SF_INFO{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw DecodeError(ErrorCode::Unreadable, "could not read audio: " + open_error_text(path));
    // Owned before the header checks, so that a throw below closes the file.
    Handle h(f);
    if (info.samplerate < 1 || info.samplerate > MAX_SAMPLE_RATE)
        throw DecodeError(ErrorCode::Unreadable, "could not read audio: sample rate " +
                                                     std::to_string(info.samplerate) + " Hz is outside 1 to " +
                                                     std::to_string(MAX_SAMPLE_RATE) +
                                                     " Hz (no audio is recorded above 768 kHz)");
    // Callers size sample buffers by this count.
    if (info.channels < 1)
        throw DecodeError(ErrorCode::Unreadable,
                          "could not read audio: " + std::to_string(info.channels) + " channels in the header");
    return h;
}

// None means the header's length can't be relied on; probe_audio_header then counts frames by
// decoding.
std::optional<std::int64_t> held_frames(const SF_INFO& info, const std::filesystem::path& path) {
    if (info.frames < 0 || info.frames == SF_COUNT_MAX) return std::nullopt;
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto frames = static_cast<long double>(info.frames);
    // FLAC names its samples' width as PCM ones do, but compresses them.
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int sample_bytes = major == SF_FORMAT_FLAC ? 0 : bytes_per_sample(info.format);
    // A generous ceiling, as the file size includes headers. With 2-byte samples and 2 channels,
    // 1000 bytes allow 250 frames, so a claim of 251 gives none. Floating point keeps the products
    // from wrapping.
    long double most;
    if (sample_bytes > 0)
        most = static_cast<long double>(bytes) / (static_cast<long double>(sample_bytes) * std::max(info.channels, 1));
    else if (major == SF_FORMAT_MPEG)
        most = static_cast<long double>(bytes) * 24.0L;
    else
        most = static_cast<long double>(bytes) * 8192.0L;
    if (frames > most) return std::nullopt;
    return static_cast<std::int64_t>(info.frames);
}

// Failures to open or seek give false instead of an exception.
bool decodes_frame_at(const std::filesystem::path& path, std::int64_t frame) {
    SF_INFO info{};
    Handle h(sf_open(path.c_str(), SFM_READ, &info));
    if (!h || info.channels < 1 || frame < 0) return false;
    if (sf_seek(h.get(), static_cast<sf_count_t>(frame), SEEK_SET) != frame) return false;
    std::vector<float> one(static_cast<std::size_t>(info.channels));
    // A successful seek doesn't prove that data is there, so one frame is really decoded.
    return sf_readf_float(h.get(), one.data(), 1) == 1;
}

}  // namespace velmora::sndfile
