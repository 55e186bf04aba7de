/*
 * Converts the token record to and from JSON and checks the characters of a token. Stored text
 * enters through tokens_from_text, which watches for repeated keys during the parse and then joins
 * the path of already parsed values in tokens_from_json. From there an array is read by position
 * and an object by name, both through read_field, so the type rules are the same for either form.
 * Bad input leaves the readers as std::invalid_argument, a failed write as CommandError.
 */
#include "soundcloud/tokens.hpp"

#include "shell/args.hpp"

#include <array>

namespace corvane_lib::soundcloud {

using corvane_shell::CommandError;
namespace {

using corvane_shell::describe_json;
using corvane_shell::Json;

// The order matters: read_field picks the member by index, from_array matches positions to it, and
// from_object requires the first three entries, so the optional field has to stay last.
constexpr std::array<const char*, 4> kFields = {"access_token", "refresh_token", "expires_at", "username"};

[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument(message); }

std::string read_text(const Json& v, std::string_view field) {
    if (!v.is_string()) reject("expected a string for `" + std::string(field) + "`, found " + describe_json(v));
    return v.get<std::string>();
}

std::uint64_t read_seconds(const Json& v) {
    // Only plain integers: a fraction, an exponent or a sign makes the parser give a float or a
    // negative integer, and both are refused here.
    auto u = corvane_shell::as_u64(v);
    if (!u) reject("expected an unsigned 64-bit integer for `expires_at`, found " + describe_json(v));
    return *u;
}

std::optional<std::string> read_username(const Json& v) {
    // An explicit null reads the same as a missing username; in the array form it is the way to
    // say that there is none, as all four positions must be filled.
    if (v.is_null()) return std::nullopt;
    return read_text(v, "username");
}

// Field `index` (in kFields order) of `t` from `v`.
void read_field(SoundcloudTokens& t, std::size_t index, const Json& v) {
    switch (index) {
        case 0:
            t.access_token = read_text(v, kFields[0]);
            break;
        case 1:
            t.refresh_token = read_text(v, kFields[1]);
            break;
        case 2:
            t.expires_at = read_seconds(v);
            break;
        default:
            t.username = read_username(v);
            break;
    }
}

SoundcloudTokens from_array(const Json& v) {
    SoundcloudTokens t;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        // The length is tested element by element, so a wrong type in an earlier position is
        // reported before a shortage: ["a", 5] fails on `refresh_token`, while ["a", "b"] fails
        // with invalid length 2.
        if (i >= v.size())
            reject("invalid length " + std::to_string(v.size()) + ", expected struct SoundcloudTokens with 4 elements");
        read_field(t, i, v[i]);
    }
    if (v.size() > kFields.size())
        reject("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return t;
}

SoundcloudTokens from_object(const Json& v) {
    SoundcloudTokens t;
    std::array<bool, 4> seen{};
    for (const auto& [key, value] : v.items()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            // A key that matches none of the fields falls through the loop and is ignored.
            if (key != kFields[i]) continue;
            if (seen[i]) reject("duplicate field `" + key + "`");
            seen[i] = true;
            read_field(t, i, value);
        }
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i]) reject(std::string("missing field `") + kFields[i] + "`");
    return t;
}

}  // namespace

// Walks over the allowed characters, then requires that nothing but "=" follows. For "ab==" the
// walk stops at 2 and the rest is padding, so it passes; for "a=b" it stops at 1 and the "b" after
// the "=" fails it. With nothing left to search the result is npos, which is why the empty text
// passes.
bool holds_only_token_characters(std::string_view token) {
    std::size_t body = 0;
    while (body < token.size()) {
        unsigned char c = static_cast<unsigned char>(token[body]);
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (!allowed) break;
        ++body;
    }
    return token.find_first_not_of('=', body) == std::string_view::npos;
}

Json tokens_to_json(const SoundcloudTokens& t) {
    Json j = Json::object();
    j["access_token"] = t.access_token;
    j["refresh_token"] = t.refresh_token;
    j["expires_at"] = t.expires_at;
    if (t.username) j["username"] = *t.username;
    return j;
}

std::string tokens_to_text(const SoundcloudTokens& t) {
    try {
        return tokens_to_json(t).dump();
    } catch (const Json::exception& e) {
        throw CommandError(std::string("serialize failed: ") + e.what());
    }
}

SoundcloudTokens tokens_from_json(const Json& v) {
    if (v.is_array()) return from_array(v);
    if (v.is_object()) return from_object(v);
    reject("invalid type: " + describe_json(v) + ", expected struct SoundcloudTokens");
}

SoundcloudTokens tokens_from_text(std::string_view text) {
    // The parsed object keeps one value per key, so a repeated known key is caught while parsing.
    std::string duplicate;
    std::array<bool, 4> seen{};
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 means the keys of the outermost object. In
        // {"username":null,"x":{"username":"a"}} the inner key comes at depth 2 and is no
        // duplicate. Only the first repeated key is remembered for the message.
        if (event == Json::parse_event_t::key && depth == 1 && duplicate.empty() && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (std::size_t i = 0; i < kFields.size(); ++i)
                if (key == kFields[i]) {
                    if (seen[i]) duplicate = key;
                    seen[i] = true;
                }
        }
        // True tells the parser to keep what it has just read; the callback only observes.
        return true;
    };
    Json v;
    try {
        v = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::parse_error& e) {
        reject(e.what());
    }
    // Reported after the parse has ended, so text that is also malformed gets the parser's message
    // instead.
    if (!duplicate.empty() && v.is_object()) reject("duplicate field `" + duplicate + "`");
    return tokens_from_json(v);
}

}  // namespace corvane_lib::soundcloud
