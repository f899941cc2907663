// Reading a JSON number as an integer: whole numbers within the caller's
// range only, and nothing converted on the way to a refusal (the sanitized
// build stops on a double converted to an integer it does not fit).
#include "base/outside_text/json_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{

struct IntCase {
    const char* json;
    int64_t lo, hi;
    bool taken;
    int64_t want;
};

TEST(JsonInt, WholeNumbersWithinTheRangeOnly)
{
    const IntCase cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"-1", 0, 10, false, 0},
        {"11", 0, 10, false, 0},
        {"2.5", 0, 10, false, 0},
        {"-0.5", -10, 10, false, 0},
        {"1e2", 0, 100, true, 100},
        {"4294967295", 0, UINT32_MAX, true, UINT32_MAX},
        {"4294967296", 0, UINT32_MAX, false, 0},
        {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
        {"-2147483649", INT32_MIN, INT32_MAX, false, 0},
        {"2147483647", INT32_MIN, INT32_MAX, true, INT32_MAX},
        {"2147483648", INT32_MIN, INT32_MAX, false, 0},
        {"-1", 0, UINT32_MAX, false, 0},
        // A range of one value: it alone, and nothing either side.
        {"7", 7, 7, true, 7},
        {"6", 7, 7, false, 0},
        {"8", 7, 7, false, 0},
        {"1e10", INT32_MIN, INT32_MAX, false, 0},
        {"-1e10", INT32_MIN, INT32_MAX, false, 0},
        {"9.2e18", INT64_MIN, INT64_MAX, true, 9200000000000000000LL},
        {"9.3e18", INT64_MIN, INT64_MAX, false, 0},
        {"-9.3e18", INT64_MIN, INT64_MAX, false, 0},
        // The edges of the 64-bit range as doubles: 2^63 is one past the
        // largest value (INT64_MAX itself reads as 2^63), -2^63 is the
        // smallest, and the next double below it is out.
        {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
        {"9223372036854775807", INT64_MIN, INT64_MAX, false, 0},
        {"9223372036854774784", INT64_MIN, INT64_MAX, true, 9223372036854774784LL},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
        {"-9223372036854777856", INT64_MIN, INT64_MAX, false, 0},
        {"4e44", INT64_MIN, INT64_MAX, false, 0},
        {"1e999", INT64_MIN, INT64_MAX, false, 0},
        {"-1e999", INT64_MIN, INT64_MAX, false, 0},
        {"\"5\"", 0, 10, false, 0},
        {"true", 0, 10, false, 0},
        {"null", 0, 10, false, 0},
        {"[5]", 0, 10, false, 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.json);
        cJSON* j = cJSON_Parse(c.json);
        ASSERT_NE(nullptr, j);
        int64_t got = -7;
        EXPECT_EQ(c.taken ? TRUE : FALSE, json_int_get(j, c.lo, c.hi, &got));
        EXPECT_EQ(c.taken ? c.want : -7, got);
        cJSON_Delete(j);
    }
}

TEST(JsonInt, NarrowTypesAndMissingItems)
{
    cJSON* j = cJSON_Parse(R"({"a":255,"b":256,"c":-1})");
    uint8_t b = 9;
    EXPECT_TRUE(json_int_as<uint8_t>(cJSON_GetObjectItem(j, "a"), 0, 255, &b));
    EXPECT_EQ(255, b);
    EXPECT_FALSE(json_int_as<uint8_t>(cJSON_GetObjectItem(j, "b"), 0, 255, &b));
    EXPECT_FALSE(json_int_as<uint8_t>(cJSON_GetObjectItem(j, "c"), 0, 255, &b));
    EXPECT_FALSE(json_int_as<uint8_t>(cJSON_GetObjectItem(j, "missing"), 0, 255, &b));
    EXPECT_FALSE(json_int_as<uint8_t>(nullptr, 0, 255, &b));
    EXPECT_EQ(255, b);
    int64_t n = 0;
    EXPECT_FALSE(json_int_get(cJSON_GetObjectItem(j, "a"), 0, 255, nullptr));
    EXPECT_TRUE(json_int_get(cJSON_GetObjectItem(j, "a"), 0, 255, &n));
    cJSON_Delete(j);
}

} // namespace
