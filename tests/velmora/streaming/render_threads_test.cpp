// A render that fails or is cancelled part-way leaves none of its threads behind: the crew,
// the passes' stage threads and pass one's thread are all joined before the failure reaches
// the caller.

#include "support/temp_dir.hpp"
#include "support/thread_ids.hpp"
#include "velmora/core/worker_pool.hpp"
#include "velmora/mastering/fixtures.hpp"
#include "velmora/streaming/render.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace velmora {
namespace {

using testsupport::thread_ids;
using testsupport::threads_left_besides;

// Every stateful stage with per-block loops over channels and pieces.
constexpr const char* kBusyChain = R"({"eq":[{"freq":3500,"gain_db":-2.0,"q":1.4}],
    "saturation_drive":0.2,"compression":{"threshold_db":-14.0,"ratio":1.8,"attack_ms":2.0,"release_ms":150.0},
    "mono_bass_hz":120,"finish":{"body_db":1.0,"air_db":1.5,"warmth":0.2,"width":0.5},
    "target_lufs":-9.0,"ceiling":-0.5})";

struct Cancelled {};

TEST(RenderStreaming, FailureOrCancelPartWayLeavesNoThreadBehind) {
    testsupport::TempDir dir;
    const auto source = dir / "mix.wav";
    testing::write_float_wav(source, testing::pink_with_kicks(20.0, 2, 0.5));
    StreamingRenderOptions o;
    o.ab_path = dir / "ab.wav";
    // Whatever lives for the whole process (the shared pool among them) exists before counting.
    render_streaming(source, testing::report_with(Json::parse(kBusyChain)), dir / "out.wav", o);

    // Blocks of 65,536 frames: the chain's pass reports every seventh percent or so.
    const auto past_percent = [](int percent) {
        return [percent](const std::string& detail) {
            const std::string prefix = "Rendering full mix \u00b7 ";
            return detail.rfind(prefix, 0) == 0 && std::stoi(detail.substr(prefix.size())) >= percent;
        };
    };
    const struct {
        const char* what;
        const char* proposed;
        std::function<bool(const std::string&)> cancel_at;  ///< the caller gives up there; none: it does not
    } cases[] = {
        {"cancelled in the chain's pass, pass one beside it", kBusyChain, past_percent(40)},
        {"cancelled before the master is written", kBusyChain,
         [](const std::string& detail) {
             return detail == "Rendering full mix \u00b7 " + std::to_string(RENDER_WRITE_PERCENT) + "%";
         }},
        {"a stage fails on its own thread", R"({"eq":[{"freq":1000,"gain_db":100000}]})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<std::string> before = thread_ids();
        std::size_t started = 0;  // the render's threads when it was cancelled
        StreamingRenderOptions options = o;
        options.on_progress = [&](const std::string&, std::optional<double>, std::optional<std::string> detail) {
            if (!c.cancel_at || !detail || !c.cancel_at(*detail)) return;
            for (const auto& id : thread_ids()) started += before.contains(id) ? 0 : 1;
            throw Cancelled{};
        };
        const auto out = dir / "out.wav";
        if (c.cancel_at) {
            EXPECT_THROW(render_streaming(source, testing::report_with(Json::parse(c.proposed)), out, options),
                         Cancelled);
            // The crew at least was running then.
            EXPECT_GE(started, worker_count() - 1);
        } else {
            EXPECT_ANY_THROW(render_streaming(source, testing::report_with(Json::parse(c.proposed)), out, options));
        }
        EXPECT_EQ(threads_left_besides(before), std::set<std::string>());
    }
}

}  // namespace
}  // namespace velmora
