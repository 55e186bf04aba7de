#pragma once
// Reads the golden vectors that scripts/golden/dsp_filters.py writes: one array per line,
// "name v0 v1 ...", values with 17 significant digits.

#include "velmora/dsp/sos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::dsp::testing {

inline const std::map<std::string, std::vector<double>>& golden() {
    static const auto data = [] {
        std::map<std::string, std::vector<double>> out;
        std::ifstream in(std::string(TEST_DATA_DIR) + "/dsp/filters.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name;
            fields >> name;
            std::vector<double> values;
            for (std::string v; fields >> v;) values.push_back(std::stod(v));
            out[name] = std::move(values);
        }
        return out;
    }();
    return data;
}

inline const std::vector<double>& golden(const std::string& name) {
    const auto& all = golden();
    const auto it = all.find(name);
    if (it == all.end()) throw std::runtime_error("no golden vector " + name);
    return it->second;
}

/// Sections from rows of b0 b1 b2 a0 a1 a2.
inline Sos golden_sos(const std::string& name) {
    const auto& v = golden(name);
    Sos sos;
    for (std::size_t i = 0; i + 6 <= v.size(); i += 6)
        sos.push_back(Section{v[i], v[i + 1], v[i + 2], v[i + 4], v[i + 5]});
    return sos;
}

inline std::vector<double> flat(const Sos& sos) {
    std::vector<double> v;
    for (const auto& s : sos) v.insert(v.end(), {s.b0, s.b1, s.b2, 1.0, s.a1, s.a2});
    return v;
}

/// Every value within 1e-12 relative; values smaller than `floor` times the largest
/// magnitude of the expected array are held to that absolute level instead, since a value
/// near zero is the difference of larger terms and carries their rounding.
inline ::testing::AssertionResult close_to(const std::vector<double>& actual, const std::vector<double>& expected,
                                           double rel = 1e-12, double floor = 1e-3) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << actual.size() << " != " << expected.size();
    double peak = 0.0;
    for (double e : expected) peak = std::max(peak, std::fabs(e));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double tol = rel * std::max(std::fabs(expected[i]), floor * peak);
        if (!(std::fabs(actual[i] - expected[i]) <= tol))
            return ::testing::AssertionFailure() << "at " << i << ": " << actual[i] << " != " << expected[i]
                                                 << " (diff " << actual[i] - expected[i] << ", tol " << tol << ")";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace velmora::dsp::testing
