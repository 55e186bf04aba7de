#include "velmora/mastering/master_track.hpp"

#include "velmora/analysis/loudness.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/core/memory_policy.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/mastering/tone_stages.hpp"
#include "velmora/processors/dc.hpp"
#include "velmora/processors/limiter.hpp"
#include "velmora/processors/loudness_push.hpp"
#include "velmora/streaming/render.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace fs = std::filesystem;
using processors::ChainContext;
using processors::number_or;
using processors::value_or;

namespace {

constexpr double kDcBlockHz = 5.0;
constexpr FrameCount kLineChunk = 65536;  // frames per chunk of a production line: stays in the cache

// The one meter of a run: integrated loudness at the source's rate (-inf for silence or
// windows shorter than one 400 ms block). Fed the whole buffer in one call, so that its
// K-weighting, powers and window sums run side by side from end to end; its scratch stays
// some megabytes whatever the length.
class Meter {
public:
    explicit Meter(int rate) : rate_(rate) {}
    template <typename T>
    double integrated(const Frames<T>& audio) const {
        loudness::BlockAccumulator acc(static_cast<double>(rate_), audio.channels());
        acc.add(audio.data(), audio.frames());
        return acc.integrated_lufs();
    }

private:
    int rate_;
};

// The crest factor of samples handed over in order, a stretch at a time: the sum of squares is
// taken in the samples' order, which decides the value.
class CrestSums {
public:
    void add(const double* x, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            sum_ += x[i] * x[i];
            peak_ = std::max(peak_, std::abs(x[i]));
        }
        count_ += n;
    }
    // Peak over RMS in dB; 0 for silence or nothing.
    double crest_db() const {
        const double rms = count_ == 0 ? 0.0 : std::sqrt(sum_ / static_cast<double>(count_));
        return rms > 1e-10 ? 20.0 * std::log10(peak_ / rms) : 0.0;
    }

private:
    double sum_ = 0.0, peak_ = 0.0;
    std::size_t count_ = 0;
};

Json finite_or_null(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

// Writing over the source would destroy it before the A/B reference reads it again.
void refuse_source(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    if (fs::exists(destination, ec) && fs::equivalent(source, destination, ec))
        throw ValueError("output path is the source file: " + destination.string());
}

constexpr std::size_t kStretch = std::size_t{1} << 20;  // samples per task of a loop on the pool

// Returns the linear gain applied.
double scale(AudioBuffer& audio, double gain_db) {
    const double g = std::pow(10.0, gain_db / 20.0);
    double* x = audio.data();
    parallel_for_stretches(audio.samples().size(), kStretch, [x, g](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) x[k] *= g;
    });
    return g;
}

// `accurate`: detect as other true-peak meters read (the last limiter, whose output is the
// master); the earlier ones only shape the loudness push and use the cheaper standard detection.
// `known`: what the limiter before learned of this buffer's peaks, kept for the next.
// `true_peak`: the result's true peak when the limiter read it along the way.
double limit(AudioBuffer& audio, double ceiling, int rate, bool accurate = false,
             processors::LimiterPeakBounds* known = nullptr, std::optional<double>* true_peak = nullptr) {
    processors::TruePeakLimitOptions o;
    o.accurate_detection = accurate;
    auto limited = processors::limit_true_peak(std::move(audio), ceiling, static_cast<double>(rate), o, known);
    audio = std::move(limited.audio);
    if (true_peak) *true_peak = limited.true_peak;
    return limited.reduction_db;
}

// A streaming-size file goes whole to the two-pass streaming render.
MasterResult streaming_branch(const fs::path& path, const Json& report, const MasterOptions& options) {
    if (options.return_audio) throw ValueError("return_audio=True is unavailable for streaming renders");
    if (!options.write_file) throw ValueError("streaming renders require write_file=True");
    const std::string stem = path.stem().string();
    StreamingRenderOptions o;
    if (options.write_ab)
        o.ab_path = options.overwrite ? *options.output_dir / (stem + "_ref_ab.wav")
                                      : resolve_output_path(*options.output_dir, stem, "ref_ab", false);
    o.bit_depth = options.bit_depth;
    o.on_progress = options.on_progress;
    o.start_frame = options.start_frame;
    o.frames = options.frames;
    o.automation = options.automation;
    const fs::path output =
        resolve_output_path(*options.output_dir, stem, options.overwrite ? "" : "mastered", options.overwrite);
    const StreamingRenderResult r = render_streaming(path, report, output, o);
    return MasterResult{streaming_result(r, path, options.write_ab ? 3 : 2, false), std::nullopt, std::nullopt};
}

