#include "velmora/sidecar/loop.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/sidecar/handlers.hpp"
#include "velmora/sidecar/heartbeat.hpp"
#include "velmora/sidecar/output.hpp"
#include "velmora/sidecar/protocol.hpp"
#include "velmora/sidecar/startup.hpp"

namespace velmora::sidecar {

namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

void run(std::istream& in, std::ostream& out, const std::string& version, const LoopOptions& options) {
    EventWriter writer(out);
    writer.write(encode_ready(version));

    HeartbeatTicker ticker([&writer](const std::string& id) { writer.write(encode_heartbeat(id)); },
                           options.heartbeat_seconds);
    const Dispatcher& run_command = options.dispatcher ? options.dispatcher : Dispatcher(dispatch_reply);

    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        if (line.empty()) continue;

        Command command;
        try {
            command = decode_command(line);
        } catch (const ProtocolError& e) {
            writer.write(encode_error("", e.code(), e.what()));
            continue;
        }

        const std::string id = command.id;
        ProgressFn progress = [&writer, &id](const std::string& stage, std::optional<double> percent,
                                             std::optional<std::string> detail) {
            writer.write(encode_progress(id, stage, percent, detail));
        };

        Reply reply;
        try {
            ticker.start(id);
            reply = run_command(command.cmd, command.args, progress);
        } catch (const OutputClosed&) {
            throw;  // no answer can reach the desktop program any more
        } catch (const HandlerError& e) {
            ticker.stop();
            writer.write(encode_error(id, e.code_text(), e.what()));
            release_free_memory();
            continue;
        } catch (const std::exception& e) {
            ticker.stop();
            writer.write(encode_error(id, "INTERNAL", failure_kind(e) + ": " + failure_text(e)));
            release_free_memory();
            continue;
        }
        ticker.stop();
        if (reply.streamed) {
            const SplitLine parts = encode_result_around(id, reply.data, reply.streamed->key);
            writer.write_with([&](std::ostream& stream) {
                stream << parts.head;
                reply.streamed->write(stream);
                stream << parts.tail;
            });
        } else {
            writer.write(encode_result(id, reply.data));
        }
        reply = Reply();  // the master's samples go before the memory is handed back
        release_free_memory();
    }
}

}  // namespace velmora::sidecar
