#include "logging/log_commands.hpp"

#include "logging/log.hpp"

namespace corvane_lib::logging {

void register_log_commands(corvane_shell::CommandTable& table) {
    table.add("read_log_tail", corvane_shell::Runs::on_main_thread,
              [](corvane_shell::App& app, const corvane_shell::ArgReader& a) {
                  auto max_bytes = a.opt_u64("maxBytes").value_or(kDefaultTailBytes);
                  return corvane_shell::Json(read_log_tail(app, max_bytes));
              });
}

}  // namespace corvane_lib::logging
