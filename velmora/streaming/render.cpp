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

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <random>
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

std::string random_part() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string s(16, '0');
    for (char& c : s) c = kHex[rd() % 16];
    return s;
}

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
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = folder / ("." + destination.stem().string() + ".streaming-" + random_part() +
                                             destination.extension().string());
        const int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(candidate.c_str());
            return candidate;
        }
        if (errno != EEXIST)
            throw fs::filesystem_error("cannot reserve a staged name", candidate,
                                       std::error_code(errno, std::generic_category()));
    }
    throw fs::filesystem_error("cannot reserve a staged name", destination,
                               std::make_error_code(std::errc::file_exists));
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
constexpr double kDcBlockHz = 5.0;
constexpr const char* kSkippedReason = "Continuity-first streaming policy";

// ---- argument checks -----------------------------------------------------------------------

// What the checks establish about one render: the source, its window and the chain object.
struct RenderRequest {
    AudioInfo info;
    std::int64_t length = 0;  ///< frames in the window
    Json proposed;            ///< the chain object; null when the report had none
    std::string mode;
    int rate = 0;
    ChannelCount channels = 0;
};

RenderRequest check_arguments(const fs::path& path, const Json& report, const fs::path& output_path,
                              const StreamingRenderOptions& options) {
    RenderRequest r;
    r.info = read_audio_info(path);
    if (options.start_frame < 0 || options.frames < -1)
        throw ValueError("start_frame must be non-negative and frames must be -1 or greater");
    if (options.block_frames <= 0) throw ValueError("block_frames must be positive");
    r.length = window_length(r.info.frames, options.start_frame, options.frames);
    const bool has_proposed = report.is_object() && report.contains("proposed");
    r.proposed = has_proposed ? report["proposed"] : report;
    const Json mode_value = report.is_object() ? value_or(report, "mode", "digital") : Json("digital");
    r.mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
    if (options.ab_path && resolved_source_path(*options.ab_path) == resolved_source_path(output_path))
        throw ValueError("output_path and ab_path must differ");
    // Publishing over the source would replace the only copy of the user's audio.
    for (const auto& destination : {std::optional<fs::path>(output_path), options.ab_path}) {
        std::error_code ec;
        if (destination && fs::exists(*destination, ec) && fs::equivalent(path, *destination, ec))
            throw ValueError("output path is the source file: " + destination->string());
    }
    r.rate = r.info.sample_rate;
    r.channels = static_cast<ChannelCount>(r.info.channels);
    return r;
}

// Pass one, or the premeasured record of this very window.
StreamingMeasurements source_measurements(const fs::path& path, const RenderRequest& request,
                                          const StreamingRenderOptions& options) {
    if (!options.original) return measure_streaming(path, options.on_progress, options.start_frame, options.frames);
    const StreamingMeasurements& m = *options.original;
    if (m.source_path != resolved_source_path(path) || m.sample_rate != std::optional<std::int64_t>(request.rate) ||
        m.start_frame != options.start_frame || m.total_frames != std::optional<std::int64_t>(request.length))
        throw ValueError("premeasured original does not match source or render window");
    return m;
}

// The automation validated against the whole file; none without one.
std::optional<AutomationSpec> prepare_automation(const StreamingRenderOptions& options, const AudioInfo& info) {
    if (!options.automation) return std::nullopt;
    const AutomationSpec& spec = *options.automation;
    if (spec.ramp_seconds != AUTOMATION_RAMP_SECONDS || spec.max_gain_db != AUTOMATION_MAX_GAIN_DB)
        throw ValueError("automation must ramp over " + numfmt::float_repr(AUTOMATION_RAMP_SECONDS) +
                         " s and move the level by at most " + numfmt::float_repr(AUTOMATION_MAX_GAIN_DB) + " dB");
    const double duration = static_cast<double>(info.frames) / static_cast<double>(info.sample_rate);
    AutomationSpec automation =
        normalize_automation(spec.points, duration, AUTOMATION_RAMP_SECONDS, AUTOMATION_MAX_GAIN_DB);
    schedule_gain(automation, duration, info.sample_rate, info.frames);  // validates the duration and frame count
    return automation;
}

// ---- chain building ------------------------------------------------------------------------

struct BuiltChain {
    StreamingChain processors;         ///< technical, then musical
    std::vector<std::string> skipped;  ///< labels of the stages left out
};

