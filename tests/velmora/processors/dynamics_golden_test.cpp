// The dynamics processors against reference vectors computed with numpy/scipy
// (scripts/golden/dynamics.py): the limiter rebuilt from scipy's resampler and maximum
// filter, the compressor, the curves and the density push from their formulas.

#include "velmora/processors/compressor.hpp"
#include "velmora/processors/limiter.hpp"
#include "velmora/processors/saturation.hpp"
#include "velmora/processors/stateful_limiter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

using velmora::AudioBuffer;

namespace {

// Holds the dynamics processors to stored reference vectors. The text file is parsed once into
// named input buffers and named cases, and each case points to its input by name and carries the
// rate, parameters, expected samples and, for some, one expected scalar. A test looks a case up,
// runs the processor on that input with those parameters, and compares the interleaved output
// sample by sample. Tolerances sit near rounding level, so a change in the arithmetic shows up as
// a failure, not just a change in sound.
struct Case {
    std::string name, input;
    double rate = 0;
    std::map<std::string, double> params;
    std::vector<double> out;
    double value = 0;
};

struct Golden {
    std::map<std::string, AudioBuffer> inputs;
    std::map<std::string, Case> cases;
};

const Golden& golden() {
    // Parsed on first use and then shared by the tests, which only read it. If the file cannot be
    // opened the loop never runs and both maps stay empty, so the first lookup throws.
    static const Golden g = [] {
        Golden r;
        std::ifstream in(std::string(TEST_DATA_DIR) + "/dynamics/dynamics_golden.txt");
        std::string line;
        Case* current = nullptr;
        while (std::getline(in, line)) {
            // The first word of a line picks its kind, and other words are ignored. The param, out
            // and value lines belong to the latest case line, so a case line has to come before
            // them.
            std::istringstream s(line);
            std::string kind;
            s >> kind;
            if (kind == "input") {
                std::string name;
                std::size_t frames = 0, channels = 0;
                s >> name >> frames >> channels;
                // The samples follow on the same line, frame by frame: 3 frames of 2 channels take
                // 6 numbers.
                std::vector<double> v(frames * channels);
                for (double& x : v) s >> x;
                r.inputs.emplace(name, AudioBuffer(frames, channels, std::move(v)));
            } else if (kind == "case") {
                Case c;
                s >> c.name >> c.input >> c.rate;
                // Later insertions do not move the elements of a std::map, so this pointer stays
                // good while more cases are read. A repeated name keeps the first entry, and the
                // lines after it go to that one.
                current = &r.cases.emplace(c.name, c).first->second;
            } else if (kind == "param") {
                std::string key;
                double v = 0;
                s >> key >> v;
                current->params[key] = v;
            } else if (kind == "out") {
                // Appends, so a long expected output may be spread over several out lines.
                double v = 0;
                while (s >> v) current->out.push_back(v);
            } else if (kind == "value") {
                s >> current->value;
            }
        }
        return r;
    }();
    return g;
}

// Throws on an unknown name, so a misspelt case fails by name and is not compared with an empty
// one. The reference points into the static data and stays valid.
const Case& get(const std::string& name) {
    const auto it = golden().cases.find(name);
    if (it == golden().cases.end()) throw std::runtime_error("no golden case " + name);
    return it->second;
}

// The sizes are checked first because the loop indexes both vectors by the length of one. ASSERT
// leaves only this helper, at the first bad sample, so the calling test carries on with its later
// checks.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

TEST(DynamicsGolden, LimiterMatchesScipyRebuild) {
    for (const char* name : {"limit_noise", "limit_quarter"}) {
        const Case& c = get(name);
        const auto r =
            velmora::processors::limit_true_peak(golden().inputs.at(c.input), c.params.at("ceiling"), c.rate);
        // The samples and the reported gain reduction are checked apart, since the audio can be
        // right while the reported figure is wrong.
        expect_close(r.audio.samples(), c.out, 1e-12, name);
        EXPECT_NEAR(r.reduction_db, c.value, 1e-9) << name;
    }
}

TEST(DynamicsGolden, CompressorMatchesFormulaLoop) {
    const AudioBuffer& prog = golden().inputs.at("prog");
    const Case& d = get("compress_default");
    // Passes no settings, so a change to the compressor's defaults fails here.
    expect_close(velmora::processors::compress(prog, d.rate).samples(), d.out, 1e-13, d.name);

    const Case& h = get("compress_hard");
    velmora::processors::CompressorSettings s;
    // Read with at(), so a parameter absent from the file throws and does not silently leave the
    // default in place.
    s.threshold_db = h.params.at("threshold_db");
    s.ratio = h.params.at("ratio");
    s.attack_ms = h.params.at("attack_ms");
    s.release_ms = h.params.at("release_ms");
    s.knee_db = h.params.at("knee_db");
    s.sc_hpf_hz = h.params.at("sc_hpf_hz");
    s.pd_factor = h.params.at("pd_factor");
    s.makeup_db = h.params.at("makeup_db");
    expect_close(velmora::processors::compress(prog, h.rate, s).samples(), h.out, 1e-13, h.name);
}

TEST(DynamicsGolden, SaturationCurvesMatchFormulaLoop) {
    for (const char* kind : {"tape", "tube", "transistor", "clean", "console"}) {
        // The curve name completes the case name: "tape" reads "saturate_tape".
        const Case& c = get(std::string("saturate_") + kind);
        const auto out = velmora::processors::saturate(golden().inputs.at(c.input), c.params.at("drive"), kind, c.rate);
        expect_close(out.samples(), c.out, 1e-11, c.name);
    }
}

TEST(DynamicsGolden, DensityPushMatchesWholeBufferRebuild) {
    const Case& c = get("density_push");
    const auto out =
        velmora::processors::apply_density_push(golden().inputs.at(c.input), c.rate, c.params.at("density"),
                                                c.params.at("drive_db"), c.params.at("ceiling_db"));
    expect_close(out.samples(), c.out, 1e-12, c.name);
}

}  // namespace

