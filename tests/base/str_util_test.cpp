/*
 * Checks the string, hex, sort and version helpers case by case. mm_strdup's copy comes from the
 * pool in mem_pool.h and goes back with Free.
 */
#include "base/mem/mem_pool.h"
#include "base/util/str_util.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(StrUtil, StrncasecmpFoldsAsciiAndReportsMinusOneForEqualShortStrings)
{
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        int expected;
    };
    const Case cases[] = {
        {"ABC", "abd", 2, 0},    {"abc", "ABC", 10, -1}, // equal, both end before n
        {"abc", "ABC", 3, 0},    {"abc", "abd", 3, 'c' - 'd'},
        {"ab", "abc", 10, -'c'}, {"a[", "A{", 2, '[' - '{'}, // only A-Z fold
        {"x", "y", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ravu_strncasecmp(c.a, c.b, c.n), c.expected) << c.a << " " << c.b << " " << c.n;
    }
    // The same pointer on both sides gives 0 even with n past the end, unlike the equal copies
    // above, which give -1.
    const char* s = "same";
    EXPECT_EQ(ravu_strncasecmp(s, s, 100), 0);
    EXPECT_EQ(ravu_strncasecmp(nullptr, s, 4), -1);
}

TEST(StrUtil, UniStrcmpSign)
{
    EXPECT_EQ(uni_strcmp("abc", "abd"), -1);
    EXPECT_EQ(uni_strcmp("abc", "abc"), 0);
    EXPECT_EQ(uni_strcmp("b", "abc"), 1);
    EXPECT_EQ(uni_strcmp("\xff", "a"), 1); // bytes compare unsigned
}

TEST(StrUtil, HexConversions)
{
    EXPECT_EQ(asc2hex('7'), 7);
    EXPECT_EQ(asc2hex('b'), 11);
    EXPECT_EQ(asc2hex('F'), 15);
    EXPECT_EQ(asc2hex('g'), 0);

    BYTE_T out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const char* text = "0aFf7";
    ascs2hex(out, reinterpret_cast<const BYTE_T*>(text), 5);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xEE); // odd last digit ignored

    // Each byte becomes two upper-case digits plus the terminator, so 4 bytes need 9 chars. A
    // length of 0 still writes the terminator.
    char str[9];
    const BYTE_T bytes[] = {0x01, 0xAB, 0xFF, 0x00};
    hex2str(str, bytes, 4);
    EXPECT_STREQ(str, "01ABFF00");
    hex2str(str, bytes, 0);
    EXPECT_STREQ(str, "");
}

TEST(StrUtil, RevrFindCh)
{
    // The cases fit a search that skips pos characters from the end. In "a/b/c" the slashes are at
    // 1 and 3, so pos 2 starts at index 2 and finds 1. A result of -2 means no match, and -1 means
    // pos is not below the length or the string is null.
    EXPECT_EQ(str_revr_find_ch("a/b/c", 0, '/'), 3);
    EXPECT_EQ(str_revr_find_ch("a/b/c", 2, '/'), 1);
    EXPECT_EQ(str_revr_find_ch("a/b/c", 1, '/'), 3);
    EXPECT_EQ(str_revr_find_ch("a/b/c", 4, '/'), -2);
    EXPECT_EQ(str_revr_find_ch("a/b/c", 5, '/'), -1);
    EXPECT_EQ(str_revr_find_ch("abc", 0, '/'), -2);
    EXPECT_EQ(str_revr_find_ch(nullptr, 0, '/'), -1);
}

TEST(StrUtil, ByteSortBothWays)
{
    BYTE_T a[] = {5, 1, 4, 1, 9};
    byte_sort(1, a, 5);
    EXPECT_EQ(std::string(a, a + 5), std::string("\1\1\4\5\11"));
    byte_sort(0, a, 5);
    EXPECT_EQ(std::string(a, a + 5), std::string("\11\5\4\1\1"));
    BYTE_T one[] = {7, 3};
    byte_sort(1, one, 1);
    EXPECT_EQ(one[0], 7);
}

TEST(StrUtil, MmStrdup)
{
    char* c = mm_strdup("device");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "device");
    Free(c);
    EXPECT_EQ(mm_strdup(nullptr), nullptr);
}

TEST(StrUtil, IsValidVersion)
{
    // Valid here means one to six dot-separated parts of 1 to 8 digits each, with at most 20
    // characters in all.
    const std::pair<const char*, int> cases[] = {
        {"1.0.0", 1},
        {"1", 1},
        {"12345678.1", 1},
        {"1.2.3.4.5.6", 1},
        {"12345678.12345678.123", 0}, // 21 characters
        {"12345678.12345678.12", 1},  // 20 characters
        {"1..0", 0},
        {".1", 0},
        {"1.", 0},
        {"1.2.3.4.5.6.7", 0},
        {"123456789.0", 0},
        {"1.a", 0},
        {"1.-2", 0},
        {"", 0},
    };
    for (const auto& [ver, valid] : cases) {
        EXPECT_EQ(is_valid_version(ver), valid) << '"' << ver << '"';
    }
    EXPECT_EQ(is_valid_version(nullptr), 0);
}

} // namespace
