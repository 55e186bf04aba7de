#include "velmora/streaming/render.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/processors/chain_context.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/processors/finish.hpp"
#include "velmora/processors/limiter.hpp"
#include "velmora/streaming/chain.hpp"
#include "velmora/streaming/processors.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/staged_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace velmora {

namespace fs = std::filesystem;

std::int64_t window_length(std::int64_t file_frames, std::int64_t start_frame, std::int64_t frames) {
    const std::int64_t rest = std::max<std::int64_t>(0, file_frames - start_frame);
    return frames == -1 ? rest : std::max<std::int64_t>(0, std::min(frames, rest));
}

StreamingMeasurements measure_streaming(const fs::path& path, const ProgressFn& on_progress,
                                        std::int64_t start_frame, std::int64_t frames) {
    const AudioInfo info = read_audio_info(path);
    if (start_frame < 0 || frames < -1)
        throw ValueError("start_frame must be non-negative and frames must be -1 or greater");
    if (on_progress) on_progress("measuring", std::nullopt, std::nullopt);

    const std::int64_t length = window_length(info.frames, start_frame, frames);
    StreamingMeter meter(static_cast<double>(info.sample_rate), STREAMING_BLOCK_FRAMES, length);
    auto blocks = iter_audio_blocks<float>(path, STREAMING_BLOCK_FRAMES, start_frame, frames);
    FloatBuffer block;
    while (blocks.next(block)) meter.update(block);

    StreamingMeasurements m = meter.finalize();
    m.source_path = resolved_source_path(path);
    m.start_frame = start_frame;
    m.total_frames = length;
    m.sample_rate = info.sample_rate;
    return m;
}

namespace {

bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const std::optional<fs::path>& p) {
    if (!p) return;
    std::error_code ec;
    fs::remove(*p, ec);
}

}  // namespace

namespace detail {

fs::path reserve_sibling(const fs::path& destination) {
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    return staged::reserve_sibling(folder / destination.filename());
}

void publish(const fs::path& staged_master, const fs::path& output_path, const std::optional<fs::path>& staged_ab,
             const std::optional<fs::path>& ab_path) {
    std::optional<fs::path> master_backup, ab_backup;
    if (exists_entry(output_path)) master_backup = reserve_sibling(output_path);
    if (staged_ab && ab_path && exists_entry(*ab_path)) ab_backup = reserve_sibling(*ab_path);

    bool master_backed = false, master_placed = false, ab_backed = false, ab_placed = false;
    try {
        if (master_backup) {
            fs::rename(output_path, *master_backup);
            master_backed = true;
        }
        fs::rename(staged_master, output_path);
        master_placed = true;
        if (staged_ab && ab_path) {
            if (ab_backup) {
                fs::rename(*ab_path, *ab_backup);
                ab_backed = true;
            }
            fs::rename(*staged_ab, *ab_path);
            ab_placed = true;
        }
    } catch (...) {
        std::error_code ec;
        if (ab_placed) fs::remove(*ab_path, ec);
        if (ab_backed) fs::rename(*ab_backup, *ab_path, ec);
        if (master_placed) fs::remove(output_path, ec);
        if (master_backed) fs::rename(*master_backup, output_path, ec);
        throw;
    }
    remove_quietly(master_backup);
    remove_quietly(ab_backup);
}

}  // namespace detail

namespace {

using processors::number_or;
using processors::value_or;

constexpr double kNormMinDb = -12.0;
constexpr double kNormMaxDb = 3.0;
constexpr const char* kSkippedReason = "Continuity-first streaming policy";

// ---- gains ---------------------------------------------------------------------------------

double normalisation_gain(const Json& proposed, double integrated_lufs) {
    if (!truthy(value_or(proposed, "normalize", true))) return 1.0;
    const double target = number_or(proposed, "target_lufs", -8.0);
    if (!std::isfinite(integrated_lufs)) return 1.0;
    const double gain_db = std::clamp(target - integrated_lufs, kNormMinDb, kNormMaxDb);
    return std::pow(10.0, gain_db / 20.0);
}

// Normalisation times automation at absolute file positions; the automation may cut freely
// but boost only up to what the normalisation left of the +3 dB allowance.
class OutputGain {
public:
    OutputGain(double norm_gain, std::optional<AutomationSpec> automation, double rate, double duration)
        : norm_(norm_gain), automation_(std::move(automation)), rate_(rate), duration_(duration),
          cap_db_(std::max(0.0, kNormMaxDb - 20.0 * std::log10(norm_gain))) {}

