#include "velmora/core/json_text.hpp"

#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {

namespace {

// Calls `f(c)` for every character of `text` outside its string literals (the quotes themselves
// are not passed), until `f` returns false.
template <class F>
void for_each_outside_strings(std::string_view text, F&& f) {
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (!f(c)) {
            return;
        }
    }
}

}  // namespace

std::size_t json_text_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for_each_outside_strings(text, [&](char c) {
        if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) {
                deepest = limit + 1;
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        return true;
    });
    return deepest;
}

std::size_t json_text_widest_object(std::string_view text, std::size_t limit) {
    // Per open bracket: the members seen so far in an object, or kArray for an array. Every
    // member of an object has one colon at that object's own level.
    constexpr std::size_t kArray = static_cast<std::size_t>(-1);
    std::vector<std::size_t> open;
    std::size_t widest = 0;
    for_each_outside_strings(text, [&](char c) {
        if (c == '{') {
            open.push_back(0);
        } else if (c == '[') {
            open.push_back(kArray);
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
        } else if (c == ':' && !open.empty() && open.back() != kArray) {
            widest = std::max(widest, ++open.back());
            if (widest > limit) {
                widest = limit + 1;
                return false;
            }
        }
        return true;
    });
    return widest;
}

namespace {

void append_text(std::string& out, const std::string& text) {
    // nlohmann's own escaping of one text: ASCII, lower-case \u escapes, U+FFFD for bad bytes.
    out += Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

void append_compact_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                append_text(out, it.key());
                out += ':';
                append_compact_json(out, it.value());
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                append_compact_json(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            append_text(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::number_float: {
            const double x = value.get<double>();
            out += std::isfinite(x) ? numfmt::float_repr(x) : std::string("null");
            return;
        }
        default:
            out += value.dump();
            return;  // null, booleans, integers, binary
    }
}

std::string compact_json(const Json& value) {
    std::string out;
    append_compact_json(out, value);
    return out;
}

}  // namespace velmora
