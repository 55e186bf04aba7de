#include "velmora/sidecar/handlers.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/sidecar/analysis_handlers.hpp"
#include "velmora/sidecar/file_handlers.hpp"
#include "velmora/sidecar/mastering_handlers.hpp"
#include "velmora/sidecar/render_handler.hpp"

#include <mutex>

namespace velmora::sidecar {

namespace fs = std::filesystem;

namespace {

std::mutex preview_mutex;
std::optional<fs::path> preview_folder;

}  // namespace

Json dispatch(const std::string& cmd, const Json& args, const ProgressFn& progress) {
    if (cmd == "ping") return Json{{"pong", true}};
    if (cmd == "analyze") return analyze(args, progress);
    if (cmd == "master") return master(args, progress).materialise();
    if (cmd == "probe_duration") return probe_duration(args);
    if (cmd == "cleanup") return cleanup(args, progress);
    if (cmd == "encode") return encode(args, progress);
    if (cmd == "copy_audio") return copy_audio(args);
    if (cmd == "preview") return preview(args, progress);
    if (cmd == "measure") return measure(args, progress);
    if (cmd == "render") return render(args, progress);
    throw HandlerError(ErrorCode::BadRequest, "unknown cmd: " + numfmt::literal(cmd));
}

Reply dispatch_reply(const std::string& cmd, const Json& args, const ProgressFn& progress) {
    if (cmd == "master") return master(args, progress);
    return dispatch(cmd, args, progress);
}

void prune_old_artifacts(const fs::path& folder, const std::string& stem, const std::vector<fs::path>& keep) {
    std::vector<fs::path> kept;
    for (const auto& p : keep) {
        std::error_code ec;
        auto resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
        kept.push_back(ec ? fs::absolute(p) : resolved);
    }
    const std::string mastered = stem + "__mastered";
    const std::string ref_ab = stem + "__ref_ab";
    for (const auto& entry : fs::directory_iterator(folder)) {  // a failure to list is not caught
        std::error_code ec;
        const auto resolved = fs::weakly_canonical(entry.path(), ec);
        if (ec) continue;
        bool is_kept = false;
        for (const auto& k : kept) is_kept = is_kept || resolved == k;
        if (is_kept) continue;
        const std::string name = entry.path().filename().string();
        if (name.rfind(mastered, 0) == 0 || name.rfind(ref_ab, 0) == 0) fs::remove(entry.path(), ec);
    }
}

std::optional<fs::path> preview_dir() {
    std::lock_guard lock(preview_mutex);
    return preview_folder;
}

void set_preview_dir(fs::path dir) {
    std::lock_guard lock(preview_mutex);
    preview_folder = std::move(dir);
}

void remove_preview_dir() noexcept {
    try {
        std::lock_guard lock(preview_mutex);
        if (preview_folder) {
            std::error_code ec;
            fs::remove_all(*preview_folder, ec);
        }
    } catch (...) {}
}

}  // namespace velmora::sidecar
