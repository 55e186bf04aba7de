/*
 * Reads a release feed, orders semantic versions and verifies minisign signatures with libsodium.
 * An update passes through in that order: parse_release picks the entry for this machine,
 * version_greater decides whether it is newer, and verify_signature judges the downloaded bytes.
 * The functions share no state of their own and report bad input by throwing UpdateError. Keys and
 * signatures are base64 twice over: the outer layer holds a small text file, and single lines of
 * it are base64 again.
 */
#include "shell/updater.hpp"

#include <sodium.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvane_shell::updater {
namespace {

// `where` only words the error, as in "the platform entry has no `url` text". A value of another
// type counts as missing.
std::string field_text(const Json& obj, const char* key, const char* where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        throw UpdateError(std::string("the ") + where + " has no `" + key + "` text");
    return it->get<std::string>();
}

std::string optional_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty `pre` marks a full release, which compare_pre ranks above its pre-releases.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  ///< dot-separated pre-release identifiers
};

// False for an empty text, which number_part relies on to refuse "1..2".
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t number_part(std::string_view s, std::string_view whole) {
    std::uint64_t v = 0;
    // "0" is a valid part but "01" is not.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        throw UpdateError("invalid version `" + std::string(whole) + "`");
    // Digits alone can still overflow: 18446744073709551616 is one too many for 64 bits and comes
    // back as an error in ec.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        throw UpdateError("invalid version `" + std::string(whole) + "`");
    return v;
}

// Keeps empty pieces and returns at least one: "1..2" gives "1", "" and "2", and an empty text
// gives one empty piece. The pieces are views into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

SemVer parse_semver(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
    // Build metadata goes before the search for "-", because it may contain one: "1.0.0+a-b" has
    // no pre-release part. "v1.4.0-beta.2+77" ends as 1.4.0 with "beta" and "2".
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    SemVer v;
    std::string_view core = s;
    // The first dash divides; later ones belong to the identifiers, so "1.0.0-x-y" has the single
    // identifier "x-y".
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        core = s.substr(0, dash);
        for (auto id : split(s.substr(dash + 1), '.')) {
            if (id.empty()) throw UpdateError("invalid version `" + std::string(text) + "`");
            v.pre.emplace_back(id);
        }
    }
    auto parts = split(core, '.');
    if (parts.size() != 3) throw UpdateError("invalid version `" + std::string(text) + "`");
    v.major = number_part(parts[0], text);
    v.minor = number_part(parts[1], text);
    v.patch = number_part(parts[2], text);
    return v;
}

