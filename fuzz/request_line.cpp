// Request lines as the engine's loop reads them: decoded, then echoed through the event
// encoders and the "got {value}" texts of error messages. Any crash, hang or sanitizer report
// is a fault; a ProtocolError is the expected answer to a bad line.
#include "velmora/core/numfmt.hpp"
#include "velmora/sidecar/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    sidecar::Command command;
    try {
        command = sidecar::decode_command(line);
    } catch (const sidecar::ProtocolError& e) {
        (void)sidecar::encode_error("", e.code(), e.what());
        return 0;
    }
    (void)sidecar::encode_result(command.id, command.args);
    (void)sidecar::encode_error(command.id, "BAD_REQUEST", "unknown cmd: " + numfmt::literal(command.cmd));
    (void)sidecar::encode_progress(command.id, command.cmd, 0.5, command.cmd);
    Json copy = command.args;  // the handlers copy reports and settings
    for (auto it = copy.begin(); it != copy.end(); ++it) (void)numfmt::literal(it.value());
    try {
        (void)sidecar::encode_result_around(command.id, copy, "x");
    } catch (const std::out_of_range&) {}
    return 0;
}
