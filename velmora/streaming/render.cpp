#include "velmora/streaming/render.hpp"

#include "velmora/core/crew.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/spool.hpp"
#include "velmora/io/staged_files.hpp"
#include "velmora/processors/chain_context.hpp"
#include "velmora/processors/finish.hpp"
#include "velmora/processors/loudness_push.hpp"
#include "velmora/streaming/block_pipeline.hpp"
#include "velmora/streaming/chain.hpp"
#include "velmora/streaming/processors.hpp"
#include "velmora/streaming/render_request.hpp"
#include "velmora/streaming/render_stages.hpp"
#include "velmora/streaming/stretch_of_whole.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

std::int64_t window_length(std::int64_t file_frames, std::int64_t start_frame, std::int64_t frames) {
    const std::int64_t rest = std::max<std::int64_t>(0, file_frames - start_frame);
    return frames == -1 ? rest : std::max<std::int64_t>(0, std::min(frames, rest));
}

StreamingMeasurements measure_streaming(const fs::path& path, const ProgressFn& on_progress, std::int64_t start_frame,
                                        std::int64_t frames, StreamingMeter::Series series) {
    const AudioInfo info = read_audio_info(path);
    if (start_frame < 0 || frames < -1)
        throw ValueError("start_frame must be non-negative and frames must be -1 or greater");
    if (on_progress) on_progress("measuring", std::nullopt, std::nullopt);

    const std::int64_t length = window_length(info.frames, start_frame, frames);
    StreamingMeter meter(static_cast<double>(info.sample_rate), STREAMING_BLOCK_FRAMES, length, series);
    auto blocks = iter_audio_blocks<float>(path, STREAMING_BLOCK_FRAMES, start_frame, frames);
    // The blocks' loops run on the caller's crew, or on one of this measurement's own.
    std::optional<Crew> own;
    if (Crew::current() == nullptr) own.emplace(worker_count() - 1);
    const Crew::Membership joined(own ? &*own : nullptr);
    // The next block is read while the current one is measured.
    FloatBuffer buffers[2];
    std::size_t current = 0;
    bool more = blocks.next(buffers[current]);
    while (more) {
        parallel_for(2, [&](std::size_t task) {
            if (task == 0)
                more = blocks.next(buffers[1 - current]);
            else
                meter.update(buffers[current]);
        });
        current = 1 - current;
    }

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
using rendering::RenderRequest;

constexpr double kDcBlockHz = 5.0;
constexpr const char* kSkippedReason = "Continuity-first streaming policy";
// The stateful limiter aims at this share of the ceiling: below it, it changes nothing.
constexpr double kLimiterAim = 0.99;

// Independent meters interpolate with other filters than the limiter's detection and read
// steep, clipped material up to about a tenth of a dB higher; the limiter aims this far
// under the ceiling so that the master's true peak stays under it on them too.
constexpr double kIndependentMeterMarginDb = 0.15;

// The limiter's ceiling, linear: the user's ceiling less the margin for independent meters.
double limiter_ceiling(const RenderRequest& request) {
    return db_to_linear(request.ceiling_db - kIndependentMeterMarginDb);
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

// "Rendering full mix · N%" once per whole percent reached, N running from 0 to 100 over the
// whole render: each pass over the window takes its own stretch of the percents.
class PercentReporter {
public:
    PercentReporter(const StreamingRenderOptions& options, std::int64_t length) : options_(options), length_(length) {}

    /// The next pass runs from `from` to `to` percent.
    void span(int from, int to) {
        from_ = from;
        to_ = to;
    }

    /// `done` frames of the window through the current pass.
    void at(std::int64_t done) {
        if (length_ <= 0 || !options_.on_progress) return;
        const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(length_));
        const auto percent = static_cast<std::int64_t>(from_ + fraction * (to_ - from_));
        if (percent < next_) return;
        options_.on_progress("rendering", std::nullopt, "Rendering full mix \u00b7 " + std::to_string(percent) + "%");
        next_ = percent + 1;
    }

private:
    const StreamingRenderOptions& options_;
    std::int64_t length_;
    int from_ = 0, to_ = 100;
    std::int64_t next_ = 0;
};

// Pass two: every block of the window through the chain, the final DC block, the automation
// and a meter (each stage on its own thread) into the spool; returns what the chain made,
// measured.
StreamingMeasurements run_chain(const fs::path& path, const fs::path& spool_path, const RenderRequest& request,
                                StreamingChain& chain, rendering::AutomationGain& automation,
                                const StreamingRenderOptions& options, PercentReporter& percent) {
    // A stretch of a whole keeps its blocks' loudness, for learning its limiting by level.
    StreamingMeter meter(static_cast<double>(request.rate), STREAMING_BLOCK_FRAMES, std::nullopt,
                         options.stretch ? StreamingMeter::Series::Keep : StreamingMeter::Series::Drop);
    chain.push_back(std::make_unique<StatefulDCBlock>(request.channels, request.rate, kDcBlockHz));
    chain.push_back(std::make_unique<rendering::AutomationStage>(automation, options.start_frame));
    chain.push_back(std::make_unique<rendering::MeterStage>(meter));
    SpoolWriter spool(spool_path);
    std::int64_t done = 0;
    auto blocks = iter_audio_blocks<double>(path, options.block_frames, options.start_frame, options.frames);
    const auto take = [&](PipelineItem& item) {
        if (!item.block.empty()) spool.write(item.block);
        if (item.last) return;
        done += item.advance;
        percent.at(done);
    };
    run_pipelined(
        chain, request.channels, [&](AudioBuffer& block) { return blocks.next(block); }, take,
        static_cast<unsigned>(worker_count()));
    spool.close();
    // The chain's work is done: its buffers go before the later passes need theirs.
    chain.clear();
    return meter.finalize();
}

// ---- the loudness: one gain before the limiter ----------------------------------------------

struct LoudnessPlan {
    bool normalize = false;    ///< the push is on and the chain's output has a loudness
    double target_lufs = 0.0;  ///< after the back-off
    double backoff_db = 0.0;
    double crest_db = 0.0;
    double gain_db = 0.0;
};

// The spool through each of `gains_db` and a limiter at `ceiling`, measured, in one read of the
// spool (read on a thread of its own while the probes work).
template <typename Read>
auto read_limited(const fs::path& spool_path, const RenderRequest& request, const std::vector<double>& gains_db,
                  double ceiling, loudness::BlockAccumulator::Keep keep, Read read) {
    // Each pass's threads free their buffers into heaps of their own, which the next pass's
    // threads may not reuse: handed back, they are not counted twice.
    release_free_memory();
    SpoolReader spool(spool_path, request.channels, STREAMING_BLOCK_FRAMES);
    StreamingChain stages;
    stages.push_back(std::make_unique<rendering::ProbeStage>(gains_db, ceiling, request.rate, request.channels, keep));
    const auto& probe = static_cast<const rendering::ProbeStage&>(*stages.front());
    run_pipelined(
        stages, request.channels, [&](AudioBuffer& block) { return spool.next(block); }, [](PipelineItem&) {}, 1);
    return read(probe);
}

// The integrated loudness of the limited spool at each gain.
std::vector<double> limited_loudness(const fs::path& spool_path, const RenderRequest& request,
                                     const std::vector<double>& gains_db, double ceiling) {
    return read_limited(spool_path, request, gains_db, ceiling, loudness::BlockAccumulator::Keep::Histogram,
                        [](const rendering::ProbeStage& p) { return p.lufs(); });
}

// What the limiter takes from the window's gating blocks by their level, learnt from the spool
// limited at gains from 3 dB under `gain_db` to 3 dB past the gain that brings the window's
// loudest block to `loudest_lufs` (one read; at most 16 gains).
LimitingByLevel limiting_by_level(const fs::path& spool_path, const RenderRequest& request,
                                  const StreamingMeasurements& made, double gain_db, double loudest_lufs) {
    double window_loudest = -INFINITY;
    for (const auto& [end, lufs] : made.short_term) window_loudest = std::max(window_loudest, lufs);
    const double top = gain_db + 3.0 + std::max(0.0, loudest_lufs - (window_loudest + gain_db));
    const double bottom = gain_db - 3.0;
    const double step = std::max(1.0, (top - bottom) / 15.0);
    std::vector<double> gains;
    for (double g = bottom; g <= top + 1e-9; g += step) gains.push_back(g);
    const auto blocks =
        read_limited(spool_path, request, gains, limiter_ceiling(request), loudness::BlockAccumulator::Keep::List,
                     [](const rendering::ProbeStage& p) { return p.blocks(); });
    LimitingByLevel limiting;
    for (std::size_t k = 0; k < gains.size(); ++k)
        for (std::size_t b = 0; b < blocks[k].size() && b < made.short_term.size(); ++b)
            limiting.add(made.short_term[b].second + gains[k], blocks[k][b]);
    return limiting;
}

// The loudness of the limited master at a total gain before the limiter: below the limiter's
// threshold it follows the gain exactly; above it, the limiter shapes it, and the loudness is
// read from the limited spool itself. A read runs a few gains at once (one detection serves
// them all): the asked gain and gains just around it, where the push's next rounds land as
// it closes on its target. Between two read gains the loudness is interpolated only when they
// lie within kNarrowDb; over a wider gap the limiter's bend would put the straight line
// between them a fraction of a dB off, so the gain is read.
class LimitedLoudness {
public:
    LimitedLoudness(const StreamingMeasurements& made, const RenderRequest& request, const fs::path& spool_path)
        : request_(request), spool_path_(spool_path) {
        const double aim_db = linear_to_db(kLimiterAim * limiter_ceiling(request));
        limiting_from_ = aim_db - linear_to_db(made.true_peak);
        base_ = made.integrated_lufs;
    }

    double at(double gain_db) {
        if (!(gain_db > limiting_from_)) return base_ + gain_db;
        if (const auto near = narrow_bracket(gain_db)) return *near;
        read_around(gain_db);
        return *narrow_bracket(gain_db);
    }

    /// Reads of the spool so far.
    int reads() const noexcept { return reads_; }

private:
    // The loudness at `gain_db` from read gains at most kNarrowDb apart around it; none when
    // there are none.
    std::optional<double> narrow_bracket(double gain_db) const {
        const auto above = known_.lower_bound(gain_db);
        if (above != known_.end() && above->first == gain_db) return above->second;
        if (above == known_.end() || above == known_.begin()) return std::nullopt;
        const auto below = std::prev(above);
        if (above->first - below->first > kNarrowDb) return std::nullopt;
        const double t = (gain_db - below->first) / (above->first - below->first);
        return below->second + t * (above->second - below->second);
    }

    void read_around(double gain_db) {
        std::vector<double> gains;
        for (double offset : kReadOffsetsDb) gains.push_back(gain_db + offset);
        const std::vector<double> lufs = limited_loudness(spool_path_, request_, gains, limiter_ceiling(request_));
        for (std::size_t k = 0; k < gains.size(); ++k) known_[gains[k]] = lufs[k];
        ++reads_;
    }

    // Gains read around an asked one, dB: the push closes on its target from below in ever
    // smaller steps, or cuts once from above.
    static constexpr double kReadOffsetsDb[] = {-0.5, -0.25, -0.1, 0.0, 0.1, 0.25, 0.5, 1.0};
    static constexpr double kNarrowDb = 0.25;

    const RenderRequest& request_;
    const fs::path& spool_path_;
    double limiting_from_ = 0.0;
    double base_ = 0.0;
    std::map<double, double> known_;  ///< gain dB -> LUFS, read
    int reads_ = 0;
};

// The gain that brings the limited master to the target by the push rule of the full-buffer
// route: its rounds run on the loudness the limited master has at each total gain, read from
// the limited spool, so the loudness the limiter takes is measured as on that route. A window
// rendered as a stretch of the whole takes the gain the whole's render would: the push runs on
// the whole's loudness, modelled from its blocks and this window's limiting, with the whole's
// crest.
LoudnessPlan plan_loudness(const StreamingMeasurements& made, const RenderRequest& request, const fs::path& spool_path,
                           const std::optional<StretchOfWhole>& stretch) {
    LoudnessPlan plan;
    if (!truthy(value_or(request.proposed, "normalize", true)) || !std::isfinite(made.integrated_lufs)) return plan;
    plan.normalize = true;
    const PushPlan push = push_plan(number_or(request.proposed, "target_lufs", -8.0),
                                    made.crest_db + (stretch ? stretch->crest_offset_db : 0.0));
    plan.crest_db = push.crest_db;
    plan.backoff_db = push.backoff_db;
    plan.target_lufs = push.target_lufs;
    double gain_db = 0.0;
    const auto step = [&](double step_db) { gain_db += step_db; };
    if (!stretch) {
        LimitedLoudness loudness(made, request, spool_path);
        plan.gain_db = push_toward_target(
            plan.target_lufs, push.budget_lu, [&] { return loudness.at(gain_db); }, step);
        return plan;
    }
    // The whole's blocks as the chain made them, and what the limiter takes from them, learnt
    // from this window around the gain that would bring the whole to its target unlimited.
    const double change = made.integrated_lufs - stretch->window_lufs;
    const LimitingByLevel unlimited;
    const double whole_made = whole_render_loudness(*stretch, change, 0.0, unlimited);
    double loudest = -INFINITY;
    for (double lufs : stretch->block_lufs) loudest = std::max(loudest, lufs + change);
    const double guess = plan.target_lufs - whole_made;
    const LimitingByLevel limiting = limiting_by_level(spool_path, request, made, guess, loudest + guess);
    plan.gain_db = push_toward_target(
        plan.target_lufs, push.budget_lu, [&] { return whole_render_loudness(*stretch, change, gain_db, limiting); },
        step);
    return plan;
}

Json processing_log(const LoudnessPlan& plan, const std::vector<std::string>& skipped, double ceiling_db) {
    Json log = Json::array();
    if (plan.normalize && plan.backoff_db > 0.1)
        log.push_back(Json{{"step", "Adaptive LUFS target (" + numfmt::fixed(plan.backoff_db, 1) +
                                        "dB back-off, post-crest " + numfmt::fixed(plan.crest_db, 1) + "dB)"},
                           {"applied", true}});
    if (plan.normalize && plan.gain_db != 0.0)
        log.push_back(
            Json{{"step", "Streaming normalization (" + numfmt::fixed(plan.gain_db, 1) + "dB)"}, {"applied", true}});
    else
        log.push_back(Json{{"step", "Streaming normalization"}, {"applied", false}});
    for (const auto& label : skipped)
        log.push_back(Json{{"step", "Skipped " + label}, {"applied", false}, {"reason", kSkippedReason}});
    log.push_back(
        Json{{"step", "Peak limiter (ceiling " + numfmt::float_repr(ceiling_db) + " dBTP)"}, {"applied", true}});
    return log;
}

// ---- pass three: the master ------------------------------------------------------------------

// The spool through the gain, the limiter and a meter (each on its own thread) into the staged
// master; returns what was written, measured.
StreamingMeasurements write_master(const fs::path& spool_path, const fs::path& staged_master,
                                   const RenderRequest& request, double gain_db, const StreamingRenderOptions& options,
                                   PercentReporter& percent) {
    release_free_memory();  // as before the probes
    StreamingMeter meter(static_cast<double>(request.rate), STREAMING_BLOCK_FRAMES, std::nullopt,
                         StreamingMeter::Series::Drop);
    AudioBlockWriter writer(staged_master, request.rate, static_cast<int>(request.channels), options.bit_depth, true,
                            request.length);
    StreamingChain stages;
    stages.push_back(std::make_unique<rendering::GainStage>(db_to_linear(gain_db)));
    stages.push_back(std::make_unique<rendering::LimiterStage>(limiter_ceiling(request), request.rate));
    stages.push_back(std::make_unique<rendering::MeterStage>(meter));
    SpoolReader spool(spool_path, request.channels, STREAMING_BLOCK_FRAMES);
    std::int64_t done = 0;
    run_pipelined(
        stages, request.channels, [&](AudioBuffer& block) { return spool.next(block); },
        [&](PipelineItem& item) {
            if (!item.block.empty()) writer.write(item.block);
            if (item.last) return;
            // 100 % waits for the limiter's held frames and the closed file.
            done += item.advance;
            percent.at(std::min(done, request.length - 1));
        },
        static_cast<unsigned>(stages.size()));
    writer.close();
    percent.at(request.length);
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
    release_free_memory();  // as before the probes
    AudioBlockWriter writer(staged_ab, request.rate, static_cast<int>(request.channels), options.bit_depth, true,
                            request.length);
    auto blocks = iter_audio_blocks<double>(path, options.block_frames, options.start_frame, options.frames);
    // Decoding, the gain and the writing each on a thread of their own.
    StreamingChain stages;
    stages.push_back(std::make_unique<rendering::GainStage>(ab_gain));
    run_pipelined(
        stages, request.channels, [&](AudioBuffer& block) { return blocks.next(block); },
        [&](PipelineItem& item) {
            if (!item.block.empty()) writer.write(item.block);
        },
        1);
    writer.close();
}

}  // namespace

