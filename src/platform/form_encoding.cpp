/*
 * Writes name and value pairs as one URL-encoded form body, encoding each before the separators go
 * in, so a "&" or "=" inside a value cannot split a field.
 */
#include "platform/form_encoding.hpp"

namespace corvane_lib::platform {

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, or bytes from 0x80 up could index kHex negatively; 0x26 gives 2, then 6:
        // "%26".
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string form_body(const FormFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += form_encode(name);
        body += '=';
        body += form_encode(value);
    }
    return body;
}

}  // namespace corvane_lib::platform
