// A text taken as exactly one JSON document, or refused.
#include "base/outside_text/json_whole.h"

#include <gtest/gtest.h>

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
