#pragma once
// The render's checks at the door: what a render request must satisfy before any pass runs or
// any file is staged, and what the checks establish about it.

#include "velmora/core/json.hpp"
#include "velmora/io/audio_files.hpp"
#include "velmora/streaming/automation.hpp"
#include "velmora/streaming/render.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::rendering {

// What the checks establish about one render: the source, its window and the chain object.
struct RenderRequest {
    AudioInfo info;
    std::int64_t length = 0;  ///< frames in the window
    Json proposed;            ///< the chain object; an empty object when the report had none
    std::string mode;
    int rate = 0;
    ChannelCount channels = 0;
    double ceiling_db = -0.5;  ///< dBTP
};

/// Checks a render's arguments (the failures render_streaming documents for its source, window,
/// destinations, ceiling and premeasured record) and returns what they establish.
RenderRequest check_request(const std::filesystem::path& path, const Json& report,
                            const std::filesystem::path& output_path, const StreamingRenderOptions& options);

/// The automation validated against the whole file; none without one (or with no points left).
std::optional<AutomationSpec> prepare_automation(const StreamingRenderOptions& options, const AudioInfo& info);

}  // namespace velmora::rendering
