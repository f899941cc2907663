// The cloud API tests' world: the local cloud with its API double ("api"
// plugin) on api.test over TLS, the device's identity in the control block
// (filled directly), and readers of the double's journal notes.
#pragma once

#include "base/util/json_ptr.h"
#include "cloud/api/cloud_api.h"
#include "common/subprocess.h"
#include "device_core/gw_cntl.h"
#include "httpc_test_util.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace apitest
{

constexpr const char* kUuid = "uuid0a1b2c3d4e5f";
constexpr const char* kAuthKey = "AuthKey0123456789abcdefABCDEF012";
constexpr const char* kDevId = "devid0a1b2c3d";
constexpr const char* kSecKey = "SecKey0123456789";
constexpr const char* kLocalKey = "LocalKey01234567";

using Json = CjsonPtr;

inline std::string shell_quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The double's own vector: {query, data text}.
inline std::pair<std::string, std::string> vector(const std::string& api, const char* ver, const char* uuid,
                                                  const char* devid, const char* other, const std::string& t,
                                                  const std::string& key, const char* body)
{
    std::string cmd = std::string(RAVU_PYTHON) + " " + cloudtest::tool("cloud_api.py") + " vector --api " +
                      shell_quote(api) + " --t " + t + " --key " + shell_quote(key);
    if (ver != nullptr) {
        cmd += " --ver " + shell_quote(ver);
    }
    if (uuid != nullptr) {
        cmd += " --uuid " + shell_quote(uuid);
    }
    if (devid != nullptr) {
        cmd += " --devid " + shell_quote(devid);
    }
    if (other != nullptr) {
        cmd += " --other " + shell_quote(other);
    }
    if (body != nullptr) {
        cmd += " --body " + shell_quote(body);
    }
    const std::string out = ravu_test::run_command(cmd);
    const size_t nl = out.find('\n');
    if (nl == std::string::npos) {
        return {};
    }
    return {out.substr(0, nl), out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1)};
}

// The value of one query parameter of a raw target.
inline std::string query_param(const std::string& target, const std::string& key)
{
    const std::string q = target.substr(target.find('?') + 1);
    size_t at = 0;
    while (at <= q.size()) {
        const size_t end = q.find('&', at);
        const std::string kv = q.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (kv.compare(0, key.size() + 1, key + "=") == 0) {
            return kv.substr(key.size() + 1);
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "";
}

// One shared double for a test suite; each test starts from its fixture state.
class ApiCloud
{
public:
    static ApiCloud& get()
    {
        static ApiCloud c({"--plugin", "api"});
        return c;
    }
    // The double with the device jobs' plugin too (schedules, firmware offers).
    static ApiCloud& with_jobs()
    {
        static ApiCloud c({"--plugin", "api", "--plugin", "jobs"});
        return c;
    }
    cloudtest::CloudSim& sim() { return sim_; }
    std::string https_api() const
    {
        return "https://api.test:" + std::to_string(sim_.https_port()) + "/d.json";
    }
    std::string http_api() const { return "http://api.test:" + std::to_string(sim_.http_port()) + "/d.json"; }

    // Back to the fixture state and an activated device pointed at the double.
    void fresh()
    {
        ASSERT_TRUE(sim_.ok()) << sim_.output();
        ASSERT_TRUE(sim_.reset());
        sim_.state("api", state_json());
        activate(https_api());
    }
    // The control block as an activated device whose cloud is https_url.
    static void activate(const std::string& https_url)
    {
        GW_CNTL_S* gw = get_gw_cntl();
        std::memset(&gw->gw_base, 0, sizeof gw->gw_base);
        std::memset(&gw->gw_wsm, 0, sizeof gw->gw_wsm);
        std::memset(&gw->gw_actv, 0, sizeof gw->gw_actv);
        std::strcpy(gw->gw_base.uuid, kUuid);
        std::strcpy(gw->gw_base.auth_key, kAuthKey);
        std::strcpy(gw->gw_if.id, kDevId);
        std::strcpy(gw->gw_if.product_key, "pk0a1b2c3d");
        std::strcpy(gw->gw_actv.key, kSecKey);
        std::strcpy(gw->gw_actv.local_key, kLocalKey);
        std::snprintf(gw->gw_actv.https_url, sizeof gw->gw_actv.https_url, "%s", https_url.c_str());
        gw->gw_wsm.stat = GW_ACTIVED;
    }
    // "api" notes of every request since the last fresh() (the journal's order).
    std::vector<Json> notes()
    {
        std::vector<Json> out;
        for (const auto& e : sim_.journal()) {
            cJSON* n = cJSON_Parse(e.notes.c_str());
            cJSON* api = n != nullptr ? cJSON_DetachItemFromObject(n, "api") : nullptr;
            cJSON_Delete(n);
            out.emplace_back(api != nullptr ? api : cJSON_CreateObject());
        }
        return out;
    }
    size_t requests() { return sim_.journal().size(); }
    void fault(const std::string& json) { sim_.ctl("POST", "/ctl/api/fault", json); }

    static std::string state_json()
    {
        return std::string(R"({"identity":{"uuid":")") + kUuid + R"(","authKey":")" + kAuthKey +
               R"(","productKey":"pk0a1b2c3d"},"issued":{"devId":")" + kDevId + R"(","secKey":")" + kSecKey +
               R"(","localKey":")" + kLocalKey +
               R"(","schemaId":"sch1","schema":"[]","p2pId":"p2p-77"},"urls":{"httpUrl":"http://api.test/d.json",)"
               R"("httpsUrl":"https://api.test/d.json","httpsPSKUrl":"https://psk.api.test/d.json",)"
               R"("mqttsUrl":"mqtts.api.test","mqttUrl":"mqtt.api.test","mediaMqttUrl":"media.api.test",)"
               R"("stdTimeZone":"+01:00","dstIntervals":[[1,2]]}})";
    }

private:
    explicit ApiCloud(const std::vector<std::string>& plugins) : sim_(plugins) {}
    cloudtest::CloudSim sim_;
};

inline std::string text_of(const cJSON* o, const char* name)
{
    const cJSON* v = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(v) ? v->valuestring : "";
}

inline bool checks_ok(const cJSON* note)
{
    return cJSON_IsTrue(cJSON_GetObjectItem(note, "ok"));
}

} // namespace apitest