StreamingRenderResult render_streaming(const fs::path& path, const Json& report, const fs::path& output_path,
                                       const StreamingRenderOptions& options) {
    const RenderRequest request = rendering::check_request(path, report, output_path, options);
    const auto say = [&](const std::string& stage, std::optional<std::string> detail = std::nullopt) {
        if (options.on_progress) options.on_progress(stage, std::nullopt, std::move(detail));
    };
    BuiltChain chain = build_chain(request);
    rendering::AutomationGain automation(rendering::prepare_automation(options, request.info), request.info);

    // Publication: staged names now, renames only when every pass succeeded.
    const fs::path staged_master = detail::reserve_sibling(output_path);
    std::optional<fs::path> staged_ab;
    if (options.ab_path) staged_ab = detail::reserve_sibling(*options.ab_path);
    const fs::path spool = detail::reserve_sibling(fs::path(output_path).replace_extension(".f32"));
    StreamingRenderResult result;
    // One crew for the whole render: every pass's per-block loops go to it, so none takes a
    // lock. It outlives the passes' threads, which end before anything leaves this function.
    Crew crew(worker_count() - 1);
    const Crew::Membership joined(&crew);
    try {
        // Pass one reads the source while pass two runs the chain: neither needs the other.
        std::future<StreamingMeasurements> source;
        if (!options.original) {
            say("measuring");
            // With one worker allowed it runs on this thread, when its result is needed.
            const auto launch = worker_count() > 1 ? std::launch::async : std::launch::deferred;
            source = std::async(launch, [&] {
                const Crew::Membership measuring(&crew);
                return measure_streaming(path, {}, options.start_frame, options.frames, StreamingMeter::Series::Drop);
            });
        }
        say("rendering", "Rendering full mix");
        PercentReporter percent(options, request.length);
        percent.span(0, RENDER_CHAIN_PERCENT);
        const StreamingMeasurements made =
            run_chain(path, spool, request, chain.processors, automation, options, percent);
        result.original = options.original ? *options.original : source.get();

        LoudnessPlan plan = plan_loudness(made, request, spool, options.stretch);
        percent.span(RENDER_WRITE_PERCENT, 100);
        percent.at(0);
        result.mastered = write_master(spool, staged_master, request, plan.gain_db, options, percent);
        // The written master is checked both ways. Past its target (the limiter read at
        // other gains than the plan's), it is written again lower by the excess: a cut before
        // the limiter only lowers what the limiter has to take. The percent has run its course
        // by then; a second writing reports nothing more.
        if (plan.normalize && !options.stretch && above_target(result.mastered.integrated_lufs, plan.target_lufs)) {
            plan.gain_db -= result.mastered.integrated_lufs - plan.target_lufs;
            result.mastered = write_master(spool, staged_master, request, plan.gain_db, options, percent);
        }
        result.processing_log = processing_log(plan, chain.skipped, request.ceiling_db);
        remove_quietly(spool);
        // A stretch of a whole sits wherever the whole's render puts it, not on the target.
        if (plan.normalize && !options.stretch && !target_reached(result.mastered.integrated_lufs, plan.target_lufs)) {
            result.processing_log.push_back(
                target_not_reached_entry(result.mastered.integrated_lufs, plan.target_lufs));
            result.target_not_reached = target_not_reached_field(result.mastered.integrated_lufs, plan.target_lufs);
        }

        if (options.ab_path) {
            say("ab_reference");
            write_ab_copy(path, *staged_ab, request, result.original, result.mastered, options);
        }
        detail::publish(staged_master, output_path, staged_ab, options.ab_path);
    } catch (...) {
        remove_quietly(spool);
        remove_quietly(staged_master);
        remove_quietly(staged_ab);
        throw;
    }

    say("complete");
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
        const std::string step = entry.value("step", std::string());
        // A missed loudness target is no stage this route lacks.
        if (!entry.value("applied", true) && step != target_not_reached_entry(0.0, 0.0)["step"].get<std::string>())
            limited = true;
        if (step.rfind("Skipped ", 0) == 0) skipped.push_back(step);
    }
    out["streaming_capability_limited"] = limited;
    out["skipped_stages"] = std::move(skipped);
    Json envelope = Json::array();
    for (const auto& e : r.original.envelope) envelope.push_back(Json::array({e[0], e[1], e[2]}));
    out["envelope"] = std::move(envelope);
    if (!r.target_not_reached.is_null()) out["target_not_reached"] = r.target_not_reached;
    return out;
}

}  // namespace velmora
