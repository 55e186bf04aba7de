#pragma once
// Runs a handler call and returns the HandlerError it throws (code text and message), or
// {"no error", ""} when it returns normally.

#include "velmora/core/errors.hpp"

#include <string>
#include <utility>

namespace velmora::sidecar {

template <typename F>
std::pair<std::string, std::string> handler_error(F&& call) {
    try {
        call();
    } catch (const HandlerError& e) {
        return {e.code_text(), e.what()};
    }
    return {"no error", ""};
}

}  // namespace velmora::sidecar
