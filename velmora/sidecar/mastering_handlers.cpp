#include "velmora/sidecar/mastering_handlers.hpp"

#include "velmora/analysis/loudness.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/memory_policy.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/sndfile_support.hpp"
#include "velmora/mastering/master_track.hpp"
#include "velmora/sidecar/args.hpp"
#include "velmora/sidecar/failures.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/startup.hpp"
#include "velmora/streaming/render.hpp"
#include "velmora/streaming/stretch_of_whole.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace velmora::sidecar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStreamingRequired =
    "This file exceeds the in-memory budget. It masters through the streaming route: measure, then render to disk.";

// ---- argument checks --------------------------------------------------------------------

// The request's report with the chain overrides written into its `proposed` object.
// `message` is the failure text for a report or chain that is not an object.
Json checked_report(const Json& args, const char* report_message, const char* proposed_message) {
    const auto it = args.find("report");
    if (it == args.end() || !it->is_object()) throw HandlerError(ErrorCode::BadRequest, report_message);
    const auto proposed = it->find("proposed");
    if (proposed == it->end() || !proposed->is_object()) throw HandlerError(ErrorCode::BadRequest, proposed_message);
    check_eq_bands(*proposed);
    return *it;
}

void override_number(const Json& args, const char* key, Json& proposed) {
    if (absent_or_null(args, key)) return;
    const auto n = as_number(args[key]);
    if (!n) throw HandlerError(ErrorCode::BadRequest, std::string("args.") + key + " must be a number");
    proposed[key] = *n;
}

void override_normalize(const Json& args, Json& proposed) {
    if (absent_or_null(args, "normalize")) return;
    if (!args["normalize"].is_boolean()) throw HandlerError(ErrorCode::BadRequest, "args.normalize must be a boolean");
    proposed["normalize"] = args["normalize"];
}

// A JSON integer of at least `minimum` (true, false, fractions and exponents refused),
// saturated at the largest int64 value.
std::int64_t whole_arg(const Json& args, const char* key, std::int64_t minimum, const char* message) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) throw HandlerError(ErrorCode::BadRequest, message);
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        const auto big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        const std::int64_t clamped = v > big ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
        if (clamped < minimum) throw HandlerError(ErrorCode::BadRequest, message);
        return clamped;
    }
    const auto v = it->get<std::int64_t>();
    if (v < minimum) throw HandlerError(ErrorCode::BadRequest, message);
    return v;
}

// ---- failures of the chain ---------------------------------------------------------------

// The chain's failures: decode errors keep their code, the audio library's are UNREADABLE, the
// disk's WRITE_FAILED, anything else MASTER_FAILED.
FailureCodes chain_failures(const std::string& write_prefix) {
    FailureCodes codes{ErrorCode::MasterFailed, "master_track raised: "};
    codes.write_prefix = write_prefix;
    return codes;
}

// Writing a file: the disk's failures are WRITE_FAILED, anything else passes on.
FailureCodes write_failures(const std::string& write_prefix) {
    return FailureCodes{ErrorCode::Internal, "", true, write_prefix, ErrorCode::WriteFailed, write_prefix};
}

// ---- folders -------------------------------------------------------------------------------

