#include "shell/args.hpp"

namespace corvane_shell {

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("the boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "the integer `" + v.dump() + "`";
        case Json::value_t::number_float:
            return "the floating-point number `" + v.dump() + "`";
        case Json::value_t::string:
            return "the string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        default:
            return "a byte array";
    }
}

std::optional<std::uint64_t> as_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

void ArgReader::fail(std::string_view key, const std::string& message) const {
    throw ArgRejection("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                       "`: " + message);
}

const Json* ArgReader::lookup(std::string_view key) const {
    if (std::holds_alternative<std::vector<std::uint8_t>>(body_))
        throw ArgRejection("command " + std::string(command_) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
    const Json& args = std::get<Json>(body_);
    if (!args.is_object()) fail(key, "expected an object of arguments, found " + describe_json(args));
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& ArgReader::required(std::string_view key) const {
    const Json* v = lookup(key);
    if (v) return *v;
    const Json& args = std::get<Json>(body_);
    if (args.contains(std::string(key))) fail(key, "expected a value, found null");
    fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

namespace {
[[noreturn]] void wrong(const ArgReader& r, std::string_view key, const char* expected, const Json& found) {
    r.fail(key, std::string("expected ") + expected + ", found " + describe_json(found));
}

std::uint64_t read_u64(const ArgReader& r, std::string_view key, const Json& v) {
    if (auto u = as_u64(v)) return *u;
    wrong(r, key, "an unsigned 64-bit integer", v);
}

std::uint16_t read_u16(const ArgReader& r, std::string_view key, const Json& v) {
    auto u = as_u64(v);
    if (!u) wrong(r, key, "an unsigned 16-bit integer", v);
    if (*u > 65535)
        r.fail(key,
               "the integer `" + std::to_string(*u) + "` is out of range for an unsigned 16-bit integer (0 to 65535)");
    return static_cast<std::uint16_t>(*u);
}
}  // namespace

std::string ArgReader::text(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_string()) wrong(*this, key, "a string", v);
    return v.get<std::string>();
}

std::optional<std::string> ArgReader::opt_text(std::string_view key) const {
    const Json* v = lookup(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrong(*this, key, "a string", *v);
    return v->get<std::string>();
}

std::uint64_t ArgReader::u64(std::string_view key) const { return read_u64(*this, key, required(key)); }

std::optional<std::uint64_t> ArgReader::opt_u64(std::string_view key) const {
    const Json* v = lookup(key);
    if (!v) return std::nullopt;
    return read_u64(*this, key, *v);
}

std::optional<std::uint16_t> ArgReader::opt_u16(std::string_view key) const {
    const Json* v = lookup(key);
    if (!v) return std::nullopt;
    return read_u16(*this, key, *v);
}

bool ArgReader::boolean(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_boolean()) wrong(*this, key, "a boolean", v);
    return v.get<bool>();
}

std::optional<bool> ArgReader::opt_boolean(std::string_view key) const {
    const Json* v = lookup(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) wrong(*this, key, "a boolean", *v);
    return v->get<bool>();
}

double ArgReader::number(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_number()) wrong(*this, key, "a number", v);
    return v.get<double>();
}

std::optional<double> ArgReader::opt_number(std::string_view key) const {
    const Json* v = lookup(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) wrong(*this, key, "a number", *v);
    return v->get<double>();
}

std::vector<std::string> ArgReader::texts(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_array()) wrong(*this, key, "an array of strings", v);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string())
            fail(key, "expected a string at index " + std::to_string(i) + ", found " + describe_json(v[i]));
        out.push_back(v[i].get<std::string>());
    }
    return out;
}

ChannelRef ArgReader::channel(std::string_view key) const {
    const Json& v = required(key);
    constexpr std::string_view kPrefix = "__CHANNEL__:";
    auto bad = [&] { fail(key, "expected a channel of the form \"__CHANNEL__:<number>\", found " + describe_json(v)); };
    if (!v.is_string()) bad();
    const auto& s = v.get_ref<const std::string&>();
    if (!std::string_view(s).starts_with(kPrefix) || s.size() == kPrefix.size() || s.size() > kPrefix.size() + 19)
        bad();
    std::uint64_t id = 0;
    for (std::size_t i = kPrefix.size(); i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') bad();
        id = id * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    return ChannelRef{id};
}

const Json& ArgReader::record(std::string_view key) const { return required(key); }

}  // namespace corvane_shell