    void apply(AudioBuffer& block, std::int64_t cursor) const {
        if (block.empty()) return;
        const ChannelCount ch = block.channels();
        if (!automation_ || automation_->points.empty()) {
            for (double& s : block.samples()) s *= norm_;
            return;
        }
        std::vector<double> positions(block.frames());
        for (FrameCount k = 0; k < positions.size(); ++k) positions[k] = static_cast<double>(cursor + static_cast<std::int64_t>(k));
        const std::vector<double> db = gain_at_frames(*automation_, positions, rate_, duration_);
        for (FrameCount k = 0; k < block.frames(); ++k) {
            const double g = norm_ * std::pow(10.0, std::min(db[k], cap_db_) / 20.0);
            for (ChannelCount c = 0; c < ch; ++c) block(k, c) *= g;
        }
    }

private:
    double norm_;
    std::optional<AutomationSpec> automation_;
    double rate_, duration_, cap_db_;
};

void require_finite(const AudioBuffer& block) {
    for (double v : block.samples())
        if (!std::isfinite(v)) throw processors::FloatingPointError("streaming render produced non-finite samples");
}

// Writes a block to the master and its meter (the limiter's output).
struct MasterSink {
    AudioBlockWriter& writer;
    StreamingMeter& meter;
    void take(const AudioBuffer& block) {
        if (block.empty()) return;
        require_finite(block);
        writer.write(block);
        meter.update(block);
    }
};

}  // namespace

