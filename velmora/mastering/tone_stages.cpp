// The tone and dynamics stages of the full-buffer chain, from the corrections to the Finish.
// Each stage reads its keys of `proposed`, runs its processor over the track, and records its
// processing-log entry with the exact step text the user interface recognises. The causal
// filters join a production line over chunks of the track (StageQueue) instead of each passing
// over the whole track before the next starts.

#include "velmora/mastering/tone_stages.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/processors/biquad_cascade.hpp"
#include "velmora/processors/compressor.hpp"
#include "velmora/processors/dc.hpp"
#include "velmora/processors/deesser.hpp"
#include "velmora/processors/defaults.hpp"
#include "velmora/processors/eq.hpp"
#include "velmora/processors/finish.hpp"
#include "velmora/processors/haas.hpp"
#include "velmora/processors/pultec.hpp"
#include "velmora/processors/saturation.hpp"
#include "velmora/processors/settings.hpp"
#include "velmora/processors/stereo.hpp"
#include "velmora/processors/transient.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::mastering {

namespace proc = velmora::processors;
using numfmt::plain;
using proc::ChainContext;
using proc::number_or;
using proc::stage_object;
using proc::value_or;

namespace {

// Python's str.capitalize on ASCII: first letter upper, the rest lower.
std::string capitalised(std::string s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        s[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return s;
}

// A share printed as a truncated percent; outside input, so checked before the conversion.
std::string truncated_percent_of(double share, const char* key) {
    if (!std::isfinite(share) || std::abs(share) > 1e15) throw ValueError(std::string(key) + " must be finite");
    return std::to_string(numfmt::truncated_percent(share)) + "%";
}

// "{freq}" and "{gain_db}" of a shelf or bell object as received (both required).
struct GainAt {
    double freq, gain_db;
    std::string freq_text, gain_text;
};
GainAt gain_at(const Json& settings) {
    GainAt g{proc::setting_number(settings, "freq"), proc::setting_number(settings, "gain_db"), "", ""};
    g.freq_text = plain(settings["freq"]);
    g.gain_text = plain(settings["gain_db"]);
    return g;
}

// ---- the production line ------------------------------------------------------------------

// Causal stages that work in place a chunk at a time, carrying their state from chunk to chunk.
// Queued one after another, they run as one production line over the track (run_chunk_line):
// while one stage works on a chunk, the next works on the chunk before it, each on a worker of
// its own, and a chunk passes through every stage while it is still in the cache. A stage that
// needs the whole track runs the queue first. The progress reports, log entries and diagnostic
// lines of the stages wait while stages are queued and are told in their order once the queue
// has run; when a queued stage fails, those that came before it are told, as they would have
// been, and the others dropped.
class StageQueue {
public:
    // Consecutive chunks of the track in order: `frames` interleaved frames at `data`.
    using Stage = std::function<void(double* data, FrameCount frames)>;

    StageQueue(AudioBuffer& audio, ChainContext& ctx) : audio_(audio), ctx_(ctx) {}

    void add(Stage stage) { stages_.push_back(std::move(stage)); }
    // A cascade of sections, each channel through it from zero state.
    void add_cascade(dsp::Sos sos) {
        auto cascade = std::make_shared<proc::BiquadCascade>(std::move(sos), audio_.channels());
        add([cascade](double* data, FrameCount frames) { cascade->process(data, frames); });
    }

    void report(const std::string& stage, std::optional<double> fraction = std::nullopt,
                std::optional<std::string> detail = std::nullopt) {
        note([this, stage, fraction, detail] { ctx_.report(stage, fraction, detail); });
    }
    void log(const std::string& step, bool applied) {
        note([this, step, applied] { ctx_.log(step, applied); });
    }
    void log(const std::string& step, bool applied, const Json& reason) {
        note([this, step, applied, reason] { ctx_.log(step, applied, reason); });
    }
    void diagnose(const std::string& text) {
        note([text] { ChainContext::diagnose(text); });
    }

    // Runs the queued stages over the track, then tells what waited.
    void run() {
        if (stages_.empty()) return;
        const std::vector<Stage> stages = std::move(stages_);
        stages_.clear();
        const FrameCount n = audio_.frames();
        const ChannelCount channels = audio_.channels();
        // At least one chunk, so every stage runs (and may refuse) even on an empty track.
        const std::size_t chunks = std::max<std::size_t>(1, (n + kChunkFrames - 1) / kChunkFrames);
        std::atomic<std::size_t> failed{stages.size()};  // the first failing stage in line order
        std::vector<std::function<void(std::size_t)>> line;
        for (std::size_t s = 0; s < stages.size(); ++s)
            line.emplace_back([&, s](std::size_t k) {
                const FrameCount first = std::min(n, k * kChunkFrames);
                try {
                    stages[s](audio_.data() + first * channels, std::min(n, first + kChunkFrames) - first);
                } catch (...) {
                    for (std::size_t f = failed.load(); s < f && !failed.compare_exchange_weak(f, s);) {}
                    throw;
                }
            });
        try {
            run_chunk_line(chunks, line);
        } catch (...) {
            tell(failed.load());
            throw;
        }
        tell(stages.size());
    }

private:
    // Frames per chunk: a megabyte of stereo, which stays in the cache from stage to stage.
    static constexpr FrameCount kChunkFrames = 65536;

    struct Note {
        std::size_t queued_before;  // stages queued when it was noted
        std::function<void()> tell;
    };

    void note(std::function<void()> what) {
        if (stages_.empty())
            what();
        else
            notes_.push_back({stages_.size(), std::move(what)});
    }

    // Tells the notes made before stage `last` was queued (all of them for the queue's size),
    // drops the rest.
    void tell(std::size_t last) {
        std::vector<Note> notes = std::move(notes_);
        notes_.clear();
        for (const Note& n : notes)
            if (n.queued_before <= last) n.tell();
    }

    AudioBuffer& audio_;
    ChainContext& ctx_;
    std::vector<Stage> stages_;
    std::vector<Note> notes_;
};

// ---- stages 3 to 6: corrections ---------------------------------------------------------

void corrections(AudioBuffer& audio, StageQueue& q, const ChainContext& ctx) {
    const Json& p = ctx.proposed;
    const bool dc = truthy(value_or(p, "dc_offset_removal", nullptr));
    const Json highpass = value_or(p, "highpass_freq", nullptr);
    const bool run_highpass = truthy(highpass) && ctx.vinyl;
    const std::string mono_bass_text = "Mono bass (" + plain(value_or(p, "mono_bass_hz", 120)) + "Hz)";

    std::string detail;
    if (dc) detail = "DC offset removal";
    if (run_highpass) detail += (detail.empty() ? "" : ", ") + ("High-pass " + plain(highpass) + "Hz");
    detail += (detail.empty() ? "" : ", ") + mono_bass_text;
    q.report("corrections", std::nullopt, detail);

    if (dc) {
        // The means are taken over the whole input; subtracting them is a stage of the line.
        q.run();
        const std::vector<double> means = proc::channel_means(audio);
        if (!means.empty()) {
            const ChannelCount channels = audio.channels();
            q.add([means, channels](double* data, FrameCount frames) {
                for (ChannelCount c = 0; c < channels; ++c)
                    for (FrameCount f = 0; f < frames; ++f) data[f * channels + c] -= means[c];
            });
        }
        q.log("DC offset removal", true);
    }
    if (run_highpass) {
        q.run();
        audio = proc::highpass_filter(audio, ctx.rate, proc::setting_number(p, "highpass_freq"), 4);
        q.log("High-pass " + plain(highpass) + "Hz", true);
    }
    // Mono input has no side to fold; the stage has no off switch otherwise.
    if (audio.channels() >= 2) {
        auto splitter = std::make_shared<proc::MonoBassSplitter>();
        splitter->prepare(audio.channels(), ctx.rate, number_or(p, "mono_bass_hz", 120.0));
        q.add([splitter](double* data, FrameCount frames) { splitter->process(data, frames); });
        q.log(mono_bass_text, true);
    }
}

// ---- stage 7: Haas ------------------------------------------------------------------------

void haas(AudioBuffer& audio, StageQueue& q, const ChainContext& ctx) {
    const auto it = ctx.proposed.find("haas");
    if (it == ctx.proposed.end()) return;
    // Null and false stand for the defaults with the stage on.
    if (truthy(*it) && !it->is_object()) throw TypeError("haas must be an object, got " + numfmt::literal(*it));
    const Json settings = it->is_object() ? *it : Json::object();
    if (truthy(value_or(settings, "bypass", false))) {
        q.diagnose("Haas SKIPPED (bypassed)");
        q.log("Haas", false, "Configured but bypassed");
        return;
    }
    if (audio.channels() != 2) {
        q.diagnose("Haas SKIPPED (not stereo)");
        q.log("Haas", false, "Stereo input required");
        return;
    }
    q.run();
    proc::apply_haas_inplace(audio, ctx.rate, settings);
    const Json merged = proc::overlay(proc::haas_defaults(), settings);
    const std::string what =
        plain(merged["mode"]) + " " + numfmt::fixed(proc::setting_number(merged, "delay_ms"), 1) + "ms";
    q.diagnose("Haas ENABLED (" + what + ")");
    q.log("Haas " + what, true);
}

// ---- stage 8: low end -------------------------------------------------------------------

// A stage that refuses a chunk holding a sample that is not finite, as the Pultec refuses its input.
StageQueue::Stage refuse_non_finite(ChannelCount channels) {
    return [channels](double* data, FrameCount frames) {
        for (std::size_t i = 0; i < frames * channels; ++i)
            if (!std::isfinite(data[i])) throw ValueError("audio contains non-finite values");
    };
}

void low_end(AudioBuffer& audio, StageQueue& q, const ChainContext& ctx) {
    const Json pultec = value_or(ctx.proposed, "pultec", nullptr);
    if (pultec.is_object() && truthy(value_or(pultec, "enabled", nullptr))) {
        // An enabled Pultec replaces the sub shelf, bypassed or not.
        const Json merged = proc::overlay(proc::pultec_defaults(), pultec);
        const bool bypassed = truthy(merged["bypass"]);
        q.diagnose("Pultec ENABLED (bypass=" + plain(merged["bypass"]) + ")");
        if (!bypassed) {
            // The Pultec checks its input before its settings.
            const auto check = refuse_non_finite(audio.channels());
            dsp::Sos sos;
            try {
                sos = proc::pultec_sections(ctx.rate, merged);
            } catch (...) {
                q.add(check);
                throw;
            }
            auto cascade = std::make_shared<proc::BiquadCascade>(std::move(sos), audio.channels());
            q.add([check, cascade](double* data, FrameCount frames) {
                check(data, frames);
                cascade->process(data, frames);
            });
        }
        q.log("Pultec LF", !bypassed, bypassed ? Json("Pultec bypassed") : Json(nullptr));
        return;
    }
    if (const auto shelf = stage_object(ctx.proposed, "sub_shelf")) {
        const GainAt g = gain_at(*shelf);
        q.add_cascade({proc::low_shelf_design(ctx.rate, g.freq, g.gain_db)});
        q.log("Sub shelf +" + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
}

// ---- stage 9: kick transients -----------------------------------------------------------

void transients(AudioBuffer& audio, StageQueue& q, const ChainContext& ctx) {
    const auto t = stage_object(ctx.proposed, "transient_shape");
    if (!t) return;
    const double cut_hz = number_or(*t, "cut_hz", 150.0), boost_db = number_or(*t, "boost_db", 4.0),
                 fast_ms = number_or(*t, "fast_ms", 3.0), slow_ms = number_or(*t, "slow_ms", 80.0);
    if (boost_db != 0.0 && audio.channels() > 0) {
        // Each channel's low band is filtered forwards as a stage of the line (it only reads);
        // its backward pass and the gains need the whole track.
        auto shaper = std::make_shared<proc::KickTransients>(audio.frames(), audio.channels(), ctx.rate, cut_hz);
        for (ChannelCount c = 0; c < audio.channels(); ++c)
            q.add([shaper, c](double* data, FrameCount frames) { shaper->feed(c, data, frames); });
        q.run();
        shaper->apply(audio, ctx.rate, boost_db, fast_ms, slow_ms);
    }
    q.log("Kick transient shape (+" + plain(value_or(*t, "boost_db", 4.0)) + "dB <" +
              plain(value_or(*t, "cut_hz", 150.0)) + "Hz)",
          true);
}

// ---- stages 10 to 15: equalisers --------------------------------------------------------

void equalisers(AudioBuffer& audio, StageQueue& q, const ChainContext& ctx) {
    const Json& p = ctx.proposed;
    q.report("eq", 0.0);
    const Json eq = value_or(p, "eq", Json::array());
    if (!eq.is_array()) throw TypeError("eq must be a list, got " + numfmt::literal(eq));
    for (std::size_t i = 0; i < eq.size(); ++i) {
        const Json& entry = eq[i];
        if (!entry.is_object()) throw TypeError("eq entries must be objects, got " + numfmt::literal(entry));
        const GainAt g = gain_at(entry);
        q.add_cascade({proc::parametric_cut_design(ctx.rate, g.freq, g.gain_db, number_or(entry, "q", 1.4))});
        const std::string step = "Parametric cut " + g.gain_text + "dB @ " + g.freq_text + "Hz";
        q.log(step, true);
        q.report("eq", static_cast<double>(i + 1) / static_cast<double>(eq.size()), step);
    }
    if (const auto bell = stage_object(p, "mid_body_bell")) {
        const GainAt g = gain_at(*bell);
        q.add_cascade({proc::parametric_cut_design(ctx.rate, g.freq, g.gain_db, number_or(*bell, "q", 0.7))});
        q.log("Mid body bell +" + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
    if (const auto shelf = stage_object(p, "high_shelf")) {
        const GainAt g = gain_at(*shelf);
        q.add_cascade({proc::high_shelf_design(ctx.rate, g.freq, g.gain_db)});
        q.log("High shelf +" + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
    if (const auto bell = stage_object(p, "presence_bell")) {
        const GainAt g = gain_at(*bell);
        q.add_cascade({proc::parametric_cut_design(ctx.rate, g.freq, g.gain_db, number_or(*bell, "q", 1.0))});
        q.log("Presence bell +" + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
    if (const auto d = stage_object(p, "hat_deesser")) {
        const double freq = number_or(*d, "freq", 9500.0), q_factor = number_or(*d, "q", 3.0),
                     threshold_db = number_or(*d, "threshold_db", -20.0),
                     max_reduction_db = number_or(*d, "max_reduction_db", 1.5),
                     attack_ms = number_or(*d, "attack_ms", 2.0), release_ms = number_or(*d, "release_ms", 80.0);
        if (!proc::de_ess_changes_nothing(audio, max_reduction_db)) {
            // The detector and each channel's split band read the track as stages of the line;
            // the gains need all of it.
            auto deesser = std::make_shared<proc::DeEsser>(audio.frames(), audio.channels(), ctx.rate, freq, q_factor,
                                                           threshold_db, max_reduction_db, attack_ms, release_ms);
            q.add([deesser](double* data, FrameCount frames) { deesser->detect(data, frames); });
            for (ChannelCount c = 0; c < audio.channels(); ++c)
                q.add([deesser, c](double* data, FrameCount frames) { deesser->feed(c, data, frames); });
            q.run();
            deesser->apply(audio);
        }
        q.log("Hat de-esser (" + plain(value_or(*d, "freq", 9500.0)) + "Hz, max " +
                  plain(value_or(*d, "max_reduction_db", 1.5)) + "dB)",
              true);
    }
    if (const auto shelf = stage_object(p, "hat_shelf_cut")) {
        const GainAt g = gain_at(*shelf);
        q.add_cascade({proc::high_shelf_design(ctx.rate, g.freq, g.gain_db)});
        q.log("Hat shelf " + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
}

// ---- stages 16 and 17: saturation -------------------------------------------------------

void saturation(AudioBuffer& audio, StageQueue& q, const ChainContext& ctx) {
    const Json& p = ctx.proposed;
    const double drive = number_or(p, "saturation_drive", 0.15);
    const Json type = value_or(p, "saturation_type", "tape");
    if (!type.is_string()) throw TypeError("saturation_type must be a string, got " + numfmt::literal(type));
    const std::string text =
        capitalised(type.get<std::string>()) + " saturation " + truncated_percent_of(drive, "saturation_drive");
    q.report("saturation", std::nullopt, text);
    if (drive > 0.0) {
        q.run();
        audio = proc::detail::saturate_level_matched(std::move(audio), drive, type.get<std::string>(),
                                                     static_cast<double>(ctx.rate));
        // The offset the asymmetric curves leave goes through the DC blocker, a stage of the line.
        auto blocker = std::make_shared<proc::DcBlocker>();
        blocker->prepare(audio.channels(), ctx.rate, 5.0);
        q.add([blocker](double* data, FrameCount frames) { blocker->process(data, frames); });
        q.log(text, true);
    }
    if (truthy(value_or(p, "parallel_mid_blend", nullptr))) {
        q.run();
        proc::parallel_mid_saturate_inplace(audio, static_cast<double>(ctx.rate), drive, 0.3, "tube");
        q.log("Parallel mid-range blend", true);
    }
}

// ---- stage 18: compression ----------------------------------------------------------------

struct Compression {
    proc::CompressorSettings settings;
    std::string text;
};

// The compressor's settings and step text; nothing (reported and logged so) when not proposed.
std::optional<Compression> compression_settings(StageQueue& q, const ChainContext& ctx) {
    const Json c = value_or(ctx.proposed, "compression", Json::object());
    Compression r;
    proc::CompressorSettings& s = r.settings;
    if (c.is_object() && !c.empty()) {
        r.text = "FET compression " + plain(value_or(c, "ratio", 2.0)) + ":1 @ " +
                 plain(value_or(c, "threshold_db", -18.0)) + "dB";
        s.threshold_db = number_or(c, "threshold_db", -18.0);
        s.ratio = number_or(c, "ratio", 2.0);
        s.attack_ms = number_or(c, "attack_ms", 1.0);
        s.release_ms = number_or(c, "release_ms", 100.0);
        s.knee_db = number_or(c, "knee_db", 6.0);
        s.sc_hpf_hz = 80.0;
        s.pd_factor = number_or(c, "pd_factor", 1.5);
        if (c.contains("makeup_db") && !c["makeup_db"].is_null()) s.makeup_db = proc::setting_number(c, "makeup_db");
    } else if (c.is_boolean() && c.get<bool>()) {
        // The fixed gentle setting a bare `true` stands for.
        r.text = "FET compression 1.5:1 @ -14dB";
        s.threshold_db = -14.0;
        s.ratio = 1.5;
    } else {
        q.report("compression", std::nullopt, "Compression skipped (not proposed)");
        q.log("Compression", false, "Not proposed");
        return std::nullopt;
    }
    q.report("compression", std::nullopt, r.text);
    return r;
}

// ---- stages 18 and 19: compression and density push ----------------------------------------

// The linked compressor as a stage of the line: the chunks in order give the samples of one
// pass over the whole track.
StageQueue::Stage compressor_stage(const proc::CompressorSettings& settings, double rate, ChannelCount channels) {
    auto state = std::make_shared<proc::detail::CompressorState>();
    auto first = std::make_shared<bool>(true);
    return [settings, rate, channels, state, first](double* data, FrameCount frames) {
        proc::detail::compress_block(data, frames, channels, rate, settings, *state, *first);
        *first = false;
    };
}

// The compressor and the density push's wet branch (one stage per channel) join the line behind
// the stages before them, so the serial loops of the compressors overlap each other and what
// comes before; the push's clipper and ceiling then work on the whole track.
void compression_and_density_push(AudioBuffer& audio, StageQueue& q, ChainContext& ctx) {
    const std::optional<Compression> comp = compression_settings(q, ctx);
    const auto d = stage_object(ctx.proposed, "density_push");
    const double rate = static_cast<double>(ctx.rate);
    const ChannelCount channels = audio.channels();
    if (!d || !truthy(value_or(*d, "enabled", nullptr))) {
        if (comp) {
            q.add(compressor_stage(comp->settings, rate, channels));
            q.log(comp->text, true);
        }
        return;
    }
    const double density = number_or(*d, "density", 0.25);
    const double drive_db = number_or(*d, "drive_db", 0.0);
    const double ceiling_db = number_or(*d, "ceiling_db", -0.3);
    const std::string text = "Density push (wet " + truncated_percent_of(density, "density") + ", drive " +
                             plain(value_or(*d, "drive_db", 0.0)) + " dB)";
    if (comp) q.log(comp->text, true);
    q.report("density_push", 0.0, text);
    if (comp) q.add(compressor_stage(comp->settings, rate, channels));
    if (density > 0.0)
        for (ChannelCount c = 0; c < channels; ++c) {
            auto wet = std::make_shared<proc::DensityWetChannel>(rate, density, c, channels);
            q.add([wet](double* data, FrameCount frames) { wet->process(data, frames); });
        }
    // The clipper follows a chunk behind, on workers the serial loops before it leave free.
    std::shared_ptr<proc::DensityClip> clip;
    if (drive_db > 0.0 && audio.frames() > 0) {
        clip = std::make_shared<proc::DensityClip>(rate, channels, drive_db, 4);
        q.add([clip](double* data, FrameCount frames) { clip->process(data, frames); });
    }
    q.run();
    const proc::ProgressFraction progress = [&ctx](double f) { ctx.report("density_push", f); };
    if (clip) {
        clip->finish();
        proc::density_push_ceiling_after(audio, rate, *clip, ceiling_db, progress);
    } else {
        proc::density_push_clip_and_ceiling(audio, rate, drive_db, ceiling_db, 4, progress);
    }
    ctx.report("density_push", 1.0);
    ctx.log(text, true);
}

// ---- stage 20: stereo width ---------------------------------------------------------------

void stereo_width(AudioBuffer& audio, StageQueue& q, const ChainContext& ctx) {
    q.report("stereo");
    // Mono input never reads the key: there is no side to scale.
    if (audio.channels() >= 2) {
        const double width = number_or(ctx.proposed, "stereo_width", 1.0);
        if (width != 1.0) {
            q.run();
            audio = proc::adjust_stereo_width(std::move(audio), ctx.rate, width);
            q.log("Stereo width " + numfmt::fixed(width, 2), true);
            return;
        }
    }
    q.log("Stereo width", false, "Width at 1.0");
}

// ---- stage 21: Finish ---------------------------------------------------------------------

void finish(AudioBuffer& audio, StageQueue& q, const ChainContext& ctx) {
    const auto it = ctx.proposed.find("finish");
    if (it == ctx.proposed.end() || it->is_null()) return;
    if (!it->is_object()) throw TypeError("finish must be an object or null, got " + numfmt::literal(*it));
    const Json merged = proc::overlay(proc::finish_factory_defaults(), *it);
    q.diagnose("Finish ENABLED (bypass=" + plain(merged["bypass"]) + ")");

    // The entries show the settings as merged, before the Finish clamps them.
    const bool all_bypassed = truthy(merged["bypass"]);
    const struct {
        const char* bypass_key;
        std::string text;
    } entries[] = {
        {"body_bypass", "Finish Body " + numfmt::signed_fixed(proc::setting_number(merged, "body_db"), 1) + "dB"},
        {"presence_bypass",
         "Finish Presence " + numfmt::signed_fixed(proc::setting_number(merged, "presence_db"), 1) + "dB"},
        {"air_bypass", "Finish Air " + numfmt::signed_fixed(proc::setting_number(merged, "air_db"), 1) + "dB"},
        {"warmth_bypass", "Finish Warmth " + numfmt::percent(proc::setting_number(merged, "warmth"))},
        {"width_bypass", "Finish Width " + numfmt::percent(proc::setting_number(merged, "width"))},
    };
    q.run();
    audio = proc::apply_finish(std::move(audio), ctx.rate, merged);
    for (const auto& e : entries) {
        if (all_bypassed)
            q.log(e.text, false, "Finish bypassed");
        else if (truthy(value_or(merged, e.bypass_key, false)))
            q.log(e.text, false, "Stage bypassed");
        else
            q.log(e.text, true);
    }
}

}  // namespace

AudioBuffer run_tone_stages(AudioBuffer audio, ChainContext& ctx) {
    StageQueue q(audio, ctx);
    try {
        corrections(audio, q, ctx);
        haas(audio, q, ctx);
        low_end(audio, q, ctx);
        transients(audio, q, ctx);
        equalisers(audio, q, ctx);
        saturation(audio, q, ctx);
        compression_and_density_push(audio, q, ctx);
        stereo_width(audio, q, ctx);
        finish(audio, q, ctx);
        q.run();
    } catch (...) {
        // A stage refused its settings: the stages queued before it run first, as they would
        // have, and a failure of theirs comes first.
        q.run();
        throw;
    }
    return audio;
}

}  // namespace velmora::mastering
