// Our filters, designs and resampler against vectors from the reference scipy routines
// (scripts/golden/dsp_filters.py).

#include "golden.hpp"

#include "velmora/dsp/biquad.hpp"
#include "velmora/dsp/butter.hpp"
#include "velmora/dsp/convolve.hpp"
#include "velmora/dsp/resample.hpp"
#include "velmora/dsp/window.hpp"

#include <functional>

namespace velmora::dsp {
namespace {

using testing::close_to;
using testing::flat;
using testing::golden;
using testing::golden_sos;

// Compares designs, filters and resamplers with stored arrays, looked up by a key built from a
// prefix and a short name. Designs are flattened into rows of six coefficients before the
// comparison. Most filtering tests load their sections from the stored arrays instead of designing
// them, so a design error does not show up there as a filtering error. Tolerances come from
// close_to and are relative to the expected values.
constexpr double kFs = 44100.0;

// The name is the tail of two keys: "low2" selects both butter_low2 and zi_low2, so a new entry
// needs both arrays in the data file.
struct Design {
    const char* name;
    std::function<Sos()> make;
};

// Each design is wrapped in a function so that it runs inside the test; a designer that throws is
// then reported under the entry's name instead of failing during static initialisation.
const Design kDesigns[] = {
    {"low2", [] { return butter_lowpass(2, 120.0, kFs); }},
    {"low4", [] { return butter_lowpass(4, 3000.0, kFs); }},
    {"high2", [] { return butter_highpass(2, 6650.0, kFs); }},
    {"high4", [] { return butter_highpass(4, 30.0, kFs); }},
    {"band2", [] { return butter_bandpass(2, 200.0, 2000.0, kFs); }},
    {"band4", [] { return butter_bandpass(4, 500.0, 8000.0, kFs); }},
    {"low3", [] { return butter_lowpass(3, 1000.0, kFs); }},
    {"high5", [] { return butter_highpass(5, 80.0, kFs); }},
    {"band3", [] { return butter_bandpass(3, 300.0, 3000.0, kFs); }},
};

TEST(DspGolden, ButterworthSectionsAndSteadyState) {
    for (const auto& d : kDesigns) {
        SCOPED_TRACE(d.name);
        const Sos sos = d.make();
        EXPECT_TRUE(close_to(flat(sos), golden(std::string("butter_") + d.name)));
        std::vector<double> zi;
        // Two state values per section are laid end to end in section order, the layout the stored
        // zi_ arrays are compared in.
        for (const auto& z : sosfilt_zi(sos)) zi.insert(zi.end(), {z[0], z[1]});
        EXPECT_TRUE(close_to(zi, golden(std::string("zi_") + d.name)));
    }
}

TEST(DspGolden, CausalFilteringCarriesState) {
    const auto& x = golden("x");
    for (const char* name : {"low4", "high2", "band4"}) {
        SCOPED_TRACE(name);
        const Sos sos = golden_sos(std::string("butter_") + name);
        SosState state = sosfilt_zi(sos);
        // sosfilt_zi gives the settled state for a constant input of 1. Scaling it by the first
        // sample starts the filter as if x[0] had been applied forever, which avoids a start-up
        // step.
        for (auto& z : state) z = {z[0] * x[0], z[1] * x[0]};
        // Two blocks in a row must equal one pass over the whole signal.
        const std::vector<double> head(x.begin(), x.begin() + 337), tail(x.begin() + 337, x.end());
        // The first call leaves its final state in state and the second continues from it, so the
        // two calls must stay in this order and share the variable.
        auto y = sosfilt(sos, head, state);
        const auto y2 = sosfilt(sos, tail, state);
        y.insert(y.end(), y2.begin(), y2.end());
        EXPECT_TRUE(close_to(y, golden(std::string("sosfilt_") + name)));
        // The state after the last sample is compared too, since an error in the final update
        // would not yet be visible in the output.
        std::vector<double> zf;
        for (const auto& z : state) zf.insert(zf.end(), {z[0], z[1]});
        EXPECT_TRUE(close_to(zf, golden(std::string("zf_") + name)));
    }
}

TEST(DspGolden, ZeroPhaseFiltering) {
    const auto& x = golden("x");
    for (const char* name : {"low2", "high4", "band2"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(close_to(sosfiltfilt(golden_sos(std::string("butter_") + name), x),
                             golden(std::string("filtfilt_") + name)));
    }
    // Odd order: the first-order section shortens the edge extension to 12 samples.
    EXPECT_TRUE(close_to(sosfiltfilt(butter_highpass(3, 2000.0, kFs), std::vector<double>(x.begin(), x.begin() + 100)),
                         golden("filtfilt_high3_x100")));
}

TEST(DspGolden, PeakAndNotchDesigns) {
    struct Case {
        const char* name;
        Section s;
    };
    const Case cases[] = {
        {"iirpeak_9500_3", iirpeak(9500.0, 3.0, kFs)},
        {"iirpeak_1000_8_48k", iirpeak(1000.0, 8.0, 48000.0)},
        {"iirnotch_60_30", iirnotch(60.0, 30.0, kFs)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single section is wrapped in a cascade of one so that it can share the flattened
        // six-column comparison.
        EXPECT_TRUE(close_to(flat(Sos{c.s}), golden(c.name)));
    }
}

TEST(DspGolden, KaiserFirDesigns) {
    EXPECT_TRUE(close_to(firwin_lowpass(63, 0.5, 8.0), golden("firwin_63_05_k8")));
    EXPECT_TRUE(close_to(firwin_lowpass(41, 0.25, 5.0), golden("firwin_41_025_k5")));
}

TEST(DspGolden, PolyphaseResampling) {
    const auto& x = golden("xr");
    // The custom cases use the stored taps, not firwin_lowpass, so they test the resampling alone.
    const auto taps = golden("firwin_63_05_k8");
    struct Case {
        const char* name;
        std::size_t up, down;
        bool custom;
    };
    const Case cases[] = {
        {"resample_4_1", 4, 1, false},         {"resample_1_4", 1, 4, false},
        {"resample_147_160", 147, 160, false}, {"resample_160_147", 160, 147, false},
        {"resample_custom_2_1", 2, 1, true},   {"resample_custom_1_2", 1, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without taps the resampler supplies its own filter, so the cases with custom false cover
        // that default design together with the filtering.
        const auto y = c.custom ? resample_poly(x, c.up, c.down, taps) : resample_poly(x, c.up, c.down);
        EXPECT_TRUE(close_to(y, golden(c.name)));
    }
}

}  // namespace
}  // namespace velmora::dsp

namespace velmora::dsp {
namespace {

TEST(DspGolden, FirDecimationAndFftConvolution) {
    const auto& x = golden("x");
    EXPECT_TRUE(testing::close_to(decimate_fir(x, 16), golden("decimate_fir_16")));
    // The 300-sample prefix keeps the second case short and exercises a factor that is not a power
    // of two.
    EXPECT_TRUE(
        testing::close_to(decimate_fir(std::vector<double>(x.begin(), x.begin() + 300), 3), golden("decimate_fir_3")));
    // FFT rounding depends on the transform's length and algorithm: held to 1e-12 of the peak.
    EXPECT_TRUE(testing::close_to(fftconvolve(std::vector<double>(x.begin(), x.begin() + 300),
                                              std::vector<double>(x.begin() + 300, x.begin() + 364)),
                                  golden("fftconvolve_300_64"), 1e-12, 1.0));
}

}  // namespace
}  // namespace velmora::dsp