StreamingRenderResult render_streaming(const fs::path& path, const Json& report, const fs::path& output_path,
                                       const StreamingRenderOptions& options) {
    // 1-3: the source, the window, the chain object and the destinations.
    const AudioInfo info = read_audio_info(path);
    if (options.start_frame < 0 || options.frames < -1)
        throw ValueError("start_frame must be non-negative and frames must be -1 or greater");
    if (options.block_frames <= 0) throw ValueError("block_frames must be positive");
    const std::int64_t length = window_length(info.frames, options.start_frame, options.frames);
    const bool has_proposed = report.is_object() && report.contains("proposed");
    const Json proposed = has_proposed ? report["proposed"] : report;
    const Json mode_value = report.is_object() ? value_or(report, "mode", "digital") : Json("digital");
    const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
    if (options.ab_path && resolved_source_path(*options.ab_path) == resolved_source_path(output_path))
        throw ValueError("output_path and ab_path must differ");
    // Publishing over the source would replace the only copy of the user's audio.
    for (const auto& destination : {std::optional<fs::path>(output_path), options.ab_path}) {
        std::error_code ec;
        if (destination && fs::exists(*destination, ec) && fs::equivalent(path, *destination, ec))
            throw ValueError("output path is the source file: " + destination->string());
    }
    const auto say = [&](const std::string& stage, std::optional<std::string> detail = std::nullopt) {
        if (options.on_progress) options.on_progress(stage, std::nullopt, std::move(detail));
    };
    const int rate = info.sample_rate;
    const auto channels = static_cast<ChannelCount>(info.channels);

    // 4: pass one, or the premeasured record of this very window.
    StreamingMeasurements original;
    if (!options.original) {
        original = measure_streaming(path, options.on_progress, options.start_frame, options.frames);
    } else {
        const StreamingMeasurements& m = *options.original;
        if (m.source_path != resolved_source_path(path) || m.sample_rate != std::optional<std::int64_t>(rate) ||
            m.start_frame != options.start_frame || m.total_frames != std::optional<std::int64_t>(length))
            throw ValueError("premeasured original does not match source or render window");
        original = m;
    }

    // 5-6: the chains (whole-file stages refused here, before any output exists).
    const Json& chain_object = proposed.is_null() ? Json::object() : proposed;
    StreamingChain chain = make_technical_chain(proposed, mode, rate, channels);
    std::vector<std::string> skipped;
    StreamingChain musical = make_musical_chain(proposed, rate, channels, skipped);
    for (auto& p : musical) chain.push_back(std::move(p));
    {
        std::string names;
        for (const auto& p : chain) names += (names.empty() ? "" : " \u2192 ") + std::string(p->name());
        std::cerr << "[sidecar] streaming render chain: " << (names.empty() ? "(none)" : names) << std::endl;
        if (!skipped.empty()) {
            std::string labels;
            for (const auto& l : skipped) labels += (labels.empty() ? "" : ", ") + l;
            std::cerr << "[sidecar] streaming render skipped: " << labels << std::endl;
        }
    }

    // 7: output gain.
    const double norm = normalisation_gain(chain_object, original.integrated_lufs);
    const double duration = static_cast<double>(info.frames) / static_cast<double>(rate);
    if (options.automation) {
        const AutomationSpec& spec = *options.automation;
        if (spec.ramp_seconds != AUTOMATION_RAMP_SECONDS || spec.max_gain_db != AUTOMATION_MAX_GAIN_DB)
            throw ValueError("automation ramp_seconds and max_gain_db must use Phase B-lite constants");
    }
    std::optional<AutomationSpec> automation;
    if (options.automation) {
        automation = normalize_automation(options.automation->points, duration, AUTOMATION_RAMP_SECONDS,
                                          AUTOMATION_MAX_GAIN_DB);
        schedule_gain(*automation, duration, rate, info.frames);  // validates the duration and frame count
    }
    const OutputGain gain(norm, automation, rate, duration);

    // 8-9: the output stages.
    const double ceiling_db = number_or(chain_object, "ceiling", -0.5);
    StatefulDCBlock dc_block(channels, rate, 5.0);
    processors::StatefulTruePeakLimiter limiter(std::pow(10.0, ceiling_db / 20.0), rate);

    // 10: the processing log.
    Json log = Json::array();
    if (norm != 1.0)
        log.push_back(Json{{"step", "Streaming normalization (" + numfmt::fixed(20.0 * std::log10(norm), 1) + "dB)"},
                           {"applied", true}});
    else
        log.push_back(Json{{"step", "Streaming normalization"}, {"applied", false}});
    for (const auto& label : skipped)
        log.push_back(Json{{"step", "Skipped " + label}, {"applied", false}, {"reason", kSkippedReason}});
    log.push_back(Json{{"step", "Peak limiter (ceiling " + numfmt::float_repr(ceiling_db) + " dBTP)"}, {"applied", true}});

    // 11: staged names.
    const fs::path staged_master = detail::reserve_sibling(output_path);
    std::optional<fs::path> staged_ab;
    if (options.ab_path) staged_ab = detail::reserve_sibling(*options.ab_path);

    StreamingMeasurements mastered;
    try {
        // 12: pass two.
        say("rendering", "Rendering full mix");
        StreamingMeter meter(static_cast<double>(rate), STREAMING_BLOCK_FRAMES);
        std::int64_t cursor = options.start_frame;
        {
            AudioBlockWriter writer(staged_master, rate, static_cast<int>(channels), options.bit_depth, true, length);
            MasterSink sink{writer, meter};
            std::int64_t next_percent = 0;
            // Output stages of one chain output block: DC block, gain at the cursor, limiter.
            const auto finish_block = [&](AudioBuffer block) {
                block = dc_block.process(block);
                gain.apply(block, cursor);
                require_finite(block);
                cursor += static_cast<std::int64_t>(block.frames());
                sink.take(limiter.process(block));
            };
            auto blocks = iter_audio_blocks<double>(path, options.block_frames, options.start_frame, options.frames);
            for (AudioBuffer block; blocks.next(block);) {
                const auto source_frames = static_cast<std::int64_t>(block.frames());
                for (auto& p : chain) block = p->process(block);
                block = dc_block.process(block);
                gain.apply(block, cursor);
                require_finite(block);
                cursor += source_frames;
                sink.take(limiter.process(block));
                if (length > 0) {
                    const double fraction =
                        std::min(1.0, static_cast<double>(cursor - options.start_frame) / static_cast<double>(length));
                    const auto percent = static_cast<std::int64_t>(fraction * 100.0);
                    if (percent >= next_percent) {
                        say("rendering", "Rendering full mix \u00b7 " + std::to_string(percent) + "%");
                        next_percent = percent + 1;
                    }
                }
            }
            // 13: drain the chain's tail, the DC block's, then the limiter's lookahead.
            AudioBuffer tail(0, channels);
            for (auto& p : chain) {
                if (!tail.empty()) tail = p->process(tail);
                AudioBuffer more = p->flush();
                if (!more.empty()) {
                    AudioBuffer joined(tail.frames() + more.frames(), channels);
                    std::copy(tail.samples().begin(), tail.samples().end(), joined.samples().begin());
                    std::copy(more.samples().begin(), more.samples().end(),
                              joined.samples().begin() + static_cast<std::ptrdiff_t>(tail.samples().size()));
                    tail = std::move(joined);
                }
            }
            if (!tail.empty()) finish_block(std::move(tail));
            if (AudioBuffer dc_tail = dc_block.flush(); !dc_tail.empty()) {
                gain.apply(dc_tail, cursor);
                require_finite(dc_tail);
                cursor += static_cast<std::int64_t>(dc_tail.frames());
                sink.take(limiter.process(dc_tail));
            }
            sink.take(limiter.flush());
            writer.close();
        }
        mastered = meter.finalize();

        // 15: the level-matched A/B copy of the source window.
        if (options.ab_path) {
            say("ab_reference");
            double ab_gain = 1.0;
            if (std::isfinite(mastered.integrated_lufs) && std::isfinite(original.integrated_lufs))
                ab_gain = std::pow(10.0, (mastered.integrated_lufs - original.integrated_lufs) / 20.0);
            if (original.peak > 0.0 && original.peak * ab_gain > 1.0) ab_gain = 1.0 / original.peak;
            AudioBlockWriter writer(*staged_ab, rate, static_cast<int>(channels), options.bit_depth, true, length);
            auto blocks = iter_audio_blocks<double>(path, options.block_frames, options.start_frame, options.frames);
            for (AudioBuffer block; blocks.next(block);) {
                for (double& s : block.samples()) s *= ab_gain;
                writer.write(block);
            }
            writer.close();
        }

        // 16: publication.
        detail::publish(staged_master, output_path, staged_ab, options.ab_path);
    } catch (...) {
        remove_quietly(staged_master);
        remove_quietly(staged_ab);
        throw;
    }

    say("complete");
    StreamingRenderResult result;
    result.original = std::move(original);
    result.mastered = std::move(mastered);
    result.processing_log = std::move(log);
    result.sample_rate = rate;
    result.channels = static_cast<int>(channels);
    result.output_path = output_path;
    result.ab_path = options.ab_path;
    return result;
}

