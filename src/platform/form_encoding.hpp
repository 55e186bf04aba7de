#pragma once
// application/x-www-form-urlencoded bodies.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane_lib::platform {

using FormFields = std::vector<std::pair<std::string, std::string>>;

/// One name or value: ASCII letters, digits and "*-._" as they are, space as "+", every other
/// byte as upper-case %XX.
std::string form_encode(std::string_view text);

/// The fields in order, each "name=value" encoded, joined by "&"; no fields give "".
std::string form_body(const FormFields& fields);

}  // namespace corvane_lib::platform