namespace {

TEST(DynamicsGolden, StreamingLimiterMatchesScipyRebuild) {
    // Uneven blocks, including one of a single frame and some shorter than the lookahead.
    const Case& c = get("stateful_limit");
    const AudioBuffer& in = golden().inputs.at(c.input);
    velmora::processors::StatefulTruePeakLimiter lim(c.params.at("ceiling"), c.rate);
    std::vector<double> out;
    std::size_t pos = 0;
    // 200 + 1 + 130 + 150 + 19 = 500 frames in all, through one limiter whose state carries over
    // from block to block.
    for (std::size_t size : {200u, 1u, 130u, 150u, 19u}) {
        // pos counts frames, so it is scaled by the channel count to index samples: for stereo the
        // second block starts at sample 400.
        const AudioBuffer block(
            size, in.channels(),
            std::vector<double>(in.samples().begin() + static_cast<long>(pos * in.channels()),
                                in.samples().begin() + static_cast<long>((pos + size) * in.channels())));
        const AudioBuffer o = lim.process(block);
        out.insert(out.end(), o.samples().begin(), o.samples().end());
        pos += size;
    }
    // Flushing comes after the last block and its frames are appended, since the length of the
    // whole output is compared first.
    const AudioBuffer tail = lim.flush();
    out.insert(out.end(), tail.samples().begin(), tail.samples().end());
    expect_close(out, c.out, 1e-12, c.name);
}

}  // namespace

namespace {

TEST(DynamicsGolden, ChunkedLimiterPassesMatchScipyRebuild) {
    const Case& c = get("limit_chunked");
    velmora::processors::TruePeakLimitOptions o;
    o.chunk_seconds = c.params.at("chunk_seconds");
    o.overlap_seconds = c.params.at("overlap_seconds");
    // Parameters are stored as doubles, so the pass count is cast back to an integer.
    o.max_passes = static_cast<int>(c.params.at("passes"));
    const auto r = velmora::processors::limit_true_peak(golden().inputs.at(c.input), c.params.at("ceiling"), c.rate, o);
    expect_close(r.audio.samples(), c.out, 1e-12, c.name);
    EXPECT_NEAR(r.reduction_db, c.value, 1e-9);
}

}  // namespace
