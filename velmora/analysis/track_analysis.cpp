/*
 * Measures one audio file and lays the results out as a JSON report, or does so for each WAV file
 * of a folder and saves the reports as a manifest. A header read picks between two routes: one
 * decodes the whole file and measures it in parallel tasks, the other passes it block by block
 * through the running statistics and the streaming meter. Both fill the same Measured struct, and
 * build_report turns that struct into keys, so a report has the same shape either way. The chain
 * proposal is made inside build_report, so problems, spectral figures and detections must be in
 * the struct before that call.
 */
#include "velmora/analysis/track_analysis.hpp"

#include "velmora/analysis/classifier.hpp"
#include "velmora/analysis/drums.hpp"
#include "velmora/analysis/final_mix_detector.hpp"
#include "velmora/analysis/loudness.hpp"
#include "velmora/analysis/problems.hpp"
#include "velmora/analysis/proposal.hpp"
#include "velmora/analysis/rhythm.hpp"
#include "velmora/analysis/running_stats.hpp"
#include "velmora/analysis/streaming_meter.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/memory_policy.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/dsp/levels.hpp"
#include "velmora/io/decode.hpp"
#include "velmora/io/manifest.hpp"
#include "velmora/processors/vinyl_cleanup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace velmora::analyzer {

namespace fs = std::filesystem;

