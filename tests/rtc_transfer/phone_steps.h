// What the tests of the module against the Python phone client share: the
// client's n-th event of a type and a member of an event line.
#pragma once

#include "../rtc/session/p2p_client_peer.h"

#include <cJSON.h>

#include <string>

namespace transfertest
{

// The n-th event of the type (0-based) once it arrived, or "".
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
        std::chrono::seconds(30), std::chrono::milliseconds(10));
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

} // namespace transfertest
