#pragma once
// The engine's JSON type: objects keep the order in which keys were inserted.
#include <nlohmann/json.hpp>

namespace velmora {
using Json = nlohmann::ordered_json;
}
