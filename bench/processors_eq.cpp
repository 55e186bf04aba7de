// Equalisers, stereo processors, Finish, Haas and Pultec on 5 minutes of stereo 44.1 kHz.
// "x_realtime" is how many times faster than real time one pass runs.

#include "velmora/processors/dc.hpp"
#include "velmora/processors/deesser.hpp"
#include "velmora/processors/eq.hpp"
#include "velmora/processors/finish.hpp"
#include "velmora/processors/haas.hpp"
#include "velmora/processors/pultec.hpp"
#include "velmora/processors/stereo.hpp"
#include "velmora/processors/transient.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <random>

namespace {

using velmora::AudioBuffer;
using velmora::Json;
namespace vp = velmora::processors;

// At this rate, kSeconds gives 300 * 44100 = 13,230,000 frames per channel.
constexpr int kRate = 44100;
constexpr double kSeconds = 300.0;

// Built on the first call and then shared by reference, so the benchmarks in this program all read
// the same noise. The fixed seed repeats it from run to run, and the const reference keeps a
// processor from altering the next one's input.
const AudioBuffer& five_minutes() {
    static const AudioBuffer audio = [] {
        AudioBuffer a(static_cast<std::size_t>(kSeconds * kRate), 2);
        std::mt19937 gen(1);
        std::uniform_real_distribution<double> dist(-0.5, 0.5);
        for (auto& v : a.samples()) v = dist(gen);
        return a;
    }();
    return audio;
}

// Fetches the input before the loop, so generating the noise is not timed. `seconds` adds up this
// function's own clock readings over the passes; two passes taking 3 s together give 300 * 2 / 3 =
// 200 for x_realtime.
void run(benchmark::State& state, const std::function<AudioBuffer(const AudioBuffer&)>& fn) {
    const AudioBuffer& in = five_minutes();
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        AudioBuffer out = fn(in);
        benchmark::DoNotOptimize(out.data());
        // Read while `out` is still alive, so freeing the result stays out of x_realtime, though
        // the library's own time for the pass includes it.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Audio seconds per wall-clock second of processing.
    state.counters["x_realtime"] = kSeconds * static_cast<double>(state.iterations()) / seconds;
}

// `body` is an expression that must name its input `a`, the lambda's parameter. The line ends
// without a semicolon, so each use supplies it.
#define PROCESSOR_BENCH(name, body)                            \
    void BM_##name(benchmark::State& state) {                  \
        run(state, [](const AudioBuffer& a) { return body; }); \
    }                                                          \
    BENCHMARK(BM_##name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)

PROCESSOR_BENCH(parametric_cut, vp::parametric_cut(a, kRate, 1000.0, -3.0, 1.4));
PROCESSOR_BENCH(highpass_filter, vp::highpass_filter(a, kRate, 30.0));
PROCESSOR_BENCH(high_shelf, vp::high_shelf(a, kRate, 9500.0, 1.0));
PROCESSOR_BENCH(low_shelf, vp::low_shelf(a, kRate, 70.0, 2.0));
PROCESSOR_BENCH(remove_dc_offset, vp::remove_dc_offset(a));
PROCESSOR_BENCH(dc_block, vp::dc_block(a, kRate));
PROCESSOR_BENCH(de_ess, vp::de_ess(a, kRate));
PROCESSOR_BENCH(shape_kick_transients, vp::shape_kick_transients(a, kRate));
PROCESSOR_BENCH(mono_bass, vp::mono_bass(a, kRate));
PROCESSOR_BENCH(adjust_stereo_width, vp::adjust_stereo_width(a, kRate, 1.2));
PROCESSOR_BENCH(apply_finish, vp::apply_finish(a, kRate, nullptr));
PROCESSOR_BENCH(apply_haas, vp::apply_haas(a, kRate, nullptr));
// The commas between the braces do not split the macro's arguments because the call's parentheses
// enclose them.
PROCESSOR_BENCH(apply_pultec,
                vp::apply_pultec(a, kRate, Json{{"boost_db", 2.0}, {"cut_db", 1.0}, {"resonance_boost_db", 1.0}}));

}  // namespace

BENCHMARK_MAIN();
