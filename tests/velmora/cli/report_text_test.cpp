// The console tool's printed reports: exact lines, since people and scripts read them.

#include "velmora/cli/report_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::cli {
namespace {

// Pins the console text made from report JSON, from a single balance bar up to whole analysis and
// mastering reports. The bar is tested first because the full report prints one per band; the
// processing chain is checked both inside that report and alone. Expected strings are compared
// whole, so a change in spacing, rounding, step numbering or a default value fails a test. The
// tests share no state: each one passes JSON or a number in and compares the string that comes
// out.
TEST(BalanceBar, CellsLightFromTheValueToZero) {
    // The bar has 21 cells for -30 to +12 dB, so the cell is (value + 30) / 42 * 20, rounded. For
    // 0.5 that is 30.5 / 42 * 20 = 14.52, giving 15. Zero falls on cell 14 (14.29), and the bar
    // fills from there to the value's cell in either direction. A value that lands on cell 14
    // itself shows the cross, and so does NaN.
    const std::pair<double, const char*> cases[] = {
        {0.5, "··············██·····"},     // cell 14.52 -> 15: cells 14 and 15
        {0.0, "··············┼······"},     // cell 14 alone is the cross
        {-6.3, "···········████······"},    // cell 11.29 -> 11: cells 11 to 14
        {-0.7, "··············┼······"},    // 13.67 -> 14: still the cross
        {-45.0, "███████████████······"},   // held at -30: cells 0 to 14
        {30.0, "··············███████"},    // held at +12: cells 14 to 20
        {-24.75, "··█████████████······"},  // exactly 2.5 -> 2 (ties to even)
        {-3.75, "············███······"},   // exactly 12.5 -> 12
        {std::numeric_limits<double>::quiet_NaN(), "··············┼······"},
    };
    for (const auto& [value, bar] : cases) EXPECT_EQ(balance_bar(value), bar) << value;
}

Json full_report() {
    return Json::parse(R"j({
      "file": "song.wav", "mode": "vinyl", "duration_seconds": 185.9, "sample_rate": 44100,
      "lufs": -14.25, "true_peak": 0.5, "crest_factor": 11.05,
      "spectral_balance_db": {"sub": 0.5, "bass": 0.0, "mid": -6.3, "high": 3.25},
      "problems": [
        {"type": "dc_offset", "severity": "warning", "detail": "DC offset 0.02"},
        {"type": "thin_mids", "severity": "info", "detail": "mids low"}],
      "proposed": {
        "dc_offset_removal": true, "highpass_freq": 30, "click_repair": true, "noise_gate_floor": -60.0,
        "transient_shape": {"cut_hz": 150.0, "boost_db": 4.0},
        "eq": [{"freq": 3500, "gain_db": -1.5, "q": 1.2}, {"freq": 250.0, "gain_db": -2}],
        "sub_shelf": {"freq": 70.0, "gain_db": -1.5},
        "mid_body_bell": {"freq": 400, "gain_db": 1.0},
        "high_shelf": {"freq": 12000.0, "gain_db": 1.5},
        "presence_bell": {"freq": 4000.0, "gain_db": 1.2},
        "hat_deesser": {},
        "hat_shelf_cut": {"freq": 10000, "gain_db": -1.0},
        "saturation_drive": 0.29, "parallel_mid_blend": true},
      "genre_detection": {"bucket": "loud_club", "score_margin": 0.125},
      "final_mix_signal": {"is_final_mix": true, "reason": "limited and loud"}
    })j");
}