// A fresh folder "{prefix}XXXXXX" in the system temporary folder, mode 0700.
fs::path make_private_dir(const std::string& prefix) {
    std::string tmpl = (system_temp_dir() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw fs::filesystem_error("cannot create a private folder", fs::path(tmpl),
                                   std::error_code(errno, std::generic_category()));
    return fs::path(tmpl);
}

std::optional<fs::path> artifact_dir() {
    const char* dir = std::getenv("CORVANE_ARTIFACT_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return fs::path(dir);
}

// This process's preview folder, made on first use and made again if it has gone or is no
// longer private (so nothing is ever written through a folder someone else controls).
fs::path ensure_preview_dir() {
    if (auto dir = preview_dir(); dir && private_dir(*dir)) return *dir;
    fs::path dir = make_private_dir(engine_folder_prefix("velmora_preview_"));
    set_preview_dir(dir);
    return dir;
}

// Removes a symbolic link at `path` so the writer replaces it instead of writing through it.
void unlink_if_symlink(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
}

// Deletes a folder with everything in it when the scope ends, ignoring errors.
struct RemoveOnExit {
    fs::path dir;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// ---- master's artifact ---------------------------------------------------------------------

fs::path write_artifact(const fs::path& source, const FloatBuffer& samples, int rate) {
    const std::string stem = source.stem().string();
    const auto dir = artifact_dir();
    fs::path destination;
    WriteOptions options;
    options.float_samples = true;
    if (dir) {
        fs::create_directories(*dir);
        destination = *dir / (stem + "__mastered");
        options.format = "WAV";  // the artifact's name has no extension
    } else {
        destination = fallback_render_dir() / (stem + "_mastered.wav");
    }
    std::error_code ec;
    if (fs::exists(destination, ec) && fs::equivalent(source, destination, ec))
        throw ValueError("the artifact path is the source file: " + destination.string());
    write_audio(destination, samples, rate, options);
    if (dir) prune_old_artifacts(*dir, stem, {destination});
    return destination;
}

}  // namespace

void check_eq_bands(const Json& proposed) {
    const auto eq = proposed.find("eq");
    if (eq != proposed.end() && eq->is_array() && eq->size() > MAX_EQ_BANDS)
        throw HandlerError(ErrorCode::BadRequest, "args.report.proposed.eq holds " + std::to_string(eq->size()) +
                                                      " bands; at most " + std::to_string(MAX_EQ_BANDS));
}

void check_source(const fs::path& path, int channels, const FailureCodes& codes) {
    mapped_failures(codes, [&] { loudness::require_measurable_channels(static_cast<std::size_t>(channels)); });
    require_audio(path);
}

std::optional<AutomationSpec> read_automation(const Json& args) {
    if (absent_or_null(args, "automation")) return std::nullopt;
    AutomationSpec spec;
    try {
        spec = AutomationSpec::from_dict(args["automation"]);
    } catch (const std::exception& e) {
        throw HandlerError(ErrorCode::InvalidAutomation, failure_text(e));
    }
    if (spec.ramp_seconds != AUTOMATION_RAMP_SECONDS || spec.max_gain_db != AUTOMATION_MAX_GAIN_DB)
        throw HandlerError(ErrorCode::InvalidAutomation, "unsupported automation constants");
    return spec;
}

fs::path fallback_render_dir() {
    static std::mutex mutex;
    static std::optional<fs::path> made;  // this process's own folder, once the shared name failed
    std::lock_guard lock(mutex);
    const fs::path named = system_temp_dir() / "corvane-render";
    if (::mkdir(named.c_str(), 0700) == 0 || errno == EEXIST) {
        if (private_dir(named)) return named;
    }
    if (!made || !private_dir(*made)) made = make_private_dir("corvane-render-");
    return *made;
}

// ---- master -----------------------------------------------------------------------------------

Reply master(const Json& args, const ProgressFn& progress) {
    const fs::path path = resolve_input_path(args);
    const AudioInfo info = read_audio_info(path);
    if (should_stream(info)) throw HandlerError(ErrorCode::StreamingRenderRequired, kStreamingRequired);
    const auto automation = read_automation(args);
    Json report =
        checked_report(args, "args.report must be an analyzer report object", "args.report.proposed must be present");
    check_source(path, info.channels, chain_failures("output write failed: "));
    Json& proposed = report["proposed"];
    override_number(args, "target_lufs", proposed);
    override_number(args, "ceiling", proposed);
    override_normalize(args, proposed);

    MasterOptions options;
    options.write_file = false;
    options.write_ab = flag(args, "write_ab");
    options.overwrite = flag(args, "overwrite");
    options.on_progress = progress;
    options.automation = automation;
    // The wire carries 32-bit floats; the chain's doubles are rounded to the nearest. The
    // artifact is written from them while the chain takes its last measures; its failure is
    // told as a write's, once the chain has returned.
    options.return_float_audio = true;
    fs::path artifact;
    std::exception_ptr artifact_failure;
    options.on_float_audio = [&](const FloatBuffer& rounded, int rate) {
        try {
            artifact = write_artifact(path, rounded, rate);
        } catch (...) {
            artifact_failure = std::current_exception();
        }
    };
    MasterResult result =
        mapped_failures(chain_failures("output write failed: "), [&] { return master_track(path, report, options); });
    auto samples = std::make_shared<const FloatBuffer>(std::move(result.float_audio.value()));

    Json data = std::move(result.record);
    data["frames"] = samples->frames();
    data["audio_b64"] = "";  // holds the member's place; the text is streamed
    data["output_path"] = mapped_failures(write_failures("output write failed: "), [&] {
                              if (artifact_failure) std::rethrow_exception(artifact_failure);
                              return artifact;
                          }).string();
    data["streaming_render"] = false;
    return Reply(std::move(data), StreamedText{"audio_b64", [samples](std::ostream& out) {
                                                   base64_write_f32le(out, samples->samples());
                                               }});
}

// The wire carries a non-finite level as null; the record reader needs numbers.
StreamingMeasurements read_measurements(const Json& value) {
    if (!value.is_object())
        throw HandlerError(ErrorCode::BadRequest, "args.measurements must be a measure result object or null");
    Json m = value;
    for (const char* key : {"integrated_lufs", "true_peak", "rms", "peak", "crest_db"}) {
        const auto it = m.find(key);
        if (it != m.end() && it->is_null())
            *it = std::string(key) == "integrated_lufs" ? -std::numeric_limits<double>::infinity()
                                                        : std::numeric_limits<double>::quiet_NaN();
    }
    // The envelope is drawn from at most this many buckets; a longer list is no measure result.
    if (const auto env = m.find("envelope");
        env != m.end() && env->is_array() && env->size() > StreamingMeter::MAX_ENVELOPE_BUCKETS)
        throw HandlerError(ErrorCode::BadRequest, "args.measurements is malformed: envelope holds " +
                                                      std::to_string(env->size()) + " points; at most " +
                                                      std::to_string(StreamingMeter::MAX_ENVELOPE_BUCKETS));
    StreamingMeasurements read;
    try {
        read = StreamingMeasurements::from_dict(m);
    } catch (const std::exception& e) {
        throw HandlerError(ErrorCode::BadRequest, "args.measurements is malformed: " + failure_text(e));
    }
    // A meter reads -infinity (nothing passed the gates) or a loudness from the absolute gate up
    // to what the measured peak allows; anything else was not measured, and would be echoed as
    // the source's loudness.
    const double lufs = read.integrated_lufs;
    const double loudest = loudness::loudest_reading_lufs(read.true_peak);
    if (lufs != -std::numeric_limits<double>::infinity() && !(lufs >= loudness::ABSOLUTE_GATE_LUFS && lufs <= loudest))
        throw HandlerError(ErrorCode::BadRequest,
                           "args.measurements is malformed: integrated_lufs " + numfmt::literal(Json(lufs)) +
                               " is outside what a meter reads (-70.0 up to " + numfmt::fixed(loudest, 1) +
                               " LUFS for a true peak of " + numfmt::literal(Json(read.true_peak)) + ")");
    return read;
}

// ---- preview ----------------------------------------------------------------------------------

Json preview(const Json& args, const ProgressFn& progress) {
    const fs::path path = resolve_input_path(args);
    const std::int64_t start_frame = whole_arg(args, "start_frame", 0, "args.start_frame must be a non-negative int");
    const std::int64_t frames = whole_arg(args, "frames", 1, "args.frames must be a positive int");
    Json report = checked_report(args, "args.report.proposed must be present", "args.report.proposed must be present");
    const auto automation = read_automation(args);
    override_normalize(args, report["proposed"]);

    const AudioInfo info = read_audio_info(path);
    const std::int64_t total = info.frames;
    const int rate = info.sample_rate;
    const auto minimum = static_cast<std::int64_t>(rate);  // PREVIEW_MIN_SECONDS x rate, a whole number
    if (total == 0) throw HandlerError(ErrorCode::BadRequest, "file has no audio");
    if (total < minimum) throw HandlerError(ErrorCode::BadRequest, "file too short for preview");

    const std::int64_t start = std::max<std::int64_t>(0, std::min(start_frame, total - 1));
    const std::int64_t length = std::min(frames, total - start);
    if (length < minimum)
        throw HandlerError(ErrorCode::BadRequest, "clamped window too short: " + std::to_string(length) + " frames @ " +
                                                      std::to_string(rate) + " Hz");
    check_source(path, info.channels, chain_failures("temp write failed: "));
    // The window is held whole below, whatever route mastered it.
    if (should_stream(SourceShape{length, info.channels}))
        throw HandlerError(ErrorCode::BadRequest, "preview window too large: " + std::to_string(length) + " frames x " +
                                                      std::to_string(info.channels) +
                                                      " channels exceeds the in-memory budget");

    // A long mix's review sends the whole mix's measurements: its window is then rendered as
    // a stretch of the render it previews, with the render's chain, automation and loudness.
    std::optional<StreamingMeasurements> whole;
    if (!absent_or_null(args, "measurements")) whole = read_measurements(args["measurements"]);

    MasterOptions options;
    options.write_ab = false;
    options.on_progress = progress;
    options.start_frame = start;
    options.frames = length;
    options.automation = automation;
    AudioBuffer mastered;
    if (whole) {
        mastered = mapped_failures(chain_failures("temp write failed: "), [&] {
            RemoveOnExit staging{make_private_dir(engine_folder_prefix("velmora_preview_render_"))};
            StreamingRenderOptions o;
            o.bit_depth = 16;
            o.on_progress = progress;
            o.start_frame = start;
            o.frames = length;
            o.automation = automation;
            o.stretch = stretch_of_whole(path, *whole, automation, start, length);
            const fs::path output = staging.dir / "preview.wav";
            render_streaming(path, report, output, o);
            return read_audio(output).first.as<double>();
        });
    } else if (should_stream(info)) {
        // A long file's window goes the way of its render: through a temporary file on disk.
        mastered = mapped_failures(chain_failures("temp write failed: "), [&] {
            RemoveOnExit staging{make_private_dir(engine_folder_prefix("velmora_preview_render_"))};
            options.output_dir = staging.dir;
            options.write_file = true;
            options.bit_depth = 16;
            const MasterResult r = master_track(path, report, options);
            return read_audio(r.record["output_path"].get<std::string>()).first.as<double>();
        });
    } else {
        options.write_file = false;
        options.return_audio = true;
        mastered = mapped_failures(chain_failures("temp write failed: "),
                                   [&] { return std::move(*master_track(path, report, options).audio); });
    }

    WriteOptions sixteen;
    sixteen.bit_depth = 16;
    sixteen.dither = true;
    const fs::path preview_path = mapped_failures(write_failures("temp write failed: "), [&] {
        fs::path p = ensure_preview_dir() / "preview.wav";
        unlink_if_symlink(p);
        write_audio(p, mastered, rate, sixteen);
        return p;
    });

    // The same window of the source, block by block.
    std::vector<float> joined;
    ChannelCount channels = static_cast<ChannelCount>(info.channels);
    auto blocks = iter_audio_blocks<float>(path, ENCODE_BLOCK_FRAMES, start, length);
    for (FloatBuffer block; blocks.next(block);) {
        channels = block.channels();
        joined.insert(joined.end(), block.samples().begin(), block.samples().end());
    }
    const FrameCount joined_frames = joined.size() / std::max<ChannelCount>(channels, 1);
    const FloatBuffer original(joined_frames, channels, std::move(joined));
    const fs::path original_path = preview_path.parent_path() / "original.wav";
    mapped_failures(write_failures("original preview write failed: "),
                    [&] { write_audio(original_path, original, rate, sixteen); });

    Json out = Json::object();
    out["path"] = preview_path.string();
    out["original_path"] = original_path.string();
    out["sample_rate"] = rate;
    out["channels"] = mastered.channels();
    out["frames"] = mastered.frames();
    out["duration_seconds"] = static_cast<double>(mastered.frames()) / static_cast<double>(rate);
    return out;
}

}  // namespace velmora::sidecar
