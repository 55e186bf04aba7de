// Numbers received as text.
#include "velmora/core/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

// One text and the reading expected of it. An empty value means the text must be refused, not read
// as zero.
struct TextCase {
    const char* text;
    std::optional<double> value;  // none: not a number
};

class FloatText : public ::testing::TestWithParam<TextCase> {};

TEST_P(FloatText, Reads) {
    const auto got = velmora::parse_float_text(GetParam().text);
    const auto& want = GetParam().value;
    // A mismatch ends the test here, so the dereferences of got below never touch an empty
    // optional.
    ASSERT_EQ(got.has_value(), want.has_value()) << GetParam().text;
    if (!want) return;
    // NaN is unequal even to itself, so the exact comparison below could not pass for it.
    if (std::isnan(*want)) {
        EXPECT_TRUE(std::isnan(*got));
    } else {
        EXPECT_EQ(*got, *want) << GetParam().text;
    }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Overflow reads as a signed infinity and underflow as zero, both still numbers. Blanks around the
// number are fine, but one inside it, a second sign or trailing characters refuse the whole text.
INSTANTIATE_TEST_SUITE_P(
    Texts, FloatText,
    ::testing::Values(TextCase{"1.5", 1.5}, TextCase{"  -2.25\n", -2.25}, TextCase{"+3", 3.0}, TextCase{".5", 0.5},
                      TextCase{"5.", 5.0}, TextCase{"1e3", 1000.0}, TextCase{"-1E-2", -0.01}, TextCase{"inf", kInf},
                      TextCase{"-Infinity", -kInf}, TextCase{"NaN", std::nan("")}, TextCase{"1e500", kInf},
                      TextCase{"-1e500", -kInf}, TextCase{"1e-310", 1e-310}, TextCase{"1e-500", 0.0},
                      TextCase{"", std::nullopt}, TextCase{"   ", std::nullopt}, TextCase{"abc", std::nullopt},
                      TextCase{"1.5x", std::nullopt}, TextCase{"0x10", std::nullopt}, TextCase{"--1", std::nullopt},
                      TextCase{"+-1", std::nullopt}, TextCase{"1 2", std::nullopt}));

}  // namespace