// The A/B reference: the whole source brought to the master's loudness, scaled back under
// full scale when that gain would clip; the source unchanged when either loudness is not finite.
// `known_source_lufs`: the source's loudness when it has been measured already.
void write_ab_reference(const fs::path& path, const fs::path& destination, double mastered_lufs, const Meter& meter,
                        long long bit_depth, std::optional<double> known_source_lufs) {
    auto [source, rate] = read_audio(path);
    const double source_lufs = known_source_lufs ? *known_source_lufs : meter.integrated(source);
    if (std::isfinite(mastered_lufs) && std::isfinite(source_lufs)) {
        const double gain = std::pow(10.0, (mastered_lufs - source_lufs) / 20.0);
        // Every sample on its own, so in stretches on the pool; the peak is the largest of the
        // stretches' peaks, which is exact whatever their order.
        float* x = source.data();
        const std::size_t n = source.samples().size();
        std::vector<double> peaks((n + kStretch - 1) / kStretch, 0.0);
        parallel_for_stretches(n, kStretch, [x, gain, &peaks](std::size_t begin, std::size_t end) {
            double peak = 0.0;
            for (std::size_t k = begin; k < end; ++k) {
                x[k] = static_cast<float>(static_cast<double>(x[k]) * gain);
                peak = std::max(peak, static_cast<double>(std::abs(x[k])));
            }
            peaks[begin / kStretch] = peak;
        });
        const double peak = peaks.empty() ? 0.0 : *std::max_element(peaks.begin(), peaks.end());
        if (peak > 1.0)
            parallel_for_stretches(n, kStretch, [x, peak](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) x[k] = static_cast<float>(static_cast<double>(x[k]) / peak);
            });
    }
    WriteOptions o;
    o.bit_depth = bit_depth;
    write_audio(destination, source, rate, o);
}

