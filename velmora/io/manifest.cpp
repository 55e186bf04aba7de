// Manifest files: JSON with two-blank indentation, ASCII only, and the bare tokens NaN,
// Infinity and -Infinity for non-finite numbers, so that a manifest round-trips every double.

#include "velmora/io/manifest.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/json_text.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/io/staged_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora {

namespace {

// The buffer holds a backslash, a "u", four hex digits and the ending NUL, which is enough for
// values up to 0xFFFF. write_string therefore splits larger code points into two halves before
// calling this.
void append_u16(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes come out as U+FFFD.
unsigned next_code_point(const std::string& s, std::size_t& i) {
    // The caller guarantees i < s.size(). At least one byte is consumed on every path, and the
    // loop in write_string depends on that to end.
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0
    // gives 3. The masks on the next line keep only its payload bits.
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
    unsigned cp = extra == 3 ? (b0 & 0x07u) : extra == 2 ? (b0 & 0x0Fu) : extra == 1 ? (b0 & 0x1Fu) : b0;
    // A byte from 0x80 to 0xBF is a continuation byte with no lead before it, so it is replaced on
    // its own.
    if (b0 >= 0x80 && extra == 0) {
        ++i;
        return 0xFFFD;
    }
    ++i;
    for (int k = 0; k < extra; ++k) {
        // On a broken or cut-off sequence, i stays on the byte that did not fit, so that byte is
        // handled next by itself. A quote right after a truncated sequence is thus still escaped,
        // not swallowed.
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        // Each continuation byte adds six bits. For C3 A9, the lead leaves 0x03, and (0x03 << 6) |
        // 0x29 gives 0xE9.
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3Fu);
        ++i;
    }
    return cp;
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20)
                        append_u16(out, c);
                    else
                        out += static_cast<char>(c);
            }
            continue;
        }
        unsigned cp = next_code_point(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u16(out, 0xD800 + (cp >> 10));
            append_u16(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u16(out, cp);
        }
    }
    out += '"';
}

// The three tokens are spelled exactly as Reader::value matches them, so both places must change
// together. Any NaN is written the same way, so its sign and payload are not kept.
void write_number(std::string& out, double d) {
    if (std::isnan(d))
        out += "NaN";
    else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
    else
        out += numfmt::float_repr(d);
}

// depth < 0 writes one line with ", " and ": " between items; otherwise items go on their own
// lines, indented two blanks per level.
void write_value(std::string& out, const Json& v, int depth) {
    const bool one_line = depth < 0;
    // The one_line test also guards the arithmetic: with depth -1, close_pad would turn -2 into a
    // huge unsigned length. At depth 0, items are indented two blanks and the closing bracket
    // none.
    const std::string pad = one_line ? "" : std::string(static_cast<std::size_t>(2 * (depth + 1)), ' ');
    const std::string close_pad = one_line ? "" : std::string(static_cast<std::size_t>(2 * depth), ' ');
    const char* open_sep = one_line ? "" : "\n";
    const char* item_sep = one_line ? ", " : ",\n";
    // A negative depth is handed down unchanged, so nested containers stay on the same line too.
    const int inner = one_line ? depth : depth + 1;
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        // Signed and unsigned integers have separate cases so that values above the signed 64-bit
        // maximum keep their digits.
        case Json::value_t::number_integer:
            out += std::to_string(v.get<long long>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<unsigned long long>());
            break;
        case Json::value_t::number_float:
            write_number(out, v.get<double>());
            break;
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::array: {
            // Without this case an empty array in the indented form would spread over several
            // lines, with a blank one between its brackets.
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += "[";
            out += open_sep;
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                out += pad;
                write_value(out, item, inner);
            }
            out += open_sep + close_pad + "]";
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += "{";
            out += open_sep;
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += item_sep;
                first = false;
                out += pad;
                write_string(out, key);
                out += ": ";
                write_value(out, item, inner);
            }
            out += open_sep + close_pad + "}";
            break;
        }
        // The types left over, such as binary data, have no JSON form and are written as null.
        default:
            out += "null";
            break;
    }
}