TEST(ReportText, EveryBlockInOrder) {
    Json report = full_report();
    // Only the frequency is set, so the 1.5dB maximum in the expected line is the printer's
    // default.
    report["proposed"]["hat_deesser"] = Json{{"freq", 9000.0}};
    // Several inputs sit on rounding edges. The exact ties -14.25, 3.25 and 0.125 go to the even
    // digit (-14.2, +3.2, +0.12), while 11.05 is stored slightly above the tie and prints 11.1.
    // Seconds are cut, not rounded: 185.9 gives 3:05. So is the drive: 0.29 * 100 comes out just
    // under 29 in doubles and prints 28%. The peak is linear in the JSON, and 20 * log10(0.5)
    // gives -6.0 dBTP.
    const std::string want =
        "\n--- song.wav ---\n"
        "  Source mode:    vinyl\n"
        "  Duration:       3:05\n"
        "  Sample rate:    44100 Hz\n"
        "  LUFS:           -14.2  |  True peak: -6.0 dBTP\n"
        "  Crest factor:   11.1 dB\n"
        "\n"
        "  Spectral balance (dB per octave vs flat, 0 = balanced):\n"
        "    Sub  (20-60Hz)       ··············██·····   +0.5\n"
        "    Bass (60-200Hz)      ··············┼······   +0.0\n"
        "    Mid  (200-2kHz)      ···········████······   -6.3\n"
        "    Hi-Mid (2-6kHz)      ··············┼······   +0.0\n"
        "    High (6-20kHz)       ··············███····   +3.2\n"
        "\n"
        "  Problems detected:\n"
        "    ⚠ dc_offset                 DC offset 0.02\n"
        "    ℹ thin_mids                 mids low\n"
        "\n"
        "  Proposed chain:\n"
        "    1. DC offset removal\n"
        "    2. High-pass 30Hz (24dB/oct)\n"
        "    3. Click repair\n"
        "    4. Spectral noise gate (-60.0dB floor)\n"
        "    5. Kick transient shape: +4.0dB <150.0Hz\n"
        "    6. Parametric cut: -1.5dB @ 3500Hz (Q=1.2)\n"
        "    7. Parametric cut: -2dB @ 250.0Hz (Q=1.4)\n"
        "    8. Sub shelf: +-1.5dB @ 70.0Hz\n"
        "    9. Mid body bell: +1.0dB @ 400Hz (Q=0.7)\n"
        "    10. Air shelf: +1.5dB @ 12000.0Hz\n"
        "    11. Presence bell: +1.2dB @ 4000.0Hz (Q=1.0)\n"
        "    12. Hat de-esser: 9000.0Hz, max 1.5dB\n"
        "    13. Hat shelf trim: -1.0dB @ 10000Hz\n"
        "    14. Soft saturation (drive: 28%)\n"
        "    15. Parallel mid-range blend\n"
        "    16. Peak limiter (ceiling -0.5 dBTP)\n"
        "    17. Gain to -8.0 LUFS\n"
        "\n"
        "  Detected: loud_club (margin +0.12), final_mix: yes (limited and loud)\n";
    EXPECT_EQ(report_text(report), want);
}

TEST(ReportText, FallbacksForAnEmptyishReport) {
    // No dB balance: the shares; no problems; silence's levels; no genre bucket, no chain.
    const Json report = Json::parse(R"j({
      "file": "quiet.wav", "mode": "digital", "sample_rate": 48000, "lufs": null, "true_peak": 0.0,
      "crest_factor": 0.0, "spectral_balance_db": {},
      "spectral_balance": {"sub": 0.1, "bass": 0.255, "mid": 0.5, "hi_mid": 0.6, "high": 0.0},
      "problems": [], "proposed": {}, "genre_detection": {"bucket": ""}
    })j");
    // A missing duration prints 0:00, and a null loudness and a zero peak both print -inf. Shares
    // are drawn at 20 blocks for 1.0 and padded to ten cells, so 0.1 gives two blocks and 0.5
    // fills the bar. Longer bars are not clipped: 0.6 gives twelve blocks. The empty chain leaves
    // out its heading along with the limiter and gain lines.
    const std::string want =
        "\n--- quiet.wav ---\n"
        "  Source mode:    digital\n"
        "  Duration:       0:00\n"
        "  Sample rate:    48000 Hz\n"
        "  LUFS:           -inf  |  True peak: -inf dBTP\n"
        "  Crest factor:   0.0 dB\n"
        "\n"
        "  Spectral balance:\n"
        "    Sub  (20-60Hz)       ██░░░░░░░░  10%\n"
        "    Bass (60-200Hz)      █████░░░░░  26%\n"
        "    Mid  (200-2kHz)      ██████████  50%\n"
        "    Hi-Mid (2-6kHz)      ████████████  60%\n"
        "    High (6-20kHz)       ░░░░░░░░░░  0%\n"
        "\n"
        "  ✓ No problems detected\n";
    EXPECT_EQ(report_text(report), want);
}

