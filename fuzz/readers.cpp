// The readers of the records that requests carry: gain automation and streaming
// measurements (`from_dict`), given any JSON value that the request decoder lets through.
#include "velmora/analysis/loudness.hpp"
#include "velmora/analysis/streaming_meter.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/sidecar/protocol.hpp"
#include "velmora/streaming/automation.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sidecar::Command command;
    try {
        // The value arrives as a request's args, so it passes the decoder's limits first.
        command = sidecar::decode_command("{\"id\":\"f\",\"cmd\":\"render\",\"args\":{\"v\":" + text + "}}");
    } catch (const sidecar::ProtocolError&) {
        return 0;
    }
    const Json& value = command.args["v"];
    try {
        const AutomationSpec spec = AutomationSpec::from_dict(value);
        (void)spec.to_dict();
    } catch (const std::exception&) {}
    try {
        const StreamingMeasurements m = StreamingMeasurements::from_dict(value);
        (void)loudness::loudest_reading_lufs(m.true_peak);  // the render's check of a premeasured loudness
        (void)sidecar::encode_result("f", m.to_dict());
    } catch (const std::exception&) {}
    return 0;
}
