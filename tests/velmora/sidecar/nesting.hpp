#pragma once
// JSON text nested `levels` deep: open * levels, inner, close * levels (tests only).

#include <string>

namespace velmora::testing {

inline std::string nested(const std::string& open, const std::string& inner, const std::string& close, int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
}

}  // namespace velmora::testing