// False, zero, null, an empty object and an empty array all switch a step off. The limiter and the
// gain don't depend on those keys: they close the chain whenever the proposal has any content, and
// numbering starts at the first step printed.
TEST(ReportText, ChainKeysThatAreOffPrintNothing) {
    const Json proposed = Json::parse(R"j({
      "dc_offset_removal": false, "highpass_freq": 0, "click_repair": null, "noise_gate_floor": null,
      "transient_shape": {}, "eq": [], "sub_shelf": null, "mid_body_bell": null, "high_shelf": null,
      "presence_bell": {}, "hat_deesser": false, "hat_shelf_cut": null, "saturation_drive": 0,
      "parallel_mid_blend": false, "ceiling": -1.0, "target_lufs": -14
    })j");
    // Here the ceiling and target come from the proposal instead of the defaults, and they keep
    // their JSON form: -1.0 stays -1.0 and -14 gets no decimal.
    EXPECT_EQ(chain_text(proposed),
              "\n  Proposed chain:\n    1. Peak limiter (ceiling -1.0 dBTP)\n    2. Gain to -14 LUFS\n");
    // With no keys there is no chain at all, not even the two closing steps.
    EXPECT_EQ(chain_text(Json::object()), "");
    // A drive far beyond any sound value still prints its truncated percent in full.
    EXPECT_EQ(chain_text(Json{{"saturation_drive", 1e20}}),
              "\n  Proposed chain:\n    1. Soft saturation (drive: 10000000000000000000000%)\n"
              "    2. Peak limiter (ceiling -0.5 dBTP)\n    3. Gain to -8.0 LUFS\n");
    // A null proposal is treated like an empty one.
    EXPECT_EQ(chain_text(nullptr), "");
}

TEST(MasterResultText, LevelsAndTheProcessingLog) {
    // The log entries cover the forms of a line: applied without a reason, skipped with one, a
    // null reason that must print no brackets, and a limiter reduction added after the step name.
    // Peaks are linear: 20 * log10(0.944) is about -0.5 dBTP.
    const Json result = Json::parse(R"j({
      "file": "song.wav", "output_path": "/x/song__mastered.wav",
      "original_lufs": -20.04, "original_peak": 0.5, "mastered_lufs": -8.05, "mastered_peak": 0.944,
      "processing_log": [
        {"step": "Mono bass (120Hz)", "applied": true},
        {"step": "Compression", "applied": false, "reason": "Not proposed"},
        {"step": "Pultec LF", "applied": true, "reason": null},
        {"step": "Peak limiter (ceiling -0.5 dBTP)", "applied": true, "max_reduction_db": 2.3}]
    })j");
    EXPECT_EQ(master_result_text(result),
              "\n--- song.wav ---\n"
              "  Original:  -20.0 LUFS | -6.0 dBTP\n"
              "  Mastered:  -8.1 LUFS | -0.5 dBTP\n"
              "\n"
              "  Processing applied:\n"
              "    ✓ Mono bass (120Hz)\n"
              "    ✗ Compression (Not proposed)\n"
              "    ✓ Pultec LF\n"
              "    ✓ Peak limiter (ceiling -0.5 dBTP) (2.3dB max reduction)\n");
}

// Without a usable loudness the whole level line is replaced, peak included, unlike the analysis
// report, which prints -inf for each value.
TEST(MasterResultText, SilenceIsUnmeasurable) {
    // Null, zero and a missing key must read the same, so a loudness of exactly 0 counts as not
    // measured. Each fragment brings its own trailing comma, so the JSON stays valid when the key
    // is left out.
    for (const char* lufs : {R"("original_lufs": null,)", R"("original_lufs": 0,)", ""}) {
        const Json result = Json::parse(std::string(R"j({"file": "s.wav", )j") + lufs +
                                        R"j( "original_peak": 0.0, "mastered_lufs": null, "mastered_peak": 0.0,
                                            "processing_log": []})j");
        EXPECT_EQ(
            master_result_text(result),
            "\n--- s.wav ---\n  Original:  (unmeasurable)\n  Mastered:  (unmeasurable)\n\n  Processing applied:\n")
            << lufs;
    }
}

}  // namespace
}  // namespace velmora::cli
