// What the tests of the module against the Python phone client share: the
// client's n-th event of a type, a member of an event line, and the golden
// command rows driven through a logged-in client.
#pragma once

#include "../rtc/session/p2p_client_peer.h"
#include "module_env.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transfertest
{

// The n-th event of the type (0-based) once it arrived, or "". The deadline
// only stops a hung run: it is longer than any wait the client itself makes
// (a media report waits up to its own "timeout", then rebuilds the streams,
// which takes tens of seconds on a loaded host).
inline std::string nth(rtctest::P2pClient& c, const std::string& type, size_t n)
{
    std::string found;
    ravu_test::wait_until(
        [&] {
            const auto all = c.find_all(type);
            if (all.size() > n) {
                found = all[n];
                return true;
            }
            return false;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(10));
    return found;
}

// A member of an event line as text ("true"/"false" for booleans; "" when missing).
inline std::string member(const std::string& json, const char* name)
{
    cJSON* j = cJSON_Parse(json.c_str());
    const cJSON* v = cJSON_GetObjectItem(j, name);
    std::string out = cJSON_IsString(v)  ? v->valuestring
                      : cJSON_IsTrue(v)  ? "true"
                      : cJSON_IsFalse(v) ? "false"
                                         : "";
    if (cJSON_IsNumber(v)) {
        out = std::to_string(v->valueint);
    }
    cJSON_Delete(j);
    return out;
}

// Each row of the golden table as a command of the logged-in client: the
// reply byte for byte and the events it raises, in order.
inline void golden_rows_through(rtctest::P2pClient& client)
{
    App::get().day_fragments = 3;
    size_t n = 0;
    int req = 10;
    for (const GoldenRow& r : golden_rows()) {
        SCOPED_TRACE(r.name);
        App::get().clear();
        std::string body;
        for (uint32_t w : r.body) {
            body += (body.empty() ? "" : ",") + std::to_string(w);
        }
        client.command(R"({"cmd":"cmd","high":)" + std::to_string(r.high) +
                       ",\"low\":" + std::to_string(r.low) + ",\"req\":" + std::to_string(++req) +
                       ",\"body\":[" + body + "]}");
        const std::string reply = nth(client, "reply", n++);
        ASSERT_FALSE(reply.empty()) << client.transcript();
        EXPECT_EQ(member(reply, "ok"), "true") << reply;
        EXPECT_EQ(member(reply, "hex"), hex_of(r.reply));
        expect_row_events(r);
    }
}

} // namespace transfertest
