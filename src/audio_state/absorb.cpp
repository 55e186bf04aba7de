#include "audio_state/absorb.hpp"

#include "audio_state/base64.hpp"
#include "shell/args.hpp"

#include <bit>
#include <cstring>
#include <new>

namespace corvane_lib::audio_state {
namespace {

using corvane_shell::Json;

// A member written as a non-negative integer that fits in 64 bits (not 44100.0, not 4.41e4).
std::optional<std::uint64_t> integer_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return corvane_shell::as_u64(*it);
}

struct Audio {
    std::shared_ptr<const std::vector<float>> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

std::optional<Audio> usable_audio(const Json& data) {
    auto b64 = data.find("audio_b64");
    if (b64 == data.end() || !b64->is_string()) return std::nullopt;
    auto rate = integer_member(data, "sample_rate");
    if (!rate) return std::nullopt;
    auto channels = integer_member(data, "channels");
    if (!channels) return std::nullopt;
    if (!integer_member(data, "frames")) return std::nullopt;
    const auto& text = b64->get_ref<const std::string&>();
    auto size = base64_decoded_size(text);
    if (!size || *size % 4 != 0) return std::nullopt;
    Audio audio;
    audio.sample_rate = static_cast<std::uint32_t>(*rate);
    audio.channels = static_cast<std::uint16_t>(*channels);
    // A rate or channel count that wraps to 0 cannot describe audio.
    if (audio.sample_rate == 0 || audio.channels == 0) return std::nullopt;
    std::vector<float> samples;
    try {
        samples.resize(*size / 4);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // Decode straight into the float array: no second copy of the master.
    base64_decode_into(text, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(samples.data()), *size));
    if constexpr (std::endian::native == std::endian::big) {
        for (auto& s : samples) {
            std::uint32_t bits;
            std::memcpy(&bits, &s, 4);
            bits = __builtin_bswap32(bits);
            std::memcpy(&s, &bits, 4);
        }
    }
    audio.samples = std::make_shared<const std::vector<float>>(std::move(samples));
    return audio;
}

// Whether `path`, canonicalised, lies inside `folder`, canonicalised: every component of the
// folder equals the leading components of the path (so "/a/bc" is not inside "/a/b").
bool inside_folder(const std::string& path, const std::filesystem::path& folder) {
    std::error_code ec;
    auto p = std::filesystem::canonical(path, ec);
    if (ec) return false;
    auto f = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

}  // namespace

Json absorb_result_audio_into(AudioBufferState& store, AudioState& record, const std::filesystem::path* artifact_dir,
                              Json data) {
    if (!data.is_object()) return data;

    auto audio = usable_audio(data);
    std::string display_name = "master";
    if (auto f = data.find("file"); f != data.end() && f->is_string()) display_name = f->get<std::string>();

    std::uint32_t sample_rate;
    std::uint16_t channels;
    if (audio) {
        sample_rate = audio->sample_rate;
        channels = audio->channels;
        store.set(LaneBuffer{audio->samples, sample_rate, channels});
        record.begin_render(RenderSourceBuffer{audio->samples}, display_name, sample_rate, channels);
    } else {
        auto rate = integer_member(data, "sample_rate");
        auto ch = integer_member(data, "channels");
        sample_rate = rate ? static_cast<std::uint32_t>(*rate) : 44100;
        channels = ch ? static_cast<std::uint16_t>(*ch) : 2;
    }

    if (auto out = data.find("output_path"); out != data.end() && out->is_string()) {
        std::string output_path = out->get<std::string>();
        record.begin_render(RenderSourceDisk{output_path}, display_name, sample_rate, channels);
        if (artifact_dir && inside_folder(output_path, *artifact_dir)) record.set_artifact_path(output_path);
    }

    data.erase("audio_b64");
    return data;
}

Json absorb_result_audio(const corvane_shell::App& app, Json data) {
    auto app_data = app.path().app_data_dir();
    std::optional<std::filesystem::path> artifacts;
    if (auto* dir = corvane_shell::folder(app_data)) artifacts = *dir / "artifacts";
    return absorb_result_audio_into(app.state<AudioBufferState>(), app.state<AudioState>(),
                                    artifacts ? &*artifacts : nullptr, std::move(data));
}

}  // namespace corvane_lib::audio_state