// Whole-file stages are refused here, before any output exists.
BuiltChain build_chain(const RenderRequest& request) {
    BuiltChain built;
    built.processors = make_technical_chain(request.proposed, request.mode, request.rate, request.channels);
    StreamingChain musical = make_musical_chain(request.proposed, request.rate, request.channels, built.skipped);
    for (auto& p : musical) built.processors.push_back(std::move(p));
    std::string names;
    for (const auto& p : built.processors) names += (names.empty() ? "" : " \u2192 ") + std::string(p->name());
    streaming_diagnostic("streaming render chain: " + (names.empty() ? std::string("(none)") : names));
    if (!built.skipped.empty()) {
        std::string labels;
        for (const auto& l : built.skipped) labels += (labels.empty() ? "" : ", ") + l;
        streaming_diagnostic("streaming render skipped: " + labels);
    }
    return built;
}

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

Json processing_log(double norm, const std::vector<std::string>& skipped, double ceiling_db) {
    Json log = Json::array();
    if (norm != 1.0)
        log.push_back(Json{{"step", "Streaming normalization (" + numfmt::fixed(20.0 * std::log10(norm), 1) + "dB)"},
                           {"applied", true}});
    else
        log.push_back(Json{{"step", "Streaming normalization"}, {"applied", false}});
    for (const auto& label : skipped)
        log.push_back(Json{{"step", "Skipped " + label}, {"applied", false}, {"reason", kSkippedReason}});
    log.push_back(Json{{"step", "Peak limiter (ceiling " + numfmt::float_repr(ceiling_db) + " dBTP)"}, {"applied", true}});
    return log;
}

// ---- the block loop ------------------------------------------------------------------------

// Everything after the chain, for one block of its output: the final DC block, the output
// gain at the file position, the finite check and the limiter, whose output is written and
// metered. The cursor is the absolute file frame of the next block's first frame.
class OutputStages {
public:
    OutputStages(const RenderRequest& request, const OutputGain& gain, double ceiling, AudioBlockWriter& writer,
                 StreamingMeter& meter, std::int64_t cursor)
        : dc_block_(request.channels, request.rate, kDcBlockHz), limiter_(ceiling, request.rate), gain_(gain),
          writer_(writer), meter_(meter), cursor_(cursor) {}

    /// One block; `advance` frames of the file it stands for (the source block's length, so
    /// that the gain stays on the file's positions).
    void finish(AudioBuffer block, std::int64_t advance) { after_dc(dc_block_.process(block), advance); }

    /// The DC block's and the limiter's held frames, after the chain's own tail.
    void drain() {
        if (AudioBuffer dc_tail = dc_block_.flush(); !dc_tail.empty()) {
            const auto frames = static_cast<std::int64_t>(dc_tail.frames());
            after_dc(std::move(dc_tail), frames);
        }
        emit(limiter_.flush());
    }

    std::int64_t cursor() const noexcept { return cursor_; }

private:
    void after_dc(AudioBuffer block, std::int64_t advance) {
        gain_.apply(block, cursor_);
        require_finite(block);
        cursor_ += advance;
        emit(limiter_.process(block));
    }

    void emit(const AudioBuffer& block) {
        if (block.empty()) return;
        require_finite(block);
        writer_.write(block);
        meter_.update(block);
    }

    StatefulDCBlock dc_block_;
    processors::StatefulTruePeakLimiter limiter_;
    const OutputGain& gain_;
    AudioBlockWriter& writer_;
    StreamingMeter& meter_;
    std::int64_t cursor_;
};

// "Rendering full mix · N%" once per whole percent reached.
class PercentReporter {
public:
    PercentReporter(const StreamingRenderOptions& options, std::int64_t length) : options_(options), length_(length) {}

    void at(std::int64_t done) {
        if (length_ <= 0 || !options_.on_progress) return;
        const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(length_));
        const auto percent = static_cast<std::int64_t>(fraction * 100.0);
        if (percent < next_) return;
        options_.on_progress("rendering", std::nullopt, "Rendering full mix \u00b7 " + std::to_string(percent) + "%");
        next_ = percent + 1;
    }

private:
    const StreamingRenderOptions& options_;
    std::int64_t length_;
    std::int64_t next_ = 0;
};

// The chain's tail: each processor's flush, passed through the processors after it.
AudioBuffer chain_tail(StreamingChain& chain, ChannelCount channels) {
    AudioBuffer tail(0, channels);
    for (auto& p : chain) {
        if (!tail.empty()) tail = p->process(tail);
        AudioBuffer more = p->flush();
        if (more.empty()) continue;
        AudioBuffer joined(tail.frames() + more.frames(), channels);
        std::copy(tail.samples().begin(), tail.samples().end(), joined.samples().begin());
        std::copy(more.samples().begin(), more.samples().end(),
                  joined.samples().begin() + static_cast<std::ptrdiff_t>(tail.samples().size()));
        tail = std::move(joined);
    }
    return tail;
}

