#pragma once
// What a handler hands back to the loop: the result's `data`, and optionally one text member
// whose characters are produced while the result line is written, for values too large to
// hold as text as well (the master's samples in base64 would be hundreds of megabytes).

#include "velmora/core/json.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

namespace velmora::sidecar {

/// A text member written by a producer. The producer writes the text's characters without the
/// quotes; they must need no JSON escaping (the base64 alphabet, for instance).
struct StreamedText {
    std::string key;                           ///< member of the data that it fills
    std::function<void(std::ostream&)> write;  ///< may run more than once; same text each time
};

struct Reply {
    Reply() = default;
    Reply(Json d) : data(std::move(d)) {}  // NOLINT: a plain object is the common reply
    /// `d` must hold `text.key` already (any value); its position is the member's position.
    Reply(Json d, StreamedText text) : data(std::move(d)), streamed(std::move(text)) {}

    Json data;
    std::optional<StreamedText> streamed;

    /// The data with the streamed member filled in as ordinary text.
    Json materialise() && {
        if (streamed) {
            std::ostringstream text;
            streamed->write(text);
            data[streamed->key] = std::move(text).str();
        }
        return std::move(data);
    }
};

}  // namespace velmora::sidecar