// A small recursive-descent reader: standard JSON plus NaN, Infinity and -Infinity.
class Reader {
public:
    // Only a reference to the text is kept, so the text must outlive the reader.
    explicit Reader(const std::string& text) : s_(text) {}

    // Exactly one value is accepted, with white space allowed around it. Whatever follows, such as
    // a second value, is an error and not ignored.
    Json document() {
        Json v = value(0);
        skip_ws();
        if (i_ != s_.size()) fail("extra data");
        return v;
    }

private:
    // The offset is the current read position, which for a bad escape already lies past the
    // offending character.
    [[noreturn]] void fail(const std::string& what) const {
        throw ValueError("malformed manifest: " + what + " at offset " + std::to_string(i_));
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Advances only on a match. Near the end of the text, compare sees just the bytes that are
    // left, so a cut-off word such as "nul" does not match. Nothing checks what follows the word:
    // in "nullx" the null is taken and the caller then fails on the x.
    bool consume(const char* word) {
        const std::size_t n = std::char_traits<char>::length(word);
        if (s_.compare(i_, n, word) == 0) {
            i_ += n;
            return true;
        }
        return false;
    }
    Json value(int depth) {
        // The limit is tested before descending further, which bounds the recursion through object
        // and array and so the stack a hostile or damaged file can use. The outermost value has
        // depth 0.
        if (depth > static_cast<int>(MAX_JSON_DEPTH)) fail("nesting too deep");
        skip_ws();
        if (i_ >= s_.size()) fail("unexpected end");
        const char c = s_[i_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') return Json(string());
        if (consume("null")) return Json(nullptr);
        if (consume("true")) return Json(true);
        if (consume("false")) return Json(false);
        if (consume("NaN")) return Json(std::nan(""));
        if (consume("Infinity")) return Json(HUGE_VAL);
        // This has to come before number(), which would take the minus as a sign, find no digits
        // and fail.
        if (consume("-Infinity")) return Json(-HUGE_VAL);
        return number();
    }
    // Entered with i_ on the opening brace. The empty object is handled before the loop, since the
    // loop insists on a key; for the same reason a comma before the closing brace fails with
    // "expected a key".
    Json object(int depth) {
        ++i_;
        Json obj = Json::object();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return obj;
        }
        for (;;) {
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != '"') fail("expected a key");
            std::string key = string();
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') fail("expected ':'");
            ++i_;
            // Assigning by key means that a repeated key keeps its last value: {"a":1,"a":2} gives
            // 2 for "a".
            obj[key] = value(depth + 1);
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return obj;
            }
            fail("expected ',' or '}'");
        }
    }
    // Works like object(). After a comma another value is required, so [1,] fails in number() with
    // "expected a value".
    Json array(int depth) {
        ++i_;
        Json arr = Json::array();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return arr;
        }
        for (;;) {
            arr.push_back(value(depth + 1));
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return arr;
            }
            fail("expected ',' or ']'");
        }
    }
    unsigned hex4() {
        if (i_ + 4 > s_.size()) fail("short \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<unsigned>(h - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }
    // The reverse of next_code_point: U+00E9 is split into 0x03 and 0x29 and stored as the bytes
    // C3 A9.
    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    std::string string() {
        ++i_;  // opening quote
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("unterminated string");
            const char c = s_[i_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            // Bytes from 0x80 up take this path as well, so UTF-8 typed directly into a manifest
            // is copied as it stands.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("unterminated escape");
            const char e = s_[i_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    // A high surrogate is only half a character, so the next escape is looked at
                    // before anything is appended. At the end of the text the comparison simply
                    // fails.
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(i_, 2, "\\u") == 0) {
                        const std::size_t save = i_;
                        i_ += 2;
                        const unsigned lo = hex4();
                        if (lo >= 0xDC00 && lo < 0xE000)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        else
                            i_ = save;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    fail("bad escape");
            }
        }
    }
    // The extent of the number is scanned by hand, so the C conversions below see only a sign,
    // digits, a point and an exponent, never the hexadecimal or "inf" spellings they would also
    // accept.
    Json number() {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        const std::size_t digits = i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        // Every character that starts no known value ends up here too, which is why the message
        // speaks of a value and not of a digit.
        if (i_ == digits) fail("expected a value");
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        const std::string text = s_.substr(start, i_ - start);
        if (!is_float) {
            // The conversions set errno on overflow but do not clear it on success, so an old
            // error would otherwise look like a range failure.
            errno = 0;
            char* end = nullptr;
            // Negative numbers need the signed conversion, because strtoull accepts a minus and
            // wraps the result. The others go through the unsigned one, so 18446744073709551615
            // stays exact.
            if (text[0] == '-') {
                const long long v = std::strtoll(text.c_str(), &end, 10);
                if (errno == 0) return Json(v);
            } else {
                const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
                if (errno == 0) return Json(v);
            }
        }
        // Reached by numbers with a point or exponent and by integers too large for 64 bits:
        // 18446744073709551616 becomes the nearest double. A magnitude beyond double's range, such
        // as 1e999, becomes infinity.
        return Json(std::strtod(text.c_str(), nullptr));
    }

    const std::string& s_;
    // Never passes s_.size(); the compare calls rely on this, as std::string::compare throws for a
    // start past the end.
    std::size_t i_ = 0;
};

}  // namespace

