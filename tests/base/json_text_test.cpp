// Escaped NULs in a JSON text from outside: found before the parse, and
// marked so that the parsed tree still shows them, for readers that judge
// its items one by one.
#include "base/outside_text/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct Marked {
    bool any;
    std::string text;
};

Marked marked(std::string text)
{
    const bool any = json_text_mark_escaped_nul(text.data(), text.size()) != FALSE;
    return {any, text};
}

} // namespace

TEST(JsonText, EscapedNulsInsideStringsAreMarkedAndNothingElse)
{
    struct Row {
        const char* in;
        bool any;
        const char* out;
    } rows[] = {
        {R"({"dps":{"241\u0000":true}})", true, R"({"dps":{"241\uFFFF":true}})"},
        {R"({"a\u0000b":"c\u0000","d":["\u0000"]})", true, R"({"a\uFFFFb":"c\uFFFF","d":["\uFFFF"]})"},
        // An escaped backslash before "u0000" is no escape of a NUL.
        {R"({"a":"x\\u0000"})", false, R"({"a":"x\\u0000"})"},
        // An escaped quote does not end the string.
        {R"({"a":"\"\u0000"})", true, R"({"a":"\"\uFFFF"})"},
        {R"({"a":"\u00001"})", true, R"({"a":"\uFFFF1"})"},
        {R"({"a":"\u0001","b":"\u00a0"})", false, R"({"a":"\u0001","b":"\u00a0"})"},
        // Cut short: no whole escape, nothing changed.
        {R"({"a":"\u000)", false, R"({"a":"\u000)"},
        {"", false, ""},
    };
    for (const Row& r : rows) {
        const Marked m = marked(r.in);
        EXPECT_EQ(r.any, m.any) << r.in;
        EXPECT_EQ(r.out, m.text) << r.in;
        EXPECT_EQ(r.any ? TRUE : FALSE, json_text_has_escaped_nul(r.in)) << r.in;
    }
}

TEST(JsonText, TheParsedTreeShowsTheMarkWhereverItIs)
{
    struct Row {
        const char* in;
        bool marked;
    } rows[] = {
        {R"({"dps":{"241\u0000":true}})", true},
        {R"({"dps":{"24\u00001":true}})", true},
        {R"({"dps":{"241":"on\u0000"}})", true},
        {R"({"list":[{"deep":[["\u0000"]]}]})", true},
        // The noncharacter sent as it is reads alike: refused too.
        {R"({"dps":{"241\uffff":true}})", true},
        {R"({"dps":{"241":true,"242":"text"}})", false},
        {R"({"dps":{"241":"\u00ff\u0001"}})", false},
    };
    for (const Row& r : rows) {
        std::string text = r.in;
        json_text_mark_escaped_nul(text.data(), text.size());
        cJSON* tree = cJSON_Parse(text.c_str());
        ASSERT_NE(nullptr, tree) << r.in;
        EXPECT_EQ(r.marked ? TRUE : FALSE, json_tree_has_nul_mark(tree)) << r.in;
        cJSON_Delete(tree);
        // Unmarked, the parser ends the name at the NUL: the tree hides it.
        if (std::string(r.in).find("\\u0000") != std::string::npos) {
            cJSON* plain = cJSON_Parse(r.in);
            EXPECT_EQ(FALSE, json_tree_has_nul_mark(plain)) << r.in;
            cJSON_Delete(plain);
        }
    }
    EXPECT_EQ(FALSE, json_tree_has_nul_mark(nullptr));
}
