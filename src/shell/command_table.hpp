#pragma once
// The backend's command table: every command the page calls by name, whether it runs on the
// main thread or as a task on the async runtime, and its body. Each feature registers its own
// commands into the table (a `register_*_commands` function beside the feature); start-up builds
// the table once.
//
// A body reads its arguments with the ArgReader and returns its JSON answer; it fails by throwing
// CommandError (its text is the rejection), and a rejected argument throws ArgRejection. Any other
// exception is our own bug and answers "internal error in {name}: {what}".
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/command_error.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_shell {

enum class Runs {
    on_main_thread,  ///< on the thread that receives the call
    as_task,         ///< a task on the async runtime's workers
};

struct CommandInfo {
    std::string_view name;
    bool async;  ///< runs as a task on the async runtime
};

class CommandTable {
public:
    using Body = std::function<Json(App&, const ArgReader&)>;
    /// A body that answers through the responder itself, possibly later from another thread, so
    /// that nothing waits while the answer is outstanding.
    using AnsweringBody = std::function<void(App&, const ArgReader&, const Responder&)>;

    /// Adds a command; a name added twice is our own bug (the program stops).
    void add(std::string_view name, Runs runs, Body body);
    void add_answering(std::string_view name, Runs runs, AnsweringBody body);

    /// Runs the command named by `call` and answers it (now, or later from a task); false, leaving
    /// the call unanswered, when the name is not in the table. Names match byte for byte.
    bool dispatch(App& app, CommandCall&& call) const;

    /// The names in the order they were added.
    const std::vector<CommandInfo>& infos() const { return infos_; }

private:
    struct Entry {
        std::string name;
        Runs runs;
        AnsweringBody run;
    };
    static void run_entry(const Entry& entry, App& app, CommandCall& call);

    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<CommandInfo> infos_;
};

}  // namespace corvane_shell
