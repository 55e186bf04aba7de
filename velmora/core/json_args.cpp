/*
 * Reads loosely typed JSON arguments by branching on the stored type before extracting a value, so
 * the extraction always matches what is held. flag() finds the key and leaves the verdict to
 * truthy().
 */
#include "velmora/core/json_args.hpp"

namespace velmora {

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<long long>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<unsigned long long>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            // Only the length counts: the texts "false" and "0" are both true.
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

bool flag(const Json& args, const std::string& key) {
    auto it = args.find(key);
    return it != args.end() && truthy(*it);
}

bool absent_or_null(const Json& args, const std::string& key) {
    // nlohmann's find() gives end() when `args` is not an object, so such a value reads as having
    // no keys.
    auto it = args.find(key);
    return it == args.end() || it->is_null();
}

std::optional<double> as_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

}  // namespace velmora