// Starts at depth 0, the indented form. No line break is added after the last bracket.
std::string manifest_text(const Json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

// Depth -1 selects the one-line form: {"a": [1, 2]}.
std::string spaced_json_text(const Json& value) {
    std::string out;
    write_value(out, value, -1);
    return out;
}

// The text is built in full before the staged file is created, so a failure while formatting
// leaves nothing to clean up. A bare file name has no parent folder to create.
void save_manifest(const Json& value, const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const std::string text = manifest_text(value);
    // Staged: a kill or a full disk leaves a manifest already at `path` as it was.
    const std::filesystem::path staged_path = staged::create_sibling(path);
    // From here on the staged file exists, so any failure, including one in publish, must pass
    // through the handler that removes it.
    try {
        std::ofstream f(staged_path, std::ios::binary | std::ios::trunc);
        if (!f) throw OSError("cannot open " + numfmt::literal(staged_path.string()) + " for writing");
        f.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the check because buffered bytes may reach the disk only now; a full disk
        // can show up here and must stop the publish.
        f.close();
        if (!f) throw WriteError("cannot write " + numfmt::literal(path.string()));
        staged::publish(staged_path, path);
    } catch (...) {
        staged::remove_quietly(staged_path);
        throw;
    }
}

Json parse_manifest_text(const std::string& text) { return Reader(text).document(); }

Json load_manifest(const std::filesystem::path& path) {
    // Opened without waiting (a FIFO has no writer), then judged by what was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw OSError("cannot open " + numfmt::literal(path.string()));
    // Closes the descriptor on every way out, including the throws below and those of the parser.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor, not the path, so replacing the entry at the path after the
    // open cannot change the answer.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw OSError("not a regular file: " + numfmt::literal(path.string()));
    // Refuses an oversized file before any of it is read into memory.
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_MANIFEST_BYTES)
        throw ValueError("manifest larger than " + std::to_string(MAX_MANIFEST_BYTES) +
                         " bytes: " + numfmt::literal(path.string()));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw OSError("cannot read " + numfmt::literal(path.string()));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The size above was a single snapshot and the file may still be growing. Checking after
        // each append keeps the text within one buffer of the limit.
        if (text.size() > MAX_MANIFEST_BYTES)
            throw ValueError("manifest grew while read: " + numfmt::literal(path.string()));
    }
    return parse_manifest_text(text);
}

}  // namespace velmora