// <0, 0, >0 like strcmp, by the pre-release precedence rules.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A release outranks its pre-releases, so the side without identifiers is the greater: 1.0.0
    // comes after 1.0.0-rc.1.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        bool na = all_digits(a[i]), nb = all_digits(b[i]);
        if (na && nb) {
            // Numbers are compared as text, which no length can overflow: more digits means
            // larger, so "10" beats "9". This order holds for numbers without leading zeros.
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
            if (int c = a[i].compare(b[i])) return c;
        } else if (na != nb) {
            // A numeric identifier ranks below one with letters: "1" comes before "alpha".
            return na ? -1 : 1;
        } else if (int c = a[i].compare(b[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // With a common beginning the longer list is greater: "alpha" comes before "alpha.1".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::vector<std::uint8_t>& bytes) {
    // A named copy, because split returns views into it. A final line end adds one empty line to
    // the result, so callers test for a minimum count.
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> out;
    for (auto part : split(text, '\n')) {
        std::string line(part);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace

std::string target_key() {
    struct utsname u {};
    std::string arch = uname(&u) == 0 ? u.machine : "unknown";
    return "linux-" + arch;
}

Release parse_release(std::string_view feed_text, const std::string& target, const std::string& installer_kind) {
    // The last argument turns parse exceptions off; broken JSON comes back as a discarded value
    // and is reported as an UpdateError below.
    Json feed = Json::parse(feed_text.begin(), feed_text.end(), nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) throw UpdateError("the update feed is not a JSON object");
    Release r;
    r.version = field_text(feed, "version", "update feed");
    r.notes = optional_text(feed, "notes");
    r.pub_date = optional_text(feed, "pub_date");
    r.raw = feed;
    // Once `platforms` exists, the top-level `url` and `signature` are not consulted, even if no
    // entry fits.
    if (auto p = feed.find("platforms"); p != feed.end()) {
        if (!p->is_object()) throw UpdateError("the update feed's `platforms` is not an object");
        const Json* entry = nullptr;
        // The more specific key goes first. An entry there that is not an object is passed over
        // and the plain target is tried.
        for (const std::string& key : {target + "-" + installer_kind, target}) {
            if (auto it = p->find(key); it != p->end() && it->is_object()) {
                entry = &*it;
                break;
            }
        }
        if (!entry) throw UpdateError("the platform `" + target + "` was not found in the response `platforms` object");
        r.url = field_text(*entry, "url", "platform entry");
        r.signature = field_text(*entry, "signature", "platform entry");
    } else {
        r.url = field_text(feed, "url", "update feed");
        r.signature = field_text(feed, "signature", "update feed");
    }
    return r;
}

bool version_greater(std::string_view a, std::string_view b) {
    SemVer x = parse_semver(a), y = parse_semver(b);
    // The first differing number decides, compared as a number: 1.10.0 is greater than 1.9.3.
    // Equal versions give false.
    if (x.major != y.major) return x.major > y.major;
    if (x.minor != y.minor) return x.minor > y.minor;
    if (x.patch != y.patch) return x.patch > y.patch;
    return compare_pre(x.pre, y.pre) > 0;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
    // Calling this repeatedly is fine: sodium_init returns 1 when the library is already set up,
    // and only a negative result is a failure.
    if (sodium_init() < 0) throw UpdateError("the signature library could not start");
    // Room for the largest possible result: 56 characters give 45 bytes for 42 decoded ones. The
    // spare 3 cover an incomplete last group.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Blanks and line ends are skipped. Because `end` is passed, libsodium may report success
    // after stopping at a foreign character, as in "QUJD!", so the position has to be compared
    // with the end of the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        throw UpdateError("invalid base64 text");
    }
    out.resize(len);
    return out;
}

void verify_signature(std::string_view pubkey_b64, std::string_view signature_b64,
                      const std::vector<std::uint8_t>& data) {
    if (sodium_init() < 0) throw UpdateError("the signature library could not start");
    // Public key: a comment line, then base64 of "Ed" + key id (8) + Ed25519 key (32).
    auto key_lines = lines_of(base64_decode(pubkey_b64));
    if (key_lines.size() < 2) throw UpdateError("the update public key is malformed");
    auto key = base64_decode(key_lines[1]);
    // 2 + 8 + 32 makes 42 bytes. The size is tested before any byte is read, here and for the
    // signature's 2 + 8 + 64 = 74 below.
    if (key.size() != 42 || key[0] != 'E' || key[1] != 'd') throw UpdateError("the update public key is malformed");

    // Signature file: untrusted comment, base64 of alg (2) + key id (8) + signature (64),
    // trusted comment, base64 of the global signature (64).
    auto sig_lines = lines_of(base64_decode(signature_b64));
    if (sig_lines.size() < 4) throw UpdateError("the update signature is malformed");
    auto sig = base64_decode(sig_lines[1]);
    if (sig.size() != 74 || sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D'))
        throw UpdateError("the update signature is malformed");
    // Bytes 2 to 9 hold the key id. Comparing them first gives a wrong key its own message instead
    // of a plain mismatch.
    if (std::memcmp(sig.data() + 2, key.data() + 2, 8) != 0)
        throw UpdateError("the update was signed with a different key");
    // Both pointers lead into the decoded vectors, past 2 + 8 bytes, so `key` and `sig` must stay
    // unchanged until the last check.
    const std::uint8_t* pk = key.data() + 10;
    const std::uint8_t* signature = sig.data() + 10;

    bool ok;
    // In this form the signature covers the 64-byte BLAKE2b digest and not the file itself. The
    // digest length is part of the hash, so another buffer size would make every such signature
    // fail.
    if (sig[1] == 'D') {
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(signature, digest, sizeof digest, pk) == 0;
    } else {
        ok = crypto_sign_verify_detached(signature, data.data(), data.size(), pk) == 0;
    }
    if (!ok) throw UpdateError("the update's signature does not match");

    constexpr std::string_view kTrusted = "trusted comment: ";
    if (sig_lines[2].rfind(kTrusted, 0) != 0) throw UpdateError("the update signature is malformed");
    auto global = base64_decode(sig_lines[3]);
    if (global.size() != 64) throw UpdateError("the update signature is malformed");
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix: "trusted comment: v2" makes 64 + 2 = 66 bytes. This ties the comment to this very
    // signature, so neither can be exchanged alone.
    std::vector<std::uint8_t> signed_comment(signature, signature + 64);
    signed_comment.insert(signed_comment.end(), sig_lines[2].begin() + kTrusted.size(), sig_lines[2].end());
    if (crypto_sign_verify_detached(global.data(), signed_comment.data(), signed_comment.size(), pk) != 0)
        throw UpdateError("the update signature's trusted comment does not match");
}

}  // namespace corvane_shell::updater