// Pass two: every block of the window through the chain and the output stages into the
// staged master; returns what the second meter measured.
StreamingMeasurements render_master(const fs::path& path, const fs::path& staged_master, const RenderRequest& request,
                                    StreamingChain& chain, const OutputGain& gain, double ceiling,
                                    const StreamingRenderOptions& options) {
    StreamingMeter meter(static_cast<double>(request.rate), STREAMING_BLOCK_FRAMES);
    AudioBlockWriter writer(staged_master, request.rate, static_cast<int>(request.channels), options.bit_depth, true,
                            request.length);
    OutputStages out(request, gain, ceiling, writer, meter, options.start_frame);
    PercentReporter percent(options, request.length);
    auto blocks = iter_audio_blocks<double>(path, options.block_frames, options.start_frame, options.frames);
    for (AudioBuffer block; blocks.next(block);) {
        const auto source_frames = static_cast<std::int64_t>(block.frames());
        for (auto& p : chain) block = p->process(block);
        out.finish(std::move(block), source_frames);
        percent.at(out.cursor() - options.start_frame);
    }
    if (AudioBuffer tail = chain_tail(chain, request.channels); !tail.empty()) {
        const auto frames = static_cast<std::int64_t>(tail.frames());
        out.finish(std::move(tail), frames);
    }
    out.drain();
    writer.close();
    return meter.finalize();
}

// The source window brought to the master's loudness, kept under full scale.
void write_ab_copy(const fs::path& path, const fs::path& staged_ab, const RenderRequest& request,
                   const StreamingMeasurements& original, const StreamingMeasurements& mastered,
                   const StreamingRenderOptions& options) {
    double ab_gain = 1.0;
    if (std::isfinite(mastered.integrated_lufs) && std::isfinite(original.integrated_lufs))
        ab_gain = std::pow(10.0, (mastered.integrated_lufs - original.integrated_lufs) / 20.0);
    if (original.peak > 0.0 && original.peak * ab_gain > 1.0) ab_gain = 1.0 / original.peak;
    AudioBlockWriter writer(staged_ab, request.rate, static_cast<int>(request.channels), options.bit_depth, true,
                            request.length);
    auto blocks = iter_audio_blocks<double>(path, options.block_frames, options.start_frame, options.frames);
    for (AudioBuffer block; blocks.next(block);) {
        for (double& s : block.samples()) s *= ab_gain;
        writer.write(block);
    }
    writer.close();
}

}  // namespace

StreamingRenderResult render_streaming(const fs::path& path, const Json& report, const fs::path& output_path,
                                       const StreamingRenderOptions& options) {
    const RenderRequest request = check_arguments(path, report, output_path, options);
    const auto say = [&](const std::string& stage, std::optional<std::string> detail = std::nullopt) {
        if (options.on_progress) options.on_progress(stage, std::nullopt, std::move(detail));
    };
    StreamingMeasurements original = source_measurements(path, request, options);
    BuiltChain chain = build_chain(request);

    const Json& chain_object = request.proposed.is_null() ? Json::object() : request.proposed;
    const double norm = normalisation_gain(chain_object, original.integrated_lufs);
    const double duration = static_cast<double>(request.info.frames) / static_cast<double>(request.rate);
    const OutputGain gain(norm, prepare_automation(options, request.info), request.rate, duration);
    const double ceiling_db = number_or(chain_object, "ceiling", -0.5);
    const double ceiling = std::pow(10.0, ceiling_db / 20.0);
    // The limiter refuses a ceiling above full scale before any staged name exists.
    { processors::StatefulTruePeakLimiter check(ceiling, request.rate); }
    Json log = processing_log(norm, chain.skipped, ceiling_db);

    // Publication: staged names now, renames only when every pass succeeded.
    const fs::path staged_master = detail::reserve_sibling(output_path);
    std::optional<fs::path> staged_ab;
    if (options.ab_path) staged_ab = detail::reserve_sibling(*options.ab_path);
    StreamingMeasurements mastered;
    try {
        say("rendering", "Rendering full mix");
        mastered = render_master(path, staged_master, request, chain.processors, gain, ceiling, options);
        if (options.ab_path) {
            say("ab_reference");
            write_ab_copy(path, *staged_ab, request, original, mastered, options);
        }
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
    result.sample_rate = request.rate;
    result.channels = static_cast<int>(request.channels);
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