Json streaming_result(const StreamingRenderResult& r, const fs::path& source, int passes, bool with_render_flag) {
    const auto finite_or_null = [](double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); };
    Json out = Json::object();
    out["file"] = source.filename().string();
    out["output_path"] = r.output_path.string();
    if (with_render_flag) out["streaming_render"] = true;
    out["original_lufs"] = finite_or_null(r.original.integrated_lufs);
    out["original_peak"] = r.original.true_peak;
    out["mastered_lufs"] = finite_or_null(r.mastered.integrated_lufs);
    out["mastered_peak"] = r.mastered.true_peak;
    out["processing_log"] = r.processing_log;
    out["sample_rate"] = r.sample_rate;
    out["channels"] = r.channels;
    out["processing_path"] = "streaming";
    out["streaming_passes"] = passes;
    out["streaming_mode"] = "continuity-first";
    bool limited = false;
    Json skipped = Json::array();
    for (const Json& entry : r.processing_log) {
        if (!entry.value("applied", true)) limited = true;
        const std::string step = entry.value("step", std::string());
        if (step.rfind("Skipped ", 0) == 0) skipped.push_back(step);
    }
    out["streaming_capability_limited"] = limited;
    out["skipped_stages"] = std::move(skipped);
    Json envelope = Json::array();
    for (const auto& e : r.original.envelope) envelope.push_back(Json::array({e[0], e[1], e[2]}));
    out["envelope"] = std::move(envelope);
    return out;
}

}  // namespace velmora
