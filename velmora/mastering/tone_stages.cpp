// The tone and dynamics stages of the full-buffer chain, from the corrections to the Finish.
// Each stage reads its keys of `proposed`, runs its processor on a new buffer, and records
// its processing-log entry with the exact step text the user interface recognises.

#include "velmora/mastering/tone_stages.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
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

#include <cctype>
#include <cmath>
#include <optional>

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

// ---- stages 3 to 6: corrections ---------------------------------------------------------

AudioBuffer corrections(AudioBuffer audio, ChainContext& ctx) {
    const Json& p = ctx.proposed;
    const bool dc = truthy(value_or(p, "dc_offset_removal", nullptr));
    const Json highpass = value_or(p, "highpass_freq", nullptr);
    const bool run_highpass = truthy(highpass) && ctx.vinyl;
    const std::string mono_bass_text = "Mono bass (" + plain(value_or(p, "mono_bass_hz", 120)) + "Hz)";

    std::string detail;
    if (dc) detail = "DC offset removal";
    if (run_highpass) detail += (detail.empty() ? "" : ", ") + ("High-pass " + plain(highpass) + "Hz");
    detail += (detail.empty() ? "" : ", ") + mono_bass_text;
    ctx.report("corrections", std::nullopt, detail);

    if (dc) {
        audio = proc::remove_dc_offset(audio);
        ctx.log("DC offset removal", true);
    }
    if (run_highpass) {
        audio = proc::highpass_filter(audio, ctx.rate, proc::setting_number(p, "highpass_freq"), 4);
        ctx.log("High-pass " + plain(highpass) + "Hz", true);
    }
    // Mono input has no side to fold; the stage has no off switch otherwise.
    if (audio.channels() >= 2) {
        audio = proc::mono_bass(std::move(audio), ctx.rate, number_or(p, "mono_bass_hz", 120.0));
        ctx.log(mono_bass_text, true);
    }
    return audio;
}

// ---- stage 7: Haas ------------------------------------------------------------------------

AudioBuffer haas(AudioBuffer audio, ChainContext& ctx) {
    const auto it = ctx.proposed.find("haas");
    if (it == ctx.proposed.end()) return audio;
    // Null and false stand for the defaults with the stage on.
    if (truthy(*it) && !it->is_object()) throw TypeError("haas must be an object, got " + numfmt::literal(*it));
    const Json settings = it->is_object() ? *it : Json::object();
    if (truthy(value_or(settings, "bypass", false))) {
        ChainContext::diagnose("Haas SKIPPED (bypassed)");
        ctx.log("Haas", false, "Configured but bypassed");
        return audio;
    }
    if (audio.channels() != 2) {
        ChainContext::diagnose("Haas SKIPPED (not stereo)");
        ctx.log("Haas", false, "Stereo input required");
        return audio;
    }
    audio = proc::apply_haas(audio, ctx.rate, settings);
    const Json merged = proc::overlay(proc::haas_defaults(), settings);
    const std::string what =
        plain(merged["mode"]) + " " + numfmt::fixed(proc::setting_number(merged, "delay_ms"), 1) + "ms";
    ChainContext::diagnose("Haas ENABLED (" + what + ")");
    ctx.log("Haas " + what, true);
    return audio;
}

// ---- stage 8: low end -------------------------------------------------------------------