namespace {

// Shared by both routes, so a caller gets the same text whichever one read the file.
const char* const NON_FINITE = "file contains invalid (NaN/Inf) samples";

// Calling an empty std::function throws, so the test is what makes progress optional.
void report(const StageFn& on_progress, const char* stage) {
    if (on_progress) on_progress(stage);
}

// `n` counts samples, not frames; zero samples count as finite. The test relies on IEEE
// arithmetic: 0.5 - 0.5 adds 0, while Inf - Inf is NaN and stays in its sum. Compiler flags that
// assume finite math may fold x - x to 0 and make this return true for everything.
bool all_finite(const float* x, std::size_t n) {
    // Summing x - x keeps the loop branch-free: it is NaN as soon as one sample is NaN or Inf.
    // Eight separate sums let the additions run side by side on the decode's serial path.
    std::array<float, 8> acc{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) acc[k] += x[i + k] - x[i + k];
    // The tail goes into the first sum: with 19 samples, two rounds of eight cover 0 to 15 and
    // this loop takes 16 to 18.
    for (; i < n; ++i) acc[0] += x[i] - x[i];
    float total = 0.0f;
    for (float a : acc) total += a;
    // A NaN from one of the eight sums reaches the total, and NaN compares unequal to zero.
    return total == 0.0f;
}

// 20 log10(peak) - 20 log10(rms) from the running statistics; 0.0 without signal.
double crest_factor(const RunningStats& stats) {
    // Both routes use this function, so their crest figures follow one formula. A peak of 1.0 with
    // an RMS of 0.5 gives 0 - (-6.02) = 6.02 dB; the zero test keeps the logarithm of zero out of
    // the subtraction.
    const double rms = stats.rms();
    if (rms == 0.0) return 0.0;
    return linear_to_db(stats.true_peak()) - linear_to_db(rms);
}

// What both routes read from the running statistics once the pass is over.
struct SpectralSummary {
    SpectralShares shares;
    std::array<double, BAND_COUNT> per_octave{};
    double presence_ratio = 0.0;
    std::vector<HarshnessPeak> peaks;
    double noise_floor = -96.0;
    std::vector<double> dc_offset;
    double correlation = 1.0;
};

// Overwrites every field, so it belongs after the last block has been added to the statistics.
SpectralSummary summarize(const RunningStats& stats) {
    SpectralSummary s;
    s.shares = stats.spectral_balance();
    s.per_octave = stats.spectral_balance_db();
    s.presence_ratio = stats.presence_band_ratio();
    s.peaks = stats.harshness_peaks();
    s.noise_floor = stats.noise_floor_db();
    s.dc_offset = stats.dc_offset();
    s.correlation = stats.stereo_correlation();
    return s;
}

// Everything of a report that the two routes compute differently.
struct Measured {
    // The initial values matter: the streaming route never assigns clipping, lra, rhythm, drums or
    // genre, so its report shows them as they are constructed here.
    double lufs = 0.0;
    double true_peak = 0.0;
    double crest = 0.0;
    ClippingRecord clipping;
    double lra = 0.0;
    SpectralSummary spectral;
    std::vector<Problem> problems;
    rhythm::RhythmFeatures rhythm;
    drums::DrumFeatures drums;
    classifier::GenreDetection genre = classifier::GenreDetection::undetected();
    final_mix::FinalMixSignal final_mix;
};

// The proposal and the style; returns the chain without its private keys and moves those
// keys' values out into `bucket` and `gates`.
Json propose(const Measured& m, const TrackAnalysisOptions& options, std::size_t channels, Json& bucket, Json& gates) {
    ProposalInputs in;
    in.problems = m.problems;
    in.mode = options.mode;
    in.spectral = m.spectral.shares;
    in.lra = m.lra;
    in.lufs = m.lufs;
    in.crest = m.crest;
    in.stereo_correlation = m.spectral.correlation;
    in.channels = channels;
    in.harshness_peaks = m.spectral.peaks;
    in.genre_detection = m.genre;
    in.final_mix = m.final_mix;
    in.target_lufs = options.target_lufs;
    Json chain = apply_style(propose_chain(in), options.style, options.target_lufs.has_value());
    // The private keys are read before they are erased. When the chain lacks them, null and an
    // empty array stand in, so the report has both entries in any case.
    bucket = chain.contains("_applied_bucket") ? chain["_applied_bucket"] : Json(nullptr);
    gates = chain.contains("_applied_gates") ? chain["_applied_gates"] : Json::array();
    chain.erase("_applied_bucket");
    chain.erase("_applied_gates");
    return chain;
}

// The report in its fixed key order.
Json build_report(const fs::path& path, const AudioInfo& info, const TrackAnalysisOptions& options, double mtime,
                  std::uintmax_t size, const Measured& m, const Json* streaming_measurements) {
    // Filled by propose() through its reference parameters, which is why the proposal is made
    // before the first key is written.
    Json bucket;
    Json gates;
    const Json proposed = propose(m, options, static_cast<std::size_t>(info.channels), bucket, gates);

    Json r = Json::object();
    r["file"] = path.filename().string();
    r["analyzed_target_lufs"] = options.target_lufs ? Json(*options.target_lufs) : Json(nullptr);
    r["file_mtime"] = mtime;
    r["file_size_bytes"] = size;
    r["analyzer_version"] = ANALYZER_VERSION;
    r["mode"] = options.mode;
    // The pointer doubles as the route flag: null means the full-buffer route.
    r["analysis_path"] = streaming_measurements ? "streaming" : "full_buffer";
    r["requires_streaming"] = streaming_measurements != nullptr;
    if (streaming_measurements) r["streaming_measurements"] = *streaming_measurements;
    r["analysis_limitations"] = streaming_measurements ? Json(streaming_limitations()) : Json::array();
    r["sample_rate"] = info.sample_rate;
    r["channels"] = info.channels;
    r["duration_seconds"] = info.duration_seconds;
    r["lufs"] = m.lufs;
    r["true_peak"] = m.true_peak;
    r["true_peak_db"] = linear_to_db(m.true_peak);
    r["crest_factor"] = m.crest;
    r["clipping"] = m.clipping.to_json();
    r["lra"] = m.lra;
    r["noise_floor"] = m.spectral.noise_floor;
    r["stereo_correlation"] = m.spectral.correlation;
    r["spectral_balance"] = m.spectral.shares.to_json();
    r["spectral_balance_db"] = bands_to_json(m.spectral.per_octave);
    r["problems"] = problems_to_json(m.problems);
    r["proposed"] = proposed;
    r["rhythm"] = rhythm::to_json(m.rhythm);
    r["drums"] = drums::to_json(m.drums);
    r["genre_detection"] = m.genre.to_json();
    r["final_mix_signal"] = m.final_mix.to_json();
    // Follows from the bucket alone: a chain that named no bucket leaves it null and the flag
    // false.
    r["chain_gated_by_genre"] = !bucket.is_null();
    r["applied_bucket"] = bucket;
    r["applied_gates"] = gates;
    r["vinyl_cleanup_recommendation"] = processors::assess_vinyl_cleanup(m.spectral.noise_floor, m.lra);
    return r;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<std::string>& streaming_limitations() {
    static const std::vector<std::string> texts{
        "rhythm/genre detection skipped (needs whole-track decode)",
        "source clipping scan skipped",
        "loudness range (LRA) unavailable; compressor proposal uses defaults",
        "drum measurement skipped",
    };
    return texts;
}

// The stamp is taken before the file is read. If the file changes during the analysis, the report
// still carries the earlier stamp and no longer matches the file.
Json analyze_track(const fs::path& path, const TrackAnalysisOptions& options) {
    const auto [mtime, size] = file_stamp(path);
    const StageFn& progress = options.on_progress;

    report(progress, "reading");
    const AudioInfo info = read_audio_info(path);
    loudness::require_measurable_channels(static_cast<std::size_t>(info.channels));  // before reading
    if (should_stream(info)) return analyze_streaming(path, info, options, mtime, size);

    // Decode into one frames x channels buffer, noting where each decoded block ends: the
    // statistics are fed those same blocks later, beside the other measurements. The policy has
    // bounded frames x channels, so reserving the header's count is safe.
    const auto channels = static_cast<std::size_t>(info.channels);
    const double sr = static_cast<double>(info.sample_rate);
    std::vector<float> joined;
    // The header's count is only a size hint, since the vector grows if more is decoded. A
    // negative count is raised to 0 because casting it to size_t would ask for an enormous buffer.
    joined.reserve(static_cast<std::size_t>(std::max<std::int64_t>(info.frames, 0)) * channels);
    std::vector<std::size_t> block_frames;
    bool finite = true;
    {
        // The inner scope ends the reader and the block buffer before the measurements start.
        auto blocks = read_audio_blocks<float>(path, DEFAULT_BLOCK_FRAMES);
        FloatBuffer block;
        while (blocks.next(block)) {
            if (block.frames() == 0) continue;
            // After one bad block the later ones are no longer scanned, but they are still
            // decoded, so a read failure further on is reported instead of the non-finite one.
            finite = finite && all_finite(block.data(), block.samples().size());
            joined.insert(joined.end(), block.samples().begin(), block.samples().end());
            block_frames.push_back(block.frames());
        }
    }
    // Tested first because `finite` is still true when nothing was decoded.
    if (joined.empty()) throw DecodeError(ErrorCode::Unreadable, NO_AUDIO);
    if (!finite) throw DecodeError(ErrorCode::Unreadable, NON_FINITE);
    // Counted from what was decoded, not from the header: 88200 samples in 2 channels are 44100
    // frames. It must be computed before `joined` is moved from.
    const std::size_t frames = joined.size() / channels;
    const FloatBuffer audio(frames, channels, std::move(joined));

    Measured m;
    report(progress, "measuring_loudness");
    // The statistics (then the clipping and problem scans that read them), loudness, true peak
    // and rhythm (with drums) read the decoded audio, never each other's results: they run as
    // tasks on the pool, and what combines several of them follows once all are done.
    RunningStats stats;
    loudness::LoudnessMeasurement loud;
    rhythm::RhythmWithBeats rb;
    // No lock is needed because the tasks write separate objects: the first `stats` and the
    // spectral, clipping and problem members of `m`, the second `rb` and `m.drums`, the third
    // `loud`, the fourth `m.true_peak`. A new task must keep to that.
    const std::array<std::function<void()>, 4> tasks{
        [&] {
            // The decoded blocks are measured a few at a time side by side, and added to the
            // statistics in order.
            constexpr std::size_t kBatch = 4;
            // Start of each block in frames, as a running sum: blocks of 65536, 65536 and 1000
            // frames start at 0, 65536 and 131072. The multiplication by `channels` below turns
            // that into a sample offset.
            std::vector<std::size_t> first(block_frames.size(), 0);
            for (std::size_t b = 1; b < block_frames.size(); ++b) first[b] = first[b - 1] + block_frames[b - 1];
            // Slots are reused as the batches advance, so a share must be added to the statistics
            // before its slot is measured into again. The size has to change together with kBatch.
            std::vector<RunningStats::BlockShare> shares(2 * kBatch);
            make_then_take_in_order(
                block_frames.size(), kBatch,
                [&](std::size_t b, std::size_t slot) {
                    shares[slot].measure(audio.data() + first[b] * channels, block_frames[b], channels, sr);
                },
                [&](std::size_t, std::size_t slot) { stats.add(shares[slot]); });
            // The order is fixed from here: the summary needs all blocks added, and the problem
            // scan needs both the summary and the clipping record.
            m.spectral = summarize(stats);
            m.clipping = detect_clipping(audio, sr);
            ProblemExtras extras;
            extras.presence_ratio = m.spectral.presence_ratio;
            extras.harshness_peaks = m.spectral.peaks;
            extras.clipping = m.clipping;
            m.problems = detect_problems(audio, m.spectral.dc_offset, sr, options.mode, m.spectral.shares,
                                         m.spectral.noise_floor, extras);
        },
        [&] {
            // Leaves `rb` and `m.drums` at their defaults, so measure_drums has no effect without
            // detection.
            if (!options.detect) return;
            rb = rhythm::extract_rhythm_features_with_beats(audio, sr);
            if (options.measure_drums) m.drums = drums::extract_drum_features(audio, sr, rb.features, rb.beat_times);
        },
        [&] { loud = loudness::measure_loudness(audio, sr); },
        [&] { m.true_peak = measure_true_peak(audio, info.sample_rate); },
    };
    parallel_for(tasks.size(), [&](std::size_t i) { tasks[i](); });
    // Waits for the tasks, since it reads the statistics the first one filled.
    m.crest = crest_factor(stats);
    m.lufs = loud.integrated_lufs;
    // Keeps a non-finite range out of the classifier and the proposal. The integrated loudness
    // gets no such replacement and can be -infinity for silence.
    m.lra = std::isfinite(loud.loudness_range_lu) ? loud.loudness_range_lu : 0.0;

    // The spectral figures are already complete here, so this stage passes at once.
    report(progress, "spectral_balance");

    report(progress, "rhythm_and_genre");
    if (options.detect) {
        m.rhythm = rb.features;
        // Reads lra and crest from `m`, so both must be assigned above.
        classifier::FeatureVector fv;
        fv.bpm = m.rhythm.bpm;
        fv.tempo_confidence = m.rhythm.tempo_confidence;
        fv.tempo_varying = m.rhythm.tempo_varying;
        fv.onset_density = m.rhythm.onset_density;
        fv.rhythm_regularity = m.rhythm.rhythm_regularity;
        fv.beat_strength = m.rhythm.beat_strength;
        fv.spectral_balance = m.spectral.shares;
        fv.lra = m.lra;
        fv.crest = m.crest;
        m.genre = classifier::classify_bucket(fv);
        m.final_mix = final_mix::detect_final_mix(m.lufs, m.crest, m.spectral.shares, options.mode);
    } else {
        m.final_mix = {false, 0.0, "detection disabled"};
    }

    report(progress, "proposing");
    return build_report(path, info, options, mtime, size, m, nullptr);
}

// Sends no "reading" stage itself; analyze_track has done so before it hands over.
Json analyze_streaming(const fs::path& path, const AudioInfo& info, const TrackAnalysisOptions& options,
                       double file_mtime, std::uintmax_t file_size) {
    const StageFn& progress = options.on_progress;
    const double sr = static_cast<double>(info.sample_rate);

    report(progress, "measuring_loudness");
    RunningStats stats;
    // The header's frame count sizes the envelope. The series is kept by default, so memory still
    // grows by one entry per 100 ms, about 36000 for an hour, but not with the samples.
    StreamingMeter meter(sr, STREAMING_BLOCK_FRAMES, info.frames);
    bool any_frames = false;
    {
        auto blocks = read_audio_blocks<float>(path, STREAMING_BLOCK_FRAMES);
        FloatBuffer block;
        while (blocks.next(block)) {
            if (block.frames() == 0) continue;
            // Checked before either consumer sees the block, because one NaN would stay in their
            // running sums.
            if (!all_finite(block.data(), block.samples().size())) throw DecodeError(ErrorCode::Unreadable, NON_FINITE);
            any_frames = true;
            stats.update(block, sr);
            meter.update(block);
        }
    }
    if (!any_frames) throw DecodeError(ErrorCode::Unreadable, NO_AUDIO);

    // finalize() leaves the identity fields at their defaults, so they are filled in here.
    StreamingMeasurements sm = meter.finalize();
    sm.source_path = resolved_source_path(path);
    sm.start_frame = 0;
    sm.total_frames = info.frames;
    sm.sample_rate = info.sample_rate;
    // A copy: later changes to `sm` would not reach the report. The three keys added below are not
    // struct fields, and from_dict ignores them when reading back.
    Json measurements = sm.to_dict();
    measurements["duration_seconds"] = info.duration_seconds;
    measurements["channels"] = info.channels;
    measurements["processing_path"] = "streaming";

    report(progress, "spectral_balance");
    Measured m;
    m.lufs = sm.integrated_lufs;
    m.true_peak = sm.true_peak;
    m.crest = crest_factor(stats);
    m.spectral = summarize(stats);
    m.final_mix = {false, 0.0, "unavailable on streaming analysis route"};

    report(progress, "proposing");
    ProblemExtras extras;
    extras.presence_ratio = m.spectral.presence_ratio;
    extras.harshness_peaks = m.spectral.peaks;
    extras.clipping = m.clipping;
    extras.mono_ratio = stats.mono_fold_ratio();
    // The pass kept no samples, so the problem scan gets a buffer with the real channel count but
    // no frames, and the mono ratio gathered during the pass goes along in `extras`.
    const FloatBuffer no_frames(0, static_cast<std::size_t>(info.channels));
    m.problems = detect_problems(no_frames, m.spectral.dc_offset, sr, options.mode, m.spectral.shares,
                                 m.spectral.noise_floor, extras);

    return build_report(path, info, options, file_mtime, file_size, m, &measurements);
}

std::vector<fs::path> wav_entries(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Like a shell pattern: "*" matches no leading dot.
        if (name.size() > 4 && name.front() != '.' && name.compare(name.size() - 4, 4, ".wav") == 0)
            files.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes the manifest repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

Json analyze_folder(const fs::path& folder, const std::string& mode, bool detect) {
    const std::vector<fs::path> files = wav_entries(folder);

    TrackAnalysisOptions options;
    options.mode = mode;
    options.detect = detect;
    Json tracks = Json::array();
    for (const auto& file : files) tracks.push_back(analyze_track(file, options));

    // Reached only when every file succeeded, so a failure leaves an earlier manifest untouched.
    Json manifest = Json::object();
    manifest["tracks"] = std::move(tracks);
    save_manifest(manifest, folder / ".velmora" / "manifest.json");
    return manifest;
}

FileStamp file_stamp(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so the stamp describes the file a link points to.
    if (::stat(path.c_str(), &st) != 0) throw OSError(std::string(std::strerror(errno)) + ": " + path.string());
    // At present-day times a double resolves about 0.24 microseconds, so the last nanosecond
    // digits are rounded. Compare stamps with others made by this same formula.
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    return {mtime, static_cast<std::uintmax_t>(st.st_size)};
}

}  // namespace velmora::analyzer
