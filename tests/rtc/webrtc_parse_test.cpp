// Module messages of browser sessions: which requests are read, and replies
// that keep the request's texts as data.
#include "rtc/transfer/browser/webrtc_parse.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <string>

namespace
{

// Builds a whole request text from header members and a msg object. msg defaults to cmdValue 0, so
// a test that varies only the header still sends a well-formed command.
std::string request(const std::string& header_members, const std::string& msg = R"({"cmdValue":0})")
{
    return R"({"header":{)" + header_members + R"(},"msg":)" + msg + "}";
}

// The seven header members a request must carry. The incomplete-request test renames each of them
// in turn.
const std::string kFull = R"("type":"resolution","from":"app1","to":"dev9","sessionId":"s1","moto_id":"m7",)"
                          R"("tid":"t5","sub_dev_id":"sub3")";

TEST(WebrtcParse, PlainReplyHasTheFixedMemberOrder)
{
    ravu_webrtc_request_t req{};
    ASSERT_EQ(ravu_webrtc_request_read(request(kFull, R"({"cmdValue":1})").c_str(), &req), 0);
    EXPECT_EQ(req.cmd_value, 1);
    // The test expects from and to swapped, sessionId written as "sessionid", a fixed member order
    // and the given code as resCode, so the whole text is compared at once.
    EXPECT_EQ(ravu_webrtc_reply_build(&req, -1),
              R"({"header":{"from":"dev9","to":"app1","type":"resolution","sessionid":"s1",)"
              R"("sub_dev_id":"sub3","moto_id":"m7","tid":"t5"},"msg":{"resCode":-1}})");
}

TEST(WebrtcParse, QuotesAndBackslashesStayData)
{
    // The values hold escaped quotes and backslashes. tid even holds text that would close the
    // header and add a resCode if it were copied unescaped.
    const std::string header = R"("type":"speaker","from":"a\"b","to":"dev","sessionId":"s\\\"x",)"
                               R"("moto_id":"m","tid":"t\",\"resCode\":0}}\\","sub_dev_id":"d")";
    ravu_webrtc_request_t req{};
    ASSERT_EQ(ravu_webrtc_request_read(request(header).c_str(), &req), 0);
    const std::string reply = ravu_webrtc_reply_build(&req, -1);
    // Parsing the reply with cJSON checks that each value comes back as the same string, whatever
    // escaping the builder chose.
    cJSON* root = cJSON_Parse(reply.c_str());
    ASSERT_NE(root, nullptr) << reply;
    const cJSON* h = cJSON_GetObjectItem(root, "header");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "tid")->valuestring, "t\",\"resCode\":0}}\\");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "to")->valuestring, "a\"b");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "from")->valuestring, "dev");
    EXPECT_STREQ(cJSON_GetObjectItem(h, "sessionid")->valuestring, "s\\\"x");
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "msg"), "resCode")->valueint, -1);
    cJSON_Delete(root);
}

TEST(WebrtcParse, IncompleteRequestsGetNoReply)
{
    const char* members[] = {"type", "from", "to", "sessionId", "moto_id", "tid", "sub_dev_id"};
    for (const char* m : members) {
        // The member renamed away: the rest of the request stays whole.
        std::string header = kFull;
        // The quoted name and its two quotes are replaced with the name behind an x ("tid" becomes
        // "xtid"), so the JSON stays valid and only that member goes missing.
        header.replace(header.find(std::string("\"") + m + "\""), strlen(m) + 2,
                       std::string("\"x") + m + "\"");
        ravu_webrtc_request_t req{};
        EXPECT_EQ(ravu_webrtc_request_read(request(header).c_str(), &req), -1) << m;
    }
    // Each text fails in one way: msg without cmdValue, cmdValue as a string, empty header and no
    // msg, msg and no header, text that is not JSON, empty text, and a numeric type.
    const std::string bad[] = {
        request(kFull, "{}"),
        request(kFull, R"({"cmdValue":"1"})"),
        R"({"header":{}})",
        R"({"msg":{"cmdValue":1}})",
        "not json",
        "",
        request(R"("type":1,"from":"a","to":"b","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":"d")"),
    };
    for (const std::string& text : bad) {
        ravu_webrtc_request_t req{};
        EXPECT_EQ(ravu_webrtc_request_read(text.c_str(), &req), -1) << text;
    }
    // The test expects -1 for a null text and a null output alike.
    EXPECT_EQ(ravu_webrtc_request_read(nullptr, nullptr), -1);
}

} // namespace
