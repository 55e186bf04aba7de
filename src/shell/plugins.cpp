#include "shell/plugins.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>

#include "shell/permissions.hpp"

namespace corvane_shell {
namespace {

const Json* arg(const CommandCall& call, const char* key) {
  const Json* body = std::get_if<Json>(&call.body);
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const CommandCall& call, const char* key) {
  const Json* v = arg(call, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Rejects `call` with `text`; true, so a plugin can `return refuse(...)` for a command it knows.
bool refuse(CommandCall& call, const std::string& text) {
  call.responder.reject(text);
  return true;
}

Json options_of(const CommandCall& call) {
  const Json* v = arg(call, "options");
  if (v && v->is_object()) return *v;
  const Json* body = std::get_if<Json>(&call.body);
  return body && body->is_object() ? *body : Json::object();
}

class OpenerPlugin final : public Plugin {
public:
  std::string_view name() const override { return "opener"; }
  bool invoke(App& app, std::string_view command, CommandCall& call) override {
    if (command == "open_url") {
      auto url = text_arg(call, "url");
      if (!url) return refuse(call, "invalid args `url` for command `open_url`: missing or not a string");
      if (!url_in_scope(app.context().permissions.opener_url_scope, *url)) return refuse(call, "Not allowed to open url " + *url);
      answer_unit(call, app.platform() ? app.platform()->open_url(*url) : std::optional<std::string>("no platform"));
      return true;
    }
    if (command == "reveal_item_in_dir") {
      auto path = text_arg(call, "path");
      if (!path || path->empty() || path->front() != '/')
        return refuse(call, "invalid args `path` for command `reveal_item_in_dir`: expected an absolute path");
      answer_unit(call, app.platform() ? app.platform()->reveal_item_in_dir(*path) : std::optional<std::string>("no platform"));
      return true;
    }
    return false;
  }

private:
  static void answer_unit(CommandCall& call, const std::optional<std::string>& error) {
    if (error) call.responder.reject(*error);
    else call.responder.resolve(nullptr);
  }
};

class DialogPlugin final : public Plugin {
public:
  std::string_view name() const override { return "dialog"; }
  bool invoke(App& app, std::string_view command, CommandCall& call) override {
    Platform* p = app.platform();
    if (command != "open" && command != "save" && command != "message") return false;
    if (!p) return refuse(call, "dialogs are not available");
    Responder r = call.responder;
    auto done = [r](Json answer) { r.resolve(std::move(answer)); };
    Json options = options_of(call);
    if (command == "open") p->open_dialog(options, done);
    else if (command == "save") p->save_dialog(options, done);
    else p->message_dialog(options, done);
    return true;
  }
};

class UpdaterPlugin final : public Plugin {
public:
  std::string_view name() const override { return "updater"; }
  bool invoke(App&, std::string_view command, CommandCall& call) override {
    if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
      return false;
    return refuse(call, "the updater is not built yet");
  }
};

class ProcessPlugin final : public Plugin {
public:
  std::string_view name() const override { return "process"; }
  bool invoke(App& app, std::string_view command, CommandCall& call) override {
    if (command == "restart") {
      call.responder.resolve(nullptr);
      if (Platform* p = app.platform()) app.run_on_main_thread([p] { p->restart(); });
      return true;
    }
    if (command == "exit") {
      int code = 0;
      if (const Json* c = arg(call, "code"); c && c->is_number_integer()) {
        auto v = c->get<std::int64_t>();
        code = (v >= -255 && v <= 255) ? static_cast<int>(v) : 1;
      }
      call.responder.resolve(nullptr);
      app.request_exit(code);
      return true;
    }
    return false;
  }
};

class OsPlugin final : public Plugin {
public:
  std::string_view name() const override { return "os"; }
  bool invoke(App&, std::string_view command, CommandCall& call) override {
    Json values = os_values();
    if (command == "hostname") {
      char host[256] = {};
      if (gethostname(host, sizeof host - 1) != 0) return refuse(call, "hostname unavailable");
      call.responder.resolve(std::string(host));
      return true;
    }
    auto it = values.find(std::string(command));
    if (it == values.end()) return false;
    call.responder.resolve(*it);
    return true;
  }
};

class AppPlugin final : public Plugin {
public:
  std::string_view name() const override { return "app"; }
  bool invoke(App& app, std::string_view command, CommandCall& call) override {
    const auto& ctx = app.context();
    if (command == "version") call.responder.resolve(ctx.version);
    else if (command == "name") call.responder.resolve(ctx.product_name);
    else if (command == "identifier") call.responder.resolve(ctx.identifier);
    else return false;
    return true;
  }
};

std::string locale_tag() {
  // LANG-style "en_GB.UTF-8" becomes the BCP-47 tag "en-GB"; nothing set gives null.
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (!v || !*v || std::string_view(v) == "C" || std::string_view(v) == "POSIX") continue;
    std::string tag(v);
    if (auto dot = tag.find_first_of(".@"); dot != std::string::npos) tag.erase(dot);
    for (char& c : tag)
      if (c == '_') c = '-';
    return tag;
  }
  return {};
}

} // namespace

Json os_values() {
  struct utsname u {};
  uname(&u);
  std::string arch = u.machine;
  if (arch == "amd64") arch = "x86_64";
  std::string locale = locale_tag();
  return Json{{"arch", arch},
              {"exe_extension", ""},
              {"family", "unix"},
              {"locale", locale.empty() ? Json(nullptr) : Json(locale)},
              {"os_type", "linux"},
              {"platform", "linux"},
              {"version", std::string(u.release)}};
}

std::shared_ptr<Plugin> make_opener_plugin() { return std::make_shared<OpenerPlugin>(); }
std::shared_ptr<Plugin> make_dialog_plugin() { return std::make_shared<DialogPlugin>(); }
std::shared_ptr<Plugin> make_updater_plugin() { return std::make_shared<UpdaterPlugin>(); }
std::shared_ptr<Plugin> make_process_plugin() { return std::make_shared<ProcessPlugin>(); }
std::shared_ptr<Plugin> make_os_plugin() { return std::make_shared<OsPlugin>(); }
std::shared_ptr<Plugin> make_app_plugin() { return std::make_shared<AppPlugin>(); }

} // namespace corvane_shell
