/*
 * Reads single settings values by key: numbers strictly, throwing when one is unusable, flags by a
 * mere truth test.
 */
#include "velmora/processors/settings.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/json_args.hpp"
#include "velmora/core/numfmt.hpp"

namespace velmora::processors {

double setting_number(const Json& settings, const std::string& key) {
    const auto it = settings.find(key);
    // A missing key has to leave here, since the end iterator must not be dereferenced below.
    if (it == settings.end()) throw ValueError(key + " must be a number, got null");
    if (auto n = as_number(*it)) return *n;
    throw ValueError(key + " must be a number, got " + numfmt::literal(*it));
}

bool setting_flag(const Json& settings, const std::string& key) { return flag(settings, key); }

}  // namespace velmora::processors