MasterResult full_buffer_chain(const fs::path& path, const Json& report, const MasterOptions& options) {
    const auto proposed_it = report.is_object() ? report.find("proposed") : report.end();
    if (!report.is_object() || proposed_it == report.end() || !proposed_it->is_object())
        throw KeyError("the report has no proposed chain object");
    const Json& proposed = *proposed_it;
    const auto mode = report.find("mode");
    const bool vinyl = mode != report.end() && mode->is_string() && mode->get<std::string>() == "vinyl";
    const ProgressFn& progress = options.on_progress;
    auto say = [&progress](const std::string& stage, std::optional<double> f = std::nullopt,
                           std::optional<std::string> detail = std::nullopt) {
        if (progress) progress(stage, f, std::move(detail));
    };

    // Stages 1-2: the window as read (widened to the chain's precision as it is read), and its
    // measures, side by side: the loudness's filter is one serial chain, taken first, while the
    // true peak's blocks share the other workers. The true peak reads the samples as the floats
    // they were read as. Beside them, the pages of about one more track of doubles, which the
    // transient shaper's and the de-esser's bands and the limiters' peaks will take, are faulted
    // in on the workers the measures leave idle.
    say("reading");
    // Plain variables, not a structured binding: the lambdas below capture them.
    auto read = read_audio_widened(path, options.start_frame, options.frames);
    AudioBuffer audio = std::move(read.first);
    const int rate = read.second;
    if (audio.empty()) throw ValueError("no audio to master in the window of " + path.filename().string());
    const Meter meter(rate);
    double original_lufs = 0.0, original_peak = 0.0;
    {
        MemoryAhead ahead(audio.samples().size() * sizeof(double));
        parallel_for(3, [&](std::size_t i) {
            if (i == 0)
                original_lufs = meter.integrated(audio);
            else if (i == 1)
                original_peak = measure_true_peak_of_floats(audio, rate);
            else
                ahead.fault();
        });
    }

    ChainContext ctx(proposed, vinyl, rate, progress);
    audio = mastering::run_tone_stages(std::move(audio), ctx);

    // Stage 22: the target backs off for a peaky master, which the limiter would flatten. Its
    // crest and stage 23's DC blocker share one pass over the track, as a production line: the
    // crest reads a chunk before the blocker changes it.
    const bool normalize = !proposed.contains("normalize") || truthy(proposed["normalize"]);
    CrestSums crest_sums;
    if (!audio.empty()) {
        processors::DcBlocker blocker;
        blocker.prepare(audio.channels(), rate, kDcBlockHz);
        const FrameCount frames = audio.frames();
        const ChannelCount channels = audio.channels();
        double* x = audio.data();
        auto length = [frames](std::size_t k) { return std::min(kLineChunk, frames - k * kLineChunk); };
        run_chunk_line((frames + kLineChunk - 1) / kLineChunk,
                       {[&](std::size_t k) {
                            if (normalize) crest_sums.add(x + k * kLineChunk * channels, length(k) * channels);
                        },
                        [&](std::size_t k) { blocker.process(x + k * kLineChunk * channels, length(k)); }});
    }
    PushPlan push;
    if (normalize) {
        push = push_plan(number_or(proposed, "target_lufs", -8.0), crest_sums.crest_db());
        if (push.backoff_db > 0.1)
            ctx.log("Adaptive LUFS target (" + numfmt::fixed(push.backoff_db, 1) + "dB back-off, post-crest " +
                        numfmt::fixed(push.crest_db, 1) + "dB)",
                    true);
    } else {
        ctx.log("Normalize (loudness push)", false);
    }

    // Stage 24: the first limiter.
    const Json ceiling_value = value_or(proposed, "ceiling", -0.5);
    const double ceiling = std::pow(10.0, number_or(proposed, "ceiling", -0.5) / 20.0);
    const std::string limiter_step = "Peak limiter (ceiling " + numfmt::plain(ceiling_value) + " dBTP)";
    say("limiting", 0.0, limiter_step);
    // The push's limiters read the same buffer, only scaled: its blocks that the scaling keeps
    // under the ceiling need no new reading.
    processors::LimiterPeakBounds known_peaks;
    const double first_reduction = limit(audio, ceiling, rate, false, &known_peaks);
    say("limiting", 1.0);
    ctx.log(limiter_step, true)["max_reduction_db"] = numfmt::round_to(first_reduction, 1);

    // Stage 25: push towards the target; boosts are capped per round, cuts are not, and the
    // loop stops once the limiter has taken the budget the crest allows (the rule the
    // streaming route keeps).
    if (normalize) {
        say("normalizing", std::nullopt, "Loudness push to " + numfmt::fixed(push.target_lufs, 1) + " LUFS");
        push_toward_target(
            push.target_lufs, push.budget_lu, [&] { return meter.integrated(audio); },
            [&](double step_db) {
                known_peaks.scaled(scale(audio, step_db));
                limit(audio, ceiling, rate, false, &known_peaks);
            });
    }

    // Stage 26: whether or not the push ran.
    audio = processors::dc_block(std::move(audio), rate, kDcBlockHz);
    std::optional<double> final_peak;  // the master's true peak, when the last limiter read it
    limit(audio, ceiling, rate, true, nullptr, &final_peak);
    if (!all_finite(audio)) throw ValueError("the master contains non-finite samples");

    // Stage 27: writing.
    say("writing");
    const std::string stem = path.stem().string();
    std::optional<fs::path> output;
    if (options.write_file) {
        output = resolve_output_path(*options.output_dir, stem, options.overwrite ? "" : "mastered", options.overwrite);
        refuse_source(path, *output);
    }

    // Stage 28: the final measures, taken while the file is written and the caller takes the
    // samples (all only read the master; a file's write is mostly the kernel copying and
    // flushing, on a thread of its own).
    double mastered_lufs = 0.0, mastered_peak = 0.0;
    // The rounded copy's storage is the calling thread's (pool threads' heaps keep what they take).
    std::optional<FloatBuffer> rounded;
    if (options.return_float_audio)
        rounded.emplace(audio.frames(), audio.channels(), zeros_on_pool<float>(audio.samples().size()));
    // The loudness's serial filter goes first; the rounding and the true peak run in stretches
    // on whichever workers are free.
    parallel_for(4, [&](std::size_t i) {
        if (i == 0) {
            mastered_lufs = meter.integrated(audio);
        } else if (i == 1) {
            if (!rounded) return;
            const double* from = audio.data();
            float* to = rounded->data();
            parallel_for_stretches(audio.samples().size(), kStretch, [from, to](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) to[k] = static_cast<float>(from[k]);
            });
            if (options.on_float_audio) options.on_float_audio(*rounded, rate);
        } else if (i == 2) {
            mastered_peak = final_peak ? *final_peak : measure_true_peak(audio, rate);
        } else {
            if (!output) return;
            WriteOptions o;
            o.bit_depth = options.bit_depth;
            write_audio(*output, audio, rate, o);
        }
    });
    const bool short_of_target = normalize && !target_reached(mastered_lufs, push.target_lufs);
    if (short_of_target) ctx.entries().push_back(target_not_reached_entry(mastered_lufs, push.target_lufs));

    // Stage 29: the A/B reference, from the whole source (not the window).
    if (options.write_ab && options.write_file) {
        say("ab_reference");
        const fs::path ab = options.overwrite ? *options.output_dir / (stem + "_ref_ab.wav")
                                              : resolve_output_path(*options.output_dir, stem, "ref_ab", false);
        refuse_source(path, ab);
        // A window from the start to the end is the whole source, measured already.
        const bool whole = options.start_frame <= 0 && options.frames < 0;
        write_ab_reference(path, ab, mastered_lufs, meter, options.bit_depth,
                           whole ? std::optional<double>(original_lufs) : std::nullopt);
    }

    MasterResult result;
    Json& r = result.record;
    r = Json::object();
    r["file"] = path.filename().string();
    r["output_path"] = output ? Json(output->string()) : Json(nullptr);
    r["original_lufs"] = finite_or_null(original_lufs);
    r["original_peak"] = original_peak;
    r["mastered_lufs"] = finite_or_null(mastered_lufs);
    r["mastered_peak"] = mastered_peak;
    r["processing_log"] = std::move(ctx.entries());
    r["sample_rate"] = rate;
    r["channels"] = audio.channels();
    if (short_of_target) r["target_not_reached"] = target_not_reached_field(mastered_lufs, push.target_lufs);
    if (options.return_audio) result.audio = std::move(audio);
    result.float_audio = std::move(rounded);
    return result;
}

}  // namespace

double post_chain_crest_db(const AudioBuffer& audio) {
    CrestSums sums;
    sums.add(audio.data(), audio.samples().size());
    return sums.crest_db();
}

fs::path resolve_output_path(const fs::path& output_dir, const std::string& stem, const std::string& suffix,
                             bool overwrite) {
    if (overwrite) return output_dir / (stem + suffix + ".wav");
    const std::string base = stem + "__" + suffix;
    std::error_code ec;
    fs::path candidate = output_dir / (base + ".wav");
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    for (int v = 2; v <= 99; ++v) {
        candidate = output_dir / (base + "_v" + std::to_string(v) + ".wav");
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    throw RuntimeError("Too many versions for " + base + " in " + output_dir.string());
}

MasterResult master_track(const fs::path& path, const Json& report, const MasterOptions& options) {
    if (options.write_file) {
        if (!options.output_dir) throw ValueError("output_dir is required when write_file is true");
        fs::create_directories(*options.output_dir);
    }
    const AudioInfo info = read_audio_info(path);
    if (should_stream(info)) return streaming_branch(path, report, options);
    return full_buffer_chain(path, report, options);
}

}  // namespace velmora
