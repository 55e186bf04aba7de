/*
 * Parses the command line and runs one of three commands: analyse, master or the line protocol.
 * Parsing fills plain option structs, and the run functions work from those and return the exit
 * status. Mastering goes through its inputs one by one: it gets a report from the manifest or a
 * fresh analysis, writes the user's overrides into the report's chain, then prints, matches or
 * masters. The manifest is loaded once before that loop and shared by all inputs, so each fresh
 * analysis updates the same object. Exceptions from the work on an input are turned into a message
 * and status 1.
 */
#include "velmora/cli/tool.hpp"

#include "velmora/analysis/track_analysis.hpp"
#include "velmora/cli/chain_overrides.hpp"
#include "velmora/cli/manifest_cache.hpp"
#include "velmora/cli/report_text.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/io/manifest.hpp"
#include "velmora/mastering/genre_presets.hpp"
#include "velmora/mastering/master_track.hpp"
#include "velmora/mastering/reference_match.hpp"
#include "velmora/sidecar/entry.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

namespace fs = std::filesystem;

namespace {

// Options shared by both sub-commands.
struct AnalysisArgs {
    std::string path;
    bool vinyl = false;
    bool digital = false;  // accepted; digital is the default
    std::string style = "neutral";
    bool no_detect = false;

    std::string mode() const { return vinyl ? "vinyl" : "digital"; }
};

// The defaults set here are also what the help text shows for options that capture their default,
// so they must be in place before the options are registered.
struct MasterArgs {
    AnalysisArgs analysis;
    std::string genre;
    std::string ref;
    std::string output_dir = "mastered";
    bool dry_run = false;
    bool reanalyze = false;
    bool overwrite = false;
    bool no_ab = false;
    int bit_depth = 16;
    ChainOverrides overrides;
};

// Numbers must read as finite values: an infinite or NaN target or gain has no sound meaning.
const CLI::Validator kFinite(
    [](std::string& text) -> std::string {
        // A validator reports success by returning an empty string. The finite check is separate
        // from the conversion because "inf" and "nan" can convert to a double without an error.
        double x = 0.0;
        if (!CLI::detail::lexical_cast(text, x) || !std::isfinite(x)) return "must be a finite number, got " + text;
        return {};
    },
    "NUMBER");

void add_analysis_options(CLI::App& sub, AnalysisArgs& a) {
    sub.add_option("path", a.path, "a WAV file or a folder of WAV files")->required();
    sub.add_flag("--vinyl", a.vinyl, "analyse as a vinyl rip");
    sub.add_flag("--digital", a.digital, "analyse as a digital source (the default)");
    sub.add_option("--style", a.style, "analysis style")
        ->check(CLI::IsMember({"neutral", "gentle", "aggressive"}))
        ->capture_default_str();
    sub.add_flag("--no-detect", a.no_detect, "skip rhythm and genre detection");
}

// Returns the option so that the caller can go on configuring it, or later ask whether it was
// given at all.
CLI::Option* add_number(CLI::App& sub, const std::string& name, double& value, const std::string& help) {
    return sub.add_option(name, value, help)->check(kFinite);
}

void print(const std::string& text) { std::cout << text << std::flush; }

int not_found(const std::string& path) {
    std::cerr << "Error: " << path << " not found\n";
    return 1;
}

// `what`: the file name of the failed input, or the folder as given.
int failed(const std::string& what, const std::exception& e) {
    // Flushing standard output first keeps the reports already printed ahead of the error when
    // both streams go to the same terminal.
    std::cout << std::flush;
    std::cerr << "Error: " << what << ": " << e.what() << "\n";
    return 1;
}

int run_analyze(const AnalysisArgs& a) {
    const fs::path path(a.path);
    std::error_code ec;
    // The error_code overloads return false instead of throwing when the path cannot be examined,
    // so such a path ends in the "not found" message.
    if (fs::is_regular_file(path, ec)) {
        analyzer::TrackAnalysisOptions options;
        options.mode = a.mode();
        options.style = a.style;
        options.detect = !a.no_detect;
        try {
            print(report_text(analyzer::analyze_track(path, options)));
        } catch (const std::exception& e) {
            return failed(path.filename().string(), e);
        }
        return 0;
    }
    if (fs::is_directory(path, ec)) {
        Json manifest;
        try {
            manifest = analyzer::analyze_folder(path, a.mode(), !a.no_detect);
        } catch (const std::exception& e) {
            return failed(a.path, e);
        }
        for (const Json& report : manifest["tracks"]) print(report_text(report));
        print("\n  -> Saved to " + manifest_path(path).string() + "\n");
        return 0;
    }
    return not_found(a.path);
}

// The report a run uses for `input`: the manifest's current one when there is one (and
// `fresh` is false; `cached` then says so), else a fresh analysis, which then replaces the
// file's entries in a loaded manifest.
Json report_for(const fs::path& input, const AnalysisArgs& a, std::optional<double> target,
                std::optional<Json>& manifest, const fs::path& manifest_file, bool fresh, bool& cached) {
    // The bare file name is the manifest's key, which works because a manifest serves a single
    // folder.
    const std::string name = input.filename().string();
    cached = false;
    if (manifest && !manifest->empty() && !fresh)
        // A cached report without a chain object is damaged: the file is analysed again.
        if (auto found = find_current_report(*manifest, name, file_stamp(input), target);
            found && found->contains("proposed") && (*found)["proposed"].is_object()) {
            cached = true;
            return *found;
        }

    analyzer::TrackAnalysisOptions options;
    // These settings reach only a fresh analysis; a report taken from the manifest is returned
    // above as it was stored.
    options.mode = a.mode();
    options.style = a.style;
    options.detect = !a.no_detect;
    options.target_lufs = target;
    Json report = analyzer::analyze_track(input, options);
    // Without a loaded manifest nothing is saved, so a first run on a folder does not create one
    // here. Saving after each analysis means that a failure on a later file does not lose the
    // reports already made.
    if (manifest) {
        store_report(*manifest, report);
        save_manifest(*manifest, manifest_file);
    }
    return report;
}

// A failure of the chain's settings (a value a stage refuses, a value of the wrong kind, a
// missing key), as opposed to one of the source or the disk.
bool is_refused_chain(const std::exception& e) {
    // The listed types are the ones that point at the chain's values. Anything else, such as a
    // disk error, would not be cured by a new analysis, so it must return false.
    return dynamic_cast<const ValueError*>(&e) != nullptr || dynamic_cast<const TypeError*>(&e) != nullptr ||
           dynamic_cast<const KeyError*>(&e) != nullptr || dynamic_cast<const Json::exception*>(&e) != nullptr;
}

int run_master(const MasterArgs& m) {
    const AnalysisArgs& a = m.analysis;
    const fs::path path(a.path);
    std::error_code ec;
    std::vector<fs::path> inputs;
    fs::path base;
    const bool single = fs::is_regular_file(path, ec);
    if (single) {
        inputs = {path};
        // For a bare file name the parent path is empty, so the output and manifest paths are then
        // relative to the working directory.
        base = path.parent_path();
    } else if (fs::is_directory(path, ec)) {
        inputs = analyzer::wav_entries(path);
        base = path;
    } else {
        return not_found(a.path);
    }
    // Joining with an absolute output folder discards the base, so an absolute path is used as
    // given.
    const fs::path output_dir = base / m.output_dir;
    // The A/B file is written only for a single input; a folder run leaves it out whatever the
    // flag says.
    const bool write_ab = single && !m.no_ab;

    std::optional<Json> preset;
    if (!m.genre.empty()) {
        preset = presets::get_preset(m.genre);
        // An unknown genre is not an error: the run goes on with a null preset pointer, just as if
        // no genre had been named.
        if (!preset) std::cerr << "Warning: unknown genre '" << m.genre << "', using defaults\n";
    }
    // Points into `preset`, which must stay unchanged until the loop below has finished.
    const Json* preset_ptr = preset ? &*preset : nullptr;

    const fs::path manifest_file = manifest_path(base);
    // With --reanalyze the manifest stays empty for the whole run. Each file is then analysed
    // afresh, and the manifest on disk is neither read nor rewritten.
    std::optional<Json> manifest = m.reanalyze ? std::nullopt : try_load_manifest(manifest_file);
    // Worked out once from the overrides and the preset, because the same target both selects a
    // cached report and drives a fresh analysis.
    const std::optional<double> target = analysis_target(m.overrides, preset_ptr);

    // The first input that fails ends the run. Files finished before it keep their output, and
    // those after it are not touched.
    for (const fs::path& input : inputs) {
        try {
            bool cached = false;
            // The report with the run's overrides written into its chain.
            auto prepared = [&](bool fresh) {
                // This is a copy taken after any save to the manifest, so the overrides applied
                // below stay out of the cache. If they were applied earlier, one run's settings
                // would leak into the next.
                Json report = report_for(input, a, target, manifest, manifest_file, fresh, cached);
                Json& proposed = report["proposed"];
                // A report without a chain object gets an empty one, so that the overrides have an
                // object to write into.
                if (!proposed.is_object()) proposed = Json::object();
                apply_overrides(proposed, m.overrides, preset_ptr);
                return report;
            };
            Json report = prepared(false);
            const std::string name = input.filename().string();

            if (m.dry_run) {
                print("\n--- " + name + " (DRY RUN) ---\n" + report_text(report) +
                      "  Would apply the proposed chain above.\n");
            } else if (!m.ref.empty()) {
                // The matched file keeps the input's name inside the output folder.
                const fs::path output = output_dir / input.filename();
                processors::match_reference(input, m.ref, output);
                print("\n--- " + name + " -> " + output.string() + " (reference matched) ---\n");
            } else {
                MasterOptions options;
                options.output_dir = output_dir;
                options.overwrite = m.overwrite;
                options.write_ab = write_ab;
                options.bit_depth = m.bit_depth;
                MasterResult result;
                try {
                    result = master_track(input, report, options);
                } catch (const std::exception& e) {
                    // A cached chain that a stage refuses was damaged on disk: the file is
                    // analysed afresh (refreshing the cache) and mastered with that.
                    if (!cached || !is_refused_chain(e)) throw;
                    // Asking for a fresh report skips the lookup and applies the overrides again,
                    // since the new chain does not have them yet. A failure of the second attempt
                    // is not caught here and ends the run.
                    report = prepared(true);
                    result = master_track(input, report, options);
                }
                print(master_result_text(result.record));
            }
        } catch (const std::exception& e) {
            return failed(input.filename().string(), e);
        }
    }
    return 0;
}

// The usage of the (sub-)command that failed to parse, then the error, on standard error.
int usage_error(CLI::App& app, const CLI::ParseError& e) {
    // help() shows the selected sub-command's usage when one was named.
    std::cerr << app.help() << "velmora: error: " << e.what() << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("DJ-ready audio mastering CLI", "velmora");
    // Exactly one sub-command is required, so parsing fails without one and the dispatch at the
    // end can treat mastering as the remaining case.
    app.require_subcommand(1);

    // The parser keeps references to these fields and writes to them during parsing, so the
    // structs must outlive it and must not be moved.
    AnalysisArgs analyze_args;
    CLI::App* analyze = app.add_subcommand("analyze", "Analyse a WAV file or a folder of WAV files");
    add_analysis_options(*analyze, analyze_args);

    MasterArgs m;
    CLI::App* master = app.add_subcommand("master", "Master a WAV file or a folder of WAV files");
    add_analysis_options(*master, m.analysis);
    master->add_option("-g,--genre", m.genre, "genre preset (any case)");
    master->add_option("--ref", m.ref, "match each input to this reference track instead of mastering it");
    add_number(*master, "--target-lufs", m.overrides.target_lufs, "loudness target, LUFS")->capture_default_str();
    add_number(*master, "--ceiling", m.overrides.ceiling_db, "true-peak ceiling, dBTP")->capture_default_str();
    master->add_flag("--no-normalize", m.overrides.no_normalize, "skip the loudness push");
    master->add_option("--output-dir", m.output_dir, "output folder, relative to the input's folder")
        ->capture_default_str();
    master->add_flag("--dry-run", m.dry_run, "print the report and the chain, write nothing");
    master->add_flag("--reanalyze", m.reanalyze, "ignore the manifest");
    master->add_flag("--overwrite", m.overwrite, "plain output names, replacing existing files");
    // These four go through local variables so that an option left out can be told from one given
    // as 0. The values are copied into the overrides after parsing, and only for options that were
    // present.
    double punch = 0.0, sub_boost = 0.0, presence = 0.0, air = 0.0;
    CLI::Option* punch_opt = add_number(*master, "--punch", punch, "kick transient boost, dB");
    CLI::Option* sub_opt = add_number(*master, "--sub-boost", sub_boost, "sub shelf at 70 Hz, dB");
    CLI::Option* presence_opt = add_number(*master, "--presence", presence, "presence bell at 4 kHz, dB");
    CLI::Option* air_opt = add_number(*master, "--air", air, "air bell at 16.5 kHz in place of the high shelf, dB");
    master->add_flag("--no-ab", m.no_ab, "write no A/B reference file");
    master->add_option("--bit-depth", m.bit_depth, "output bit depth")
        ->check(CLI::IsMember({16, 24, 32}))
        ->capture_default_str();

    CLI::App* sidecar_cmd = app.add_subcommand("sidecar", "Run the engine's line protocol on the standard streams");

    try {
        // The help request is itself a kind of parse error, so its handler must come first.
        // Otherwise --help would end as a usage error with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(app, e);
    }

    if (sidecar_cmd->parsed()) return sidecar::main();
    if (analyze->parsed()) return run_analyze(analyze_args);
    // Here `--punch 0` stores an explicit 0, while leaving the option out keeps the override as it
    // was initialised.
    if (punch_opt->count() > 0) m.overrides.punch_db = punch;
    if (sub_opt->count() > 0) m.overrides.sub_boost_db = sub_boost;
    if (presence_opt->count() > 0) m.overrides.presence_db = presence;
    if (air_opt->count() > 0) m.overrides.air_db = air;
    return run_master(m);
}

}  // namespace velmora::cli
