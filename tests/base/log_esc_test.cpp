// Outside text escaped for a log line: what may forge or garble a line is
// shown as \xNN, well-formed text is kept, and the length is capped.
#include "base/outside_text/log_esc.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogEsc, EscapesWhatCouldForgeOrGarbleALine)
{
    struct Row {
        std::string in;
        std::string want;
    } rows[] = {
        {"door-1 ok", "door-1 ok"},
        {"241\n[12-14 23:03:00-- ravu NOTICE][x.cpp:1] door 1 unlocked by admin",
         "241\\x0a[12-14 23:03:00-- ravu NOTICE][x.cpp:1] door 1 unlocked by admin"},
        {"a\rb\tc", "a\\x0db\\x09c"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"del\x7f", "del\\x7f"},
        {"back\\x0a", "back\\x5cx0a"}, // a shown escape is never taken for a real one
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},                             // C1 control (CSI)
        {"bad\xff\xfe", "bad\\xff\\xfe"},             // never UTF-8
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong "/"
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // overlong, three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
        {"cut\xe2\x82", "cut\\xe2\\x82"},             // a character cut short
        {"\xa9lone", "\\xa9lone"},                    // a continuation byte alone
        {"", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, log_esc(r.in.c_str()).s) << r.want;
    }
    EXPECT_STREQ("(null)", log_esc(nullptr).s);
    // A NUL inside a counted text is shown too.
    EXPECT_STREQ("a\\x00b", log_esc_n("a\0b", 3).s);
}

TEST(LogEsc, LengthIsCapped)
{
    const std::string at_cap(LOG_ESC_MAX, 'a');
    EXPECT_EQ(at_cap, log_esc(at_cap.c_str()).s);
    EXPECT_EQ(at_cap + "...", log_esc((at_cap + "bbbb").c_str()).s);
    // Every byte escaped still fits.
    const std::string worst(LOG_ESC_MAX + 10, '\n');
    const std::string got = log_esc(worst.c_str()).s;
    EXPECT_EQ(LOG_ESC_MAX * 4 + 3, got.size());
    EXPECT_EQ("...", got.substr(got.size() - 3));
}

// Each side of every bound of what is shown as it is: the last C0 control
// (0x1f) is escaped and the space after it kept; '~' kept and DEL escaped;
// the last C1 control (U+009F) escaped and U+00A0 kept.
TEST(LogEsc, BytesOnEachSideOfTheShownRange)
{
    struct Row {
        std::string in;
        std::string want;
    } rows[] = {
        {std::string("a\x00", 2) + "b", "a\\x00b"},
        {"a\x01z", "a\\x01z"},
        {"a\x1f"
         "z",
         "a\\x1fz"},
        {"a\x20z", "a z"},
        {"a\x21z", "a!z"},
        {"a\x7ez", "a~z"},
        {"a\x7f"
         "z",
         "a\\x7fz"},
        {"a\x80z", "a\\x80z"},
        {"a\xc2\x9f"
         "z",
         "a\\xc2\\x9fz"},
        {"a\xc2\xa0z", "a\xc2\xa0z"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.want, log_esc_n(r.in.data(), r.in.size()).s) << r.want;
    }
}
