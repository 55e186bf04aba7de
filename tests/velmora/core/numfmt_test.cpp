/*
 * Pins how numbers and JSON values turn into text for people to read. Rounding works on the exact
 * stored binary value, with true ties going to the even digit, and the fixed and percent forms
 * follow the same rule. Floats print as the shortest text that reads back to the same double, and
 * the plain and literal forms of JSON values reuse that text. Literals also quote strings and are
 * cut to a bounded length.
 */
#include "velmora/core/numfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nf = velmora::numfmt;

TEST(NumFmt, RoundHalfEvenOnExactBinaryValue) {
    struct Case {
        double x;
        int n;
        double want;
    };
    const Case cases[] = {
        {0.125, 2, 0.12},  // exact tie, to even
        {0.375, 2, 0.38},  // exact tie, to even
        {0.175, 2, 0.17},  // stored just below .175
        {2.675, 2, 2.67},  // stored just below
        {0.123456, 4, 0.1235}, {2.5, 0, 2.0}, {3.5, 0, 4.0}, {-0.5, 0, -0.0}, {-1.25, 1, -1.2}, {1.0, 4, 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(nf::round_to(c.x, c.n), c.want) << c.x << " @ " << c.n;
    // Values that are not finite pass through rounding unchanged.
    EXPECT_TRUE(std::isnan(nf::round_to(std::nan(""), 2)));
    EXPECT_EQ(nf::round_to(-std::numeric_limits<double>::infinity(), 2), -std::numeric_limits<double>::infinity());
}

TEST(NumFmt, FloatReprIsShortestRoundTripWithPointZero) {
    struct Case {
        double x;
        const char* want;
    };
    // The exponent form starts at 1e16 and below 0.0001, with at least two exponent digits.
    // 9999999999999998.0 is the last double before 1e16, so the two cases pin the switch from both
    // sides.
    const Case cases[] = {
        {100000.0, "100000.0"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {0.1, "0.1"},
        {-8.0, "-8.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-5, "1.5e-05"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.125, "123456789.125"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(nf::float_repr(c.x), c.want);
}

TEST(NumFmt, FixedPercentAndSigned) {
    EXPECT_EQ(nf::fixed(0.05, 1), "0.1");  // 0.05 is stored just above .05
    EXPECT_EQ(nf::fixed(0.25, 1), "0.2");
    EXPECT_EQ(nf::fixed(-3.14159, 2), "-3.14");
    EXPECT_EQ(nf::signed_fixed(1.0, 1), "+1.0");
    EXPECT_EQ(nf::signed_fixed(-0.5, 1), "-0.5");
    EXPECT_EQ(nf::signed_fixed(0.0, 1), "+0.0");
    EXPECT_EQ(nf::percent(0.2), "20%");
    // 12.5 is an exact tie and goes to the even 12.
    EXPECT_EQ(nf::percent(0.125), "12%");
    // 0.29 x 100 comes out just below 29 in doubles, so cutting the fraction leaves 28. Negative
    // values are cut toward zero too: -1.5 gives -1.
    EXPECT_EQ(nf::truncated_percent(0.29), 28);
    EXPECT_EQ(nf::truncated_percent(0.15), 15);
    EXPECT_EQ(nf::truncated_percent(-0.015), -1);
}

TEST(NumFmt, PlainAndLiteral) {
    using J = nlohmann::ordered_json;
    // The JSON type decides, not the value: an integer prints bare, a float keeps its ".0".
    EXPECT_EQ(nf::plain(J(3500)), "3500");
    EXPECT_EQ(nf::plain(J(3500.0)), "3500.0");
    EXPECT_EQ(nf::plain(J(-1.5)), "-1.5");
    EXPECT_EQ(nf::plain(J(true)), "True");
    EXPECT_EQ(nf::plain(J(false)), "False");
    EXPECT_EQ(nf::plain(J(nullptr)), "None");
    EXPECT_EQ(nf::flag_text(true), "True");
    EXPECT_EQ(nf::plain(J("side_comb")), "side_comb");
    EXPECT_EQ(nf::plain(J(0.00001)), "1e-05");
    EXPECT_EQ(nf::literal(J("xyz")), "'xyz'");
    // An apostrophe inside switches the outer quotes to double ones instead of being escaped.
    EXPECT_EQ(nf::literal(J("it's")), "\"it's\"");
    EXPECT_EQ(nf::literal(J(320)), "320");
    EXPECT_EQ(nf::literal(J(320.5)), "320.5");
    // Null differs between the two forms: "null" here, "None" in plain.
    EXPECT_EQ(nf::literal(J(nullptr)), "null");
    EXPECT_EQ(nf::literal(J::parse(R"([1, "a", false])")), "[1, 'a', false]");
    EXPECT_EQ(nf::literal(J::parse(R"({"k": 2.0})")), "{'k': 2.0}");
}

TEST(NumFmt, LiteralsQuotedInMessagesStayShort) {
    using J = nlohmann::ordered_json;
    std::string deep_text;
    for (int i = 0; i < 100; ++i) deep_text += "[";
    for (int i = 0; i < 100; ++i) deep_text += "]";
    std::string wide_text = "[";
    for (int i = 0; i < 5000; ++i) wide_text += (i ? ",1" : "1");
    wide_text += "]";
    struct Case {
        J value;
        std::string start;
    };
    // At most 200 bytes are kept, the opening quote included, hence 199 letters. The nested
    // brackets come to exactly 200 and stay whole. In the last case the quote and 198 letters fill
    // 199 bytes, so the two-byte character would end at byte 201 and is dropped.
    const Case cases[] = {
        {J(std::string(10000, 'x')), "'" + std::string(199, 'x')},
        {J::parse(deep_text), std::string(100, '[') + std::string(100, ']')},
        {J::parse(wide_text), "[1, 1, 1"},
        {J(std::string(300, 'a') + "\xc3\xa9"), "'" + std::string(199, 'a')},
        // A two-byte character across the cut is left out whole.
        {J(std::string(198, 'a') + "\xc3\xa9\xc3\xa9"), "'" + std::string(198, 'a')},
    };
    for (const auto& c : cases) {
        const std::string text = nf::literal(c.value);
        EXPECT_LE(text.size(), 203u);
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
        if (text.size() > 200) {
            EXPECT_EQ(text.substr(text.size() - 3), "...");
        }
        // Never a broken UTF-8 character before the cut mark.
        const std::string body = text.size() > 200 ? text.substr(0, text.size() - 3) : text;
        // A byte whose top two bits are both set starts a multi-byte character, so ending on one
        // would mean its remaining bytes were cut off.
        EXPECT_NE(static_cast<unsigned char>(body.back()) & 0xC0, 0xC0) << text;
    }
    EXPECT_EQ(nf::literal(J(std::string(10000, 'x'))), "'" + std::string(199, 'x') + "...");
    EXPECT_EQ(nf::literal(std::string(10000, 'y')).size(), 203u);
}
