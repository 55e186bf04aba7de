/*
 * Builds two separate lists of streaming processors from a JSON object of proposed settings.
 * Blocks pass through processors in list order, so the order of the push_back calls is the signal
 * order, and moving one changes the sound. The technical builder refuses settings it cannot stream
 * before it creates a processor, while the musical builder carries on without such stages and
 * records their labels for the caller. Malformed settings throw out of either builder, and the
 * partly built chain is released with them.
 */
#include "velmora/streaming/chain.hpp"

#include "velmora/core/numfmt.hpp"
#include "velmora/processors/chain_context.hpp"
#include "velmora/processors/settings.hpp"
#include "velmora/streaming/finish.hpp"

#include <iostream>

namespace velmora {

namespace {

using processors::number_or;
using processors::stage_object;
using processors::value_or;

// Returns a reference, either to the argument or to a static empty object, so the caller's Json
// must outlive its use. Only null is replaced; other types pass through unchanged.
const Json& as_object(const Json& proposed) {
    static const Json empty = Json::object();
    return proposed.is_null() ? empty : proposed;
}

// Present and neither null nor false (so 0 counts as set).
bool is_set(const Json& proposed, const char* key) {
    const auto it = proposed.find(key);
    return it != proposed.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

double required(const Json& obj, const char* key) { return processors::setting_number(obj, key); }

// Keys that are absent keep the defaults of the settings struct, and an unknown key throws, so a
// misspelt setting cannot go unnoticed. A null makeup_db is accepted and leaves the optional
// empty.
StreamingCompressorSettings compressor_settings(const Json& obj) {
    StreamingCompressorSettings s;
    for (const auto& [key, value] : obj.items()) {
        if (key == "threshold_db")
            s.threshold_db = required(obj, "threshold_db");
        else if (key == "ratio")
            s.ratio = required(obj, "ratio");
        else if (key == "attack_ms")
            s.attack_ms = required(obj, "attack_ms");
        else if (key == "release_ms")
            s.release_ms = required(obj, "release_ms");
        else if (key == "knee_db")
            s.knee_db = required(obj, "knee_db");
        else if (key == "sc_hpf_hz")
            s.sc_hpf_hz = required(obj, "sc_hpf_hz");
        else if (key == "pd_factor")
            s.pd_factor = required(obj, "pd_factor");
        else if (key == "makeup_db")
            s.makeup_db = value.is_null() ? std::nullopt : std::optional(required(obj, "makeup_db"));
        else
            throw TypeError("StatefulCompressor has no parameter " + numfmt::literal(key));
    }
    return s;
}

void diagnose(const std::string& text) { streaming_diagnostic("streaming chain: " + text); }

}  // namespace

void streaming_diagnostic(const std::string& text) { std::cerr << "[sidecar] " << text << std::endl; }

StreamingChain make_technical_chain(const Json& proposed_in, const std::string& mode, double sample_rate,
                                    ChannelCount channels) {
    const Json& proposed = as_object(proposed_in);
    // Checked in table order, so when several are set the error names the first one here. The test
    // is is_set, not truthy: a value of 0 or an empty object is refused too.
    const std::pair<const char*, const char*> refused[] = {{"dc_offset_removal", "whole-file DC offset removal"},
                                                           {"click_repair", "click repair"},
                                                           {"noise_gate_floor", "spectral noise gating"}};
    for (const auto& [key, label] : refused)
        if (is_set(proposed, key))
            throw StreamingUnsupportedError(std::string("streaming mastering does not support ") + label +
                                            " yet; refusing before render output");

    StreamingChain chain;
    // In other modes highpass_freq is ignored without an error or a diagnostic.
    if (truthy(value_or(proposed, "highpass_freq", nullptr)) && mode == "vinyl")
        chain.push_back(StatefulBiquad::highpass(channels, sample_rate, required(proposed, "highpass_freq"), 4));
    // There is no switch for this stage: with two or more channels it is added even for an empty
    // `proposed`, and mono_bass_hz only changes its frequency.
    if (channels >= 2)
        chain.push_back(
            std::make_unique<StatefulMonoBass>(channels, sample_rate, number_or(proposed, "mono_bass_hz", 120.0)));
    // Either key turns the stage on, and setting both still adds just one. The value given is not
    // used as a frequency, which is fixed at 5.0.
    if (truthy(value_or(proposed, "dc_block", nullptr)) || truthy(value_or(proposed, "dc_blocking", nullptr)))
        chain.push_back(std::make_unique<StatefulDCBlock>(channels, sample_rate, 5.0));
    return chain;
}

StreamingChain make_musical_chain(const Json& proposed_in, double sample_rate, ChannelCount channels,
                                  std::vector<std::string>& skipped) {
    const Json& p = as_object(proposed_in);
    StreamingChain chain;

    // Created first but appended last, so its diagnostic line comes before those of Haas and
    // Pultec, and settings it rejects fail before the other stages are looked at.
    std::unique_ptr<StreamingProcessor> finish;
    if (const auto it = p.find("finish"); it != p.end() && it->is_object()) {
        // The cast drops any fraction of the rate: 44100.5 becomes 44100.
        const auto rate = static_cast<int>(sample_rate);
        finish = std::make_unique<StatefulFinish>(rate, *it, channels);
        // bypass is read here only for the message; a bypassed Finish is still part of the chain.
        diagnose("StatefulFinish ENABLED (bypass=" + numfmt::flag_text(truthy(value_or(*it, "bypass", false))) + ")");
    }
    // Any object counts, whatever it holds, so a haas object with enabled set to false is still
    // reported as skipped. Pultec below also needs a truthy enabled.
    if (const auto it = p.find("haas"); it != p.end() && it->is_object()) {
        skipped.emplace_back("Haas");
        diagnose("Haas SKIPPED (not yet stateful)");
    }
    if (const auto it = p.find("pultec");
        it != p.end() && it->is_object() && truthy(value_or(*it, "enabled", nullptr))) {
        skipped.emplace_back("Pultec LF");
        diagnose("Pultec SKIPPED (not yet stateful)");
    }
    if (const auto t = stage_object(p, "transient_shape"))
        chain.push_back(std::make_unique<StatefulTransientShaper>(
            channels, sample_rate, number_or(*t, "cut_hz", 150.0), number_or(*t, "boost_db", 4.0),
            number_or(*t, "fast_ms", 3.0), number_or(*t, "slow_ms", 80.0)));
    // The contains test comes first so that an absent key is not read as a required number. A
    // drive of 0 asks for nothing and is not reported. From here on, skipped stages only add their
    // label and write no diagnostic line.
    if (p.contains("saturation_drive") && required(p, "saturation_drive") > 0.0) skipped.emplace_back("saturation");
    if (const auto d = stage_object(p, "density_push"); d && truthy(value_or(*d, "enabled", nullptr)))
        skipped.emplace_back("density_push");
    if (truthy(value_or(p, "parallel_mid_blend", nullptr))) skipped.emplace_back("parallel_mid_saturation");

    const Json eq = value_or(p, "eq", Json::array());
    if (!eq.is_array()) throw TypeError("eq must be a list, got " + numfmt::literal(eq));
    // One bell per entry, in list order. freq and gain_db must be given, while q falls back to
    // 1.4.
    for (const Json& entry : eq) {
        if (!entry.is_object()) throw TypeError("eq entries must be objects, got " + numfmt::literal(entry));
        chain.push_back(StatefulBiquad::peaking(channels, sample_rate, required(entry, "freq"),
                                                required(entry, "gain_db"), number_or(entry, "q", 1.4)));
    }
    if (const auto s = stage_object(p, "sub_shelf"))
        chain.push_back(
            StatefulBiquad::low_shelf(channels, sample_rate, required(*s, "freq"), required(*s, "gain_db")));
    // Both keys build the same kind of filter, so a setting with both gets two high shelves,
    // high_shelf first.
    for (const char* key : {"high_shelf", "hat_shelf_cut"})
        if (const auto s = stage_object(p, key))
            chain.push_back(
                StatefulBiquad::high_shelf(channels, sample_rate, required(*s, "freq"), required(*s, "gain_db")));
    // The number paired with each key is its fallback q, used when the object gives none.
    for (const auto& [key, q] : {std::pair{"mid_body_bell", 0.7}, std::pair{"presence_bell", 1.0}})
        if (const auto b = stage_object(p, key))
            chain.push_back(StatefulBiquad::peaking(channels, sample_rate, required(*b, "freq"),
                                                    required(*b, "gain_db"), number_or(*b, "q", q)));
    if (const auto d = stage_object(p, "hat_deesser"))
        chain.push_back(std::make_unique<StatefulDeEsser>(
            channels, sample_rate, number_or(*d, "freq", 9500.0), number_or(*d, "q", 3.0),
            number_or(*d, "threshold_db", -20.0), number_or(*d, "max_reduction_db", 1.5),
            number_or(*d, "attack_ms", 2.0), number_or(*d, "release_ms", 80.0)));

    const Json compression = value_or(p, "compression", Json::object());
    // Three cases: true selects this fixed preset, a non-empty object is read key by key, and
    // anything else, such as false or an empty object, adds no compressor. An object with only
    // ratio 2 takes its other values from the struct defaults, not from this preset.
    if (compression.is_boolean() && compression.get<bool>()) {
        StreamingCompressorSettings s;
        s.threshold_db = -14.0;
        s.ratio = 1.5;
        s.attack_ms = 1.0;
        s.release_ms = 100.0;
        chain.push_back(std::make_unique<StatefulCompressor>(channels, sample_rate, s));
    } else if (compression.is_object() && !compression.empty()) {
        chain.push_back(std::make_unique<StatefulCompressor>(channels, sample_rate, compressor_settings(compression)));
    }

    const double width = number_or(p, "stereo_width", 1.0);
    // A width of exactly 1.0 adds no stage. On mono the setting has no effect and is not listed in
    // `skipped`.
    if (channels >= 2 && width != 1.0) chain.push_back(std::make_unique<StatefulStereoWidth>(channels, width));
    // Must stay the last push, since Finish works on the output of all the other stages.
    if (finish) chain.push_back(std::move(finish));
    return chain;
}

}  // namespace velmora
