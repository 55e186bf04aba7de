#pragma once
// The desktop program's JSON type: objects keep the order in which keys were inserted, so records
// reach the page with their fields in declaration order.
#include <nlohmann/json.hpp>

namespace corvane_shell {
using Json = nlohmann::ordered_json;
}
