/*
 * Pins how loosely typed JSON arguments are read: zero and empty values count as false, and a key
 * that is missing counts as unset.
 */
#include "velmora/core/json_args.hpp"

#include <gtest/gtest.h>

using velmora::Json;

TEST(JsonArgs, TruthinessAndNumbers) {
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(velmora::truthy(Json::parse(falsy))) << falsy;
    // A string is judged by its length, not its meaning, so "no" is true.
    for (const char* t : {"true", "1", "-1", "0.5", "\"no\"", "[0]", "{\"a\":0}"})
        EXPECT_TRUE(velmora::truthy(Json::parse(t))) << t;
    EXPECT_FALSE(velmora::flag(Json::object(), "dither"));
    EXPECT_TRUE(velmora::flag(Json{{"dither", 1}}, "dither"));
    EXPECT_TRUE(velmora::absent_or_null(Json{{"x", nullptr}}, "x"));
    EXPECT_FALSE(velmora::absent_or_null(Json{{"x", 0}}, "x"));
    // A boolean converts to a number, but numeric text does not.
    EXPECT_EQ(velmora::as_number(Json(true)), 1.0);
    EXPECT_EQ(velmora::as_number(Json(-2.5)), -2.5);
    EXPECT_FALSE(velmora::as_number(Json("3")).has_value());
}
