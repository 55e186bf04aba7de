/*
 * Keeps the commands by name and answers a page call from its entry, on the calling thread or in a
 * spawned task. Plain bodies are wrapped into answering ones, so both kinds share one path for
 * running and for turning exceptions into rejections.
 */
#include "shell/command_table.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace corvane_shell {

void CommandTable::add(std::string_view name, Runs runs, Body body) {
    add_answering(name, runs, [body = std::move(body)](App& app, const ArgReader& args, const Responder& responder) {
        responder.resolve(body(app, args));
    });
}

void CommandTable::add_answering(std::string_view name, Runs runs, AnsweringBody body) {
    auto [it, inserted] = entries_.try_emplace(std::string(name), Entry{std::string(name), runs, std::move(body)});
    if (!inserted) {
        std::fprintf(stderr, "command %s registered twice\n", it->first.c_str());
        std::abort();
    }
    // Map nodes never move, so the view into the stored name stays valid.
    infos_.push_back({it->second.name, runs == Runs::as_task});
}

void CommandTable::run_entry(const Entry& entry, App& app, CommandCall& call) {
    ArgReader args(entry.name, call.body);
    try {
        entry.run(app, args, call.responder);
    } catch (const ArgRejection& r) {
        call.responder.reject(r.what());
    } catch (const CommandError& e) {
        // Must stand before the std::exception handler: CommandError derives from it, and its text
        // would otherwise gain the "internal error" prefix.
        call.responder.reject(e.what());
    } catch (const std::exception& e) {
        call.responder.reject("internal error in " + entry.name + ": " + e.what());
    }
}

bool CommandTable::dispatch(App& app, CommandCall&& call) const {
    auto it = entries_.find(call.name);
    if (it == entries_.end()) return false;
    // The task keeps this pointer. Map nodes stay in place, but the table itself must outlive the
    // tasks it spawns.
    const Entry* entry = &it->second;
    if (entry->runs == Runs::on_main_thread) {
        run_entry(*entry, app, call);
        return true;
    }
    app.spawn([entry, handle = app.handle(), call = std::move(call)]() mutable { run_entry(*entry, *handle, call); });
    return true;
}

}  // namespace corvane_shell
