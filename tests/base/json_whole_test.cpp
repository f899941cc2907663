// A text taken as exactly one JSON document, or refused.
#include "base/outside_text/json_whole.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(JsonWhole, OneDocumentAloneOrNothing)
{
    struct Row {
        std::string text;
        bool taken;
        size_t begin;
    } rows[] = {
        {R"({"a":1})", true, 0},
        {" \t\r\n{\"a\":1}", true, 4},
        {"[1,2]", true, 0},
        {R"({"a":1} )", false, 0},
        {"{\"a\":1}\n", false, 0},
        {R"({"a":1}{"a":1})", false, 0},
        {R"({"a":1}x)", false, 0},
        {std::string("{\"a\":1}\0", 8), false, 0},
        {std::string("{\"a\":\"x\0y\"}", 11), false, 0},
        {"\xef\xbb\xbf{\"a\":1}", false, 0},
        {"{\"a\":", false, 0},
        {"", false, 0},
        {"   ", false, 0},
    };
    for (const Row& r : rows) {
        size_t begin = 99;
        cJSON* doc = json_parse_whole(r.text.data(), r.text.size(), &begin);
        EXPECT_EQ(r.taken, doc != nullptr) << r.text;
        if (doc != nullptr) {
            EXPECT_EQ(r.begin, begin) << r.text;
        }
        cJSON_Delete(doc);
    }
    EXPECT_EQ(nullptr, json_parse_whole(nullptr, 3, nullptr));
}

// A member named twice, as the lookups compare names, at any depth: refused
// whichever value comes first. Names that differ otherwise are taken.
TEST(JsonWhole, AMemberNamedTwiceAnywhereRefusesTheWhole)
{
    struct Row {
        const char* text;
        bool taken;
    } rows[] = {
        {R"({"t":1,"t":2})", false},
        {R"({"t":1,"T":1})", false},
        {R"({"ssid":"a","SSID":"b"})", false},
        {R"({"data":{"dps":{"242":true}},"data":{"dps":{"242":false}}})", false},
        {R"({"data":{"dps":{"242":false,"242":true}}})", false},
        {R"({"a":[{"x":1},{"b":{"k":1,"K":2}}]})", false},
        {R"([{"x":1,"x":1}])", false},
        {R"({"a\u0000b":1,"a":2})", false}, // the lookups stop at the NUL
        {R"({"Protocol":5,"data":{},"PROTOCOL":5})", false},
        {R"({"\u0074":1,"t":2})", false}, // an escape spells the same name
        {R"({"t":1,"tt":2,"data":{"t":3}})", true},
        {R"({"a":[{"x":1},{"x":2}]})", true}, // one name in two objects
        {R"({"\u00e9":1,"\u00c9":2})", true}, // beyond ASCII the lookups tell case
        {R"({})", true},
    };
    for (const Row& r : rows) {
        cJSON* doc = json_parse_whole(r.text, std::strlen(r.text), nullptr);
        EXPECT_EQ(r.taken, doc != nullptr) << r.text;
        cJSON_Delete(doc);
    }
}

// The whole read that also refuses the escape \u0000 in any string: names
// and values alike, at any depth; a document without it reads as ever.
TEST(JsonWhole, NoEscapedNulAnywhere)
{
    struct Row {
        const char* text;
        bool taken;
    };
    for (const Row& r :
         {Row{R"({"a":"x"})", true}, Row{R"({"a":"x\u0000y"})", false}, Row{R"({"a\u0000":1})", false},
          Row{R"({"a":{"b":["\u0000"]}})", false}, Row{R"({"a":"\\u0000"})", true},
          Row{R"({"a":"x"} )", false}, Row{R"({"a":"x"}x)", false}}) {
        cJSON* doc = json_parse_whole_no_nul(r.text, std::strlen(r.text));
        EXPECT_EQ(r.taken, doc != nullptr) << r.text;
        cJSON_Delete(doc);
    }
    EXPECT_EQ(nullptr, json_parse_whole_no_nul(nullptr, 0));
}
