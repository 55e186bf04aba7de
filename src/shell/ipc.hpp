#pragma once
// One call from the page: a command name, its arguments and the responder that answers it.
//
// The page sends its arguments as one JSON object; it may also send a raw byte body, which no
// backend command accepts but which the argument readers must recognise to reject it properly.
#include "shell/json.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace corvane_shell {

/// The arguments of a call: a JSON value (normally an object) or a raw byte body.
using InvokeBody = std::variant<Json, std::vector<std::uint8_t>>;

/// Answers one call exactly once. Copies share the once-flag; answers after the first are
/// dropped (that would be our own bug, never the page's). Safe to use from any thread: the
/// delivery function decides where the answer is carried to the page.
class Responder {
public:
    using Deliver = std::function<void(bool ok, Json value)>;

    Responder() = default;
    explicit Responder(Deliver deliver);

    void resolve(Json value) const;
    /// Rejects with a plain error text (the page's promise rejects with that string).
    void reject(const std::string& error) const;
    bool answered() const;

private:
    struct Shared {
        Deliver deliver;
        std::atomic<bool> answered{false};
    };
    void answer(bool ok, Json value) const;
    std::shared_ptr<Shared> shared_;
};

/// Where a call came from, as the shell resolved it. The dispatcher only carries this.
struct CallOrigin {
    std::string window_label = "main";  ///< label of the calling window
    bool local = true;                  ///< true when the calling document is the embedded page
};

struct CommandCall {
    std::string name;
    InvokeBody body = Json::object();
    Responder responder;
    CallOrigin origin;
};

}  // namespace corvane_shell
