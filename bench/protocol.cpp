// Cost of writing event lines: a typical analysis-sized result and a large text payload.
#include "velmora/sidecar/protocol.hpp"

#include <benchmark/benchmark.h>

using velmora::Json;

// The report is built before the loop, so only the encoding is timed.
static void BM_EncodeReportSizedResult(benchmark::State& state) {
    Json data;
    // The first keyed access turns the null value into an object, which ends with the keys key0 to
    // key199.
    for (int i = 0; i < 200; ++i)
        data["key" + std::to_string(i)] = Json{{"value", i * 0.37}, {"list", {1.5, -2.25, 3.0}}};
    for (auto _ : state) benchmark::DoNotOptimize(velmora::sidecar::encode_result("1", data));
}
BENCHMARK(BM_EncodeReportSizedResult);

static void BM_EncodeLargeText(benchmark::State& state) {
    Json data{{"audio_b64", std::string(static_cast<std::size_t>(state.range(0)), 'A')}};
    for (auto _ : state) benchmark::DoNotOptimize(velmora::sidecar::encode_result("1", data));
    // Counts the text alone, without the JSON around it.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Payloads of 1 MiB and 64 MiB.
BENCHMARK(BM_EncodeLargeText)->Arg(1 << 20)->Arg(64 << 20);

BENCHMARK_MAIN();
