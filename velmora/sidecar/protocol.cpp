/*
 * Turns one request line into a Command and builds the event lines that answer it. Decoding goes
 * from limits on the raw text to parsing, then to the shape of the object, and a refusal at any of
 * these steps is a ProtocolError. Most encoders assemble a Json object and hand it to
 * encode_event; encode_result_around joins the same text by hand, so a change to the result event
 * has to be made there and in encode_result.
 */
#include "velmora/sidecar/protocol.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/json_text.hpp"
#include "velmora/core/numfmt.hpp"

namespace velmora::sidecar {

Command decode_command(const std::string& line) {
    // Refused before parsing: every later walk of the value (copies, error texts) recurses.
    if (json_text_depth(line) > MAX_JSON_DEPTH)
        throw ProtocolError("invalid JSON: nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    // Counted on the raw text too, so an oversized object is refused before it is built as a
    // value.
    if (json_text_widest_object(line) > MAX_JSON_MEMBERS)
        throw ProtocolError("request refused: an object holds more than " + std::to_string(MAX_JSON_MEMBERS) +
                            " members");
    Json value;
    try {
        value = Json::parse(line);
    } catch (const Json::exception& e) {
        // Syntax faults and numbers beyond the double range alike.
        throw ProtocolError("invalid JSON: " + failure_text(e));
    }
    if (!value.is_object()) throw ProtocolError("command must be a JSON object");
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) throw ProtocolError("command is missing a string 'id'");
    auto cmd = value.find("cmd");
    if (cmd == value.end() || !cmd->is_string()) throw ProtocolError("command is missing a string 'cmd'");
    // An absent 'args' becomes {}, which keeps Command's args an object; an explicit null is
    // present but no object, so it is refused.
    Json args = Json::object();
    if (auto a = value.find("args"); a != value.end()) {
        if (!a->is_object()) throw ProtocolError("'args' must be a JSON object when present");
        args = std::move(*a);
    }
    return Command{id->get<std::string>(), cmd->get<std::string>(), std::move(args)};
}

namespace {

// Compact ASCII text of one value, as encode_event writes it inside an event.
std::string compact(const Json& value) { return compact_json(value); }

}  // namespace

std::string encode_event(const Json& event) {
    // Numbers by the engine's number-text module, like every other text it writes.
    std::string out = compact(event);
    out += '\n';
    return out;
}

std::string encode_ready(const std::string& version) {
    return encode_event(Json{{"event", "ready"}, {"version", version}});
}

std::string encode_progress(const std::string& id, const std::string& stage, std::optional<double> percent,
                            const std::optional<std::string>& detail) {
    Json e = {{"id", id}, {"event", "progress"}, {"stage", stage}};
    // 33.333333 goes out as 33.3333; without a percent the key is left out, not sent as null.
    if (percent) e["percent"] = numfmt::round_to(*percent, 4);
    if (detail) e["detail"] = *detail;
    return encode_event(e);
}

std::string encode_heartbeat(const std::string& id) { return encode_event(Json{{"id", id}, {"event", "heartbeat"}}); }

std::string encode_result(const std::string& id, const Json& data) {
    Json e = {{"id", id}, {"event", "result"}};
    e["data"] = data;
    return encode_event(e);
}

// For id "7", data {"a":1,"t":null,"b":2} and key "t", head is
// {"id":"7","event":"result","data":{"a":1,"t":" and tail is ","b":2}} plus the line feed. The
// value held under the key is not written; only its position counts.
SplitLine encode_result_around(const std::string& id, const Json& data, const std::string& key) {
    if (!data.is_object() || !data.contains(key)) throw std::out_of_range("result data has no member " + key);
    // A compact object is "{" + "key":value members joined by "," + "}", keys escaped like texts.
    SplitLine line;
    line.head = "{\"id\":" + compact(Json(id)) + ",\"event\":\"result\",\"data\":{";
    bool after = false;
    bool first = true;
    for (auto it = data.begin(); it != data.end(); ++it) {
        std::string member = compact(Json(it.key())) + ":";
        if (it.key() == key) {
            line.head += (first ? "" : ",") + member + "\"";
            line.tail = "\"";
            after = true;
        } else {
            // Members past the key go to the tail and need a comma each time, since the key's
            // member precedes them; in the head the first member goes without.
            member += compact(it.value());
            if (after)
                line.tail += "," + member;
            else
                line.head += (first ? "" : ",") + member;
        }
        first = false;
    }
    // Closes data, then the event, and adds the line feed that encode_event would.
    line.tail += "}}\n";
    return line;
}

std::string encode_error(const std::string& id, const std::string& code, const std::string& message) {
    return encode_event(Json{{"id", id}, {"event", "error"}, {"code", code}, {"message", message}});
}

}  // namespace velmora::sidecar