AudioBuffer low_end(AudioBuffer audio, ChainContext& ctx) {
    const Json pultec = value_or(ctx.proposed, "pultec", nullptr);
    if (pultec.is_object() && truthy(value_or(pultec, "enabled", nullptr))) {
        // An enabled Pultec replaces the sub shelf, bypassed or not.
        const Json merged = proc::overlay(proc::pultec_defaults(), pultec);
        const bool bypassed = truthy(merged["bypass"]);
        ChainContext::diagnose("Pultec ENABLED (bypass=" + plain(merged["bypass"]) + ")");
        if (!bypassed) audio = proc::apply_pultec(std::move(audio), ctx.rate, merged);
        ctx.log("Pultec LF", !bypassed, bypassed ? Json("Pultec bypassed") : Json(nullptr));
        return audio;
    }
    if (const auto shelf = stage_object(ctx.proposed, "sub_shelf")) {
        const GainAt g = gain_at(*shelf);
        audio = proc::low_shelf(std::move(audio), ctx.rate, g.freq, g.gain_db);
        ctx.log("Sub shelf +" + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
    return audio;
}

// ---- stage 9: kick transients -----------------------------------------------------------

AudioBuffer transients(AudioBuffer audio, ChainContext& ctx) {
    const auto t = stage_object(ctx.proposed, "transient_shape");
    if (!t) return audio;
    audio = proc::shape_kick_transients(std::move(audio), ctx.rate, number_or(*t, "cut_hz", 150.0),
                                        number_or(*t, "boost_db", 4.0), number_or(*t, "fast_ms", 3.0),
                                        number_or(*t, "slow_ms", 80.0));
    ctx.log("Kick transient shape (+" + plain(value_or(*t, "boost_db", 4.0)) + "dB <" +
                plain(value_or(*t, "cut_hz", 150.0)) + "Hz)",
            true);
    return audio;
}

// ---- stages 10 to 15: equalisers --------------------------------------------------------

AudioBuffer equalisers(AudioBuffer audio, ChainContext& ctx) {
    const Json& p = ctx.proposed;
    ctx.report("eq", 0.0);
    const Json eq = value_or(p, "eq", Json::array());
    if (!eq.is_array()) throw TypeError("eq must be a list, got " + numfmt::literal(eq));
    for (std::size_t i = 0; i < eq.size(); ++i) {
        const Json& entry = eq[i];
        if (!entry.is_object()) throw TypeError("eq entries must be objects, got " + numfmt::literal(entry));
        const GainAt g = gain_at(entry);
        audio = proc::parametric_cut(std::move(audio), ctx.rate, g.freq, g.gain_db, number_or(entry, "q", 1.4));
        const std::string step = "Parametric cut " + g.gain_text + "dB @ " + g.freq_text + "Hz";
        ctx.log(step, true);
        ctx.report("eq", static_cast<double>(i + 1) / static_cast<double>(eq.size()), step);
    }
    if (const auto bell = stage_object(p, "mid_body_bell")) {
        const GainAt g = gain_at(*bell);
        audio = proc::parametric_cut(std::move(audio), ctx.rate, g.freq, g.gain_db, number_or(*bell, "q", 0.7));
        ctx.log("Mid body bell +" + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
    if (const auto shelf = stage_object(p, "high_shelf")) {
        const GainAt g = gain_at(*shelf);
        audio = proc::high_shelf(std::move(audio), ctx.rate, g.freq, g.gain_db);
        ctx.log("High shelf +" + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
    if (const auto bell = stage_object(p, "presence_bell")) {
        const GainAt g = gain_at(*bell);
        audio = proc::parametric_cut(std::move(audio), ctx.rate, g.freq, g.gain_db, number_or(*bell, "q", 1.0));
        ctx.log("Presence bell +" + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
    if (const auto d = stage_object(p, "hat_deesser")) {
        audio = proc::de_ess(std::move(audio), ctx.rate, number_or(*d, "freq", 9500.0), number_or(*d, "q", 3.0),
                             number_or(*d, "threshold_db", -20.0), number_or(*d, "max_reduction_db", 1.5),
                             number_or(*d, "attack_ms", 2.0), number_or(*d, "release_ms", 80.0));
        ctx.log("Hat de-esser (" + plain(value_or(*d, "freq", 9500.0)) + "Hz, max " +
                    plain(value_or(*d, "max_reduction_db", 1.5)) + "dB)",
                true);
    }
    if (const auto shelf = stage_object(p, "hat_shelf_cut")) {
        const GainAt g = gain_at(*shelf);
        audio = proc::high_shelf(std::move(audio), ctx.rate, g.freq, g.gain_db);
        ctx.log("Hat shelf " + g.gain_text + "dB @ " + g.freq_text + "Hz", true);
    }
    return audio;
}

// ---- stages 16 and 17: saturation -------------------------------------------------------

AudioBuffer saturation(AudioBuffer audio, ChainContext& ctx) {
    const Json& p = ctx.proposed;
    const double drive = number_or(p, "saturation_drive", 0.15);
    const Json type = value_or(p, "saturation_type", "tape");
    if (!type.is_string()) throw TypeError("saturation_type must be a string, got " + numfmt::literal(type));
    const std::string text =
        capitalised(type.get<std::string>()) + " saturation " + truncated_percent_of(drive, "saturation_drive");
    ctx.report("saturation", std::nullopt, text);
    if (drive > 0.0) {
        audio = proc::saturate(std::move(audio), drive, type.get<std::string>(), static_cast<double>(ctx.rate));
        ctx.log(text, true);
    }
    if (truthy(value_or(p, "parallel_mid_blend", nullptr))) {
        audio = proc::parallel_mid_saturate(audio, static_cast<double>(ctx.rate), drive, 0.3, "tube");
        ctx.log("Parallel mid-range blend", true);
    }
    return audio;
}

// ---- stage 18: compression ----------------------------------------------------------------

struct Compression {
    proc::CompressorSettings settings;
    std::string text;
};

// The compressor's settings and step text; nothing (reported and logged so) when not proposed.
std::optional<Compression> compression_settings(ChainContext& ctx) {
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
        ctx.report("compression", std::nullopt, "Compression skipped (not proposed)");
        ctx.log("Compression", false, "Not proposed");
        return std::nullopt;
    }
    ctx.report("compression", std::nullopt, r.text);
    return r;
}

// ---- stages 18 and 19: compression and density push ----------------------------------------

// With both on, the push's wet branch follows the compressor a chunk behind (the same
// samples as one after the other; the push's progress starts as the compressor does).
AudioBuffer compression_and_density_push(AudioBuffer audio, ChainContext& ctx) {
    const std::optional<Compression> comp = compression_settings(ctx);
    const auto d = stage_object(ctx.proposed, "density_push");
    const double rate = static_cast<double>(ctx.rate);
    if (!d || !truthy(value_or(*d, "enabled", nullptr))) {
        if (comp) {
            proc::compress_inplace(audio, rate, comp->settings);
            ctx.log(comp->text, true);
        }
        return audio;
    }
    const double density = number_or(*d, "density", 0.25);
    const double drive_db = number_or(*d, "drive_db", 0.0);
    const double ceiling_db = number_or(*d, "ceiling_db", -0.3);
    const std::string text = "Density push (wet " + truncated_percent_of(density, "density") + ", drive " +
                             plain(value_or(*d, "drive_db", 0.0)) + " dB)";
    if (comp) ctx.log(comp->text, true);
    ctx.report("density_push", 0.0, text);
    const proc::ProgressFraction progress = [&ctx](double f) { ctx.report("density_push", f); };
    if (comp)
        audio = proc::compress_then_density_push(std::move(audio), rate, comp->settings, density, drive_db, ceiling_db,
                                                 4, progress);
    else
        audio = proc::apply_density_push(std::move(audio), rate, density, drive_db, ceiling_db, 4, progress);
    ctx.report("density_push", 1.0);
    ctx.log(text, true);
    return audio;
}

// ---- stage 20: stereo width ---------------------------------------------------------------

AudioBuffer stereo_width(AudioBuffer audio, ChainContext& ctx) {
    ctx.report("stereo");
    // Mono input never reads the key: there is no side to scale.
    if (audio.channels() >= 2) {
        const double width = number_or(ctx.proposed, "stereo_width", 1.0);
        if (width != 1.0) {
            audio = proc::adjust_stereo_width(std::move(audio), ctx.rate, width);
            ctx.log("Stereo width " + numfmt::fixed(width, 2), true);
            return audio;
        }
    }
    ctx.log("Stereo width", false, "Width at 1.0");
    return audio;
}

// ---- stage 21: Finish ---------------------------------------------------------------------

AudioBuffer finish(AudioBuffer audio, ChainContext& ctx) {
    const auto it = ctx.proposed.find("finish");
    if (it == ctx.proposed.end() || it->is_null()) return audio;
    if (!it->is_object()) throw TypeError("finish must be an object or null, got " + numfmt::literal(*it));
    const Json merged = proc::overlay(proc::finish_factory_defaults(), *it);
    ChainContext::diagnose("Finish ENABLED (bypass=" + plain(merged["bypass"]) + ")");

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
    audio = proc::apply_finish(std::move(audio), ctx.rate, merged);
    for (const auto& e : entries) {
        if (all_bypassed)
            ctx.log(e.text, false, "Finish bypassed");
        else if (truthy(value_or(merged, e.bypass_key, false)))
            ctx.log(e.text, false, "Stage bypassed");
        else
            ctx.log(e.text, true);
    }
    return audio;
}

}  // namespace

AudioBuffer run_tone_stages(AudioBuffer audio, ChainContext& ctx) {
    audio = corrections(std::move(audio), ctx);
    audio = haas(std::move(audio), ctx);
    audio = low_end(std::move(audio), ctx);
    audio = transients(std::move(audio), ctx);
    audio = equalisers(std::move(audio), ctx);
    audio = saturation(std::move(audio), ctx);
    audio = compression_and_density_push(std::move(audio), ctx);
    audio = stereo_width(std::move(audio), ctx);
    audio = finish(std::move(audio), ctx);
    return audio;
}

}  // namespace velmora::mastering
