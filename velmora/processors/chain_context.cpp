#include "velmora/processors/chain_context.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/numfmt.hpp"
#include "velmora/processors/settings.hpp"

#include <iostream>

namespace velmora::processors {

// ---- reading the chain -----------------------------------------------------------------

Json value_or(const Json& obj, const char* key, Json fallback) {
    const auto it = obj.find(key);
    return it == obj.end() ? std::move(fallback) : *it;
}

double number_or(const Json& obj, const char* key, double fallback) {
    return obj.contains(key) ? setting_number(obj, key) : fallback;
}

std::optional<Json> stage_object(const Json& proposed, const char* key) {
    const auto it = proposed.find(key);
    if (it == proposed.end() || !truthy(*it)) return std::nullopt;
    if (!it->is_object()) throw TypeError(std::string(key) + " must be an object, got " + numfmt::literal(*it));
    return *it;
}

// ---- context ---------------------------------------------------------------------------

void ChainContext::report(const std::string& stage, std::optional<double> fraction,
                          std::optional<std::string> detail) const {
    if (progress_) progress_(stage, fraction, std::move(detail));
}

Json& ChainContext::log(const std::string& step, bool applied) {
    log_.push_back(Json{{"step", step}, {"applied", applied}});
    return log_.back();
}

Json& ChainContext::log(const std::string& step, bool applied, const Json& reason) {
    Json& e = log(step, applied);
    e["reason"] = reason;
    return e;
}

void ChainContext::diagnose(const std::string& text) {
    std::cerr << "[sidecar] single-track: " << text << "\n" << std::flush;
}

}  // namespace velmora::processors
