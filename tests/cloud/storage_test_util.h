// The object-storage tests' world: the local cloud with the API double and the
// object store (tools/cloudsim/cloud_storage.py) on ports 443 and 80 of a
// network namespace of the test's own (storage URLs carry no port), the
// device's identity in the control block, and readers of the store's notes.
#pragma once

#include "cloud/api/cloud_config.h"
#include "cloud/storage/cloud_storage.h"
#include "cloud/storage/pic_crypt.h"
#include "cloud/storage/storage_ca.h"
#include "cloud_api_test_util.h"
#include "common/loopback_namespace.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace storagetest
{

constexpr const char* kS3Host = "cam-bucket.s3.storage.test";
constexpr const char* kOssHost = "cam-oss.oss.storage.test";
constexpr const char* kAzureHost = "camacct.blob.storage.test";
constexpr const char* kAiHost = "ai.storage.test";
constexpr const char* kCertApi = "ravu.device.domain.certificate.get 1.0";

// True inside the namespace; outside, re-runs the calling test there (sharing
// this process's PKI) and reports its outcome.
inline bool in_namespace()
{
    if (ravu_test::LoopbackNamespace::inside()) {
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    EXPECT_TRUE(cloudtest::Pki::get().ok());
    std::string out;
    const int rc = ravu_test::LoopbackNamespace::run_self(
        name, std::string(cloudtest::Pki::kReuseEnv) + "=" + cloudtest::Pki::get().dir(), &out);
    EXPECT_EQ(0, rc) << out.substr(out.size() > 8000 ? out.size() - 8000 : 0);
    if (!::testing::Test::IsSkipped()) {
        EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test.")) << "nothing ran in the namespace";
    }
    return false;
}

// cloudsrv.py with the "api" and "storage" plugins on 443 and 80.
class StorageCloud
{
public:
    StorageCloud() : sim_({"--plugin", "api", "--plugin", "storage"}, 443, 80)
    {
        httpctest::env_up();
        for (const char* host : {kS3Host, kOssHost, kAzureHost, kAiHost}) {
            plat_resolver_map(host, httpctest::kLoopback);
        }
        EXPECT_TRUE(sim_.ok()) << sim_.output();
        fresh();
    }
    ~StorageCloud()
    {
        storage_ca_clear();
        pic_crypt_forget_cloud_key();
        httpctest::env_down();
    }
    cloudtest::CloudSim& sim() { return sim_; }

    // Back to the fixture state, an activated device pointed at the double,
    // an empty CA list and no cached key.
    void fresh()
    {
        ASSERT_TRUE(sim_.reset());
        sim_.state("api", apitest::ApiCloud::state_json());
        sim_.ctl("POST", "/ctl/storage/clear", "{}");
        storage_ca_clear();
        pic_crypt_forget_cloud_key();
        GW_CNTL_S* gw = get_gw_cntl();
        std::memset(&gw->gw_base, 0, sizeof gw->gw_base);
        std::memset(&gw->gw_actv, 0, sizeof gw->gw_actv);
        std::strcpy(gw->gw_base.uuid, apitest::kUuid);
        std::strcpy(gw->gw_base.auth_key, apitest::kAuthKey);
        std::strcpy(gw->gw_if.id, apitest::kDevId);
        std::strcpy(gw->gw_actv.key, apitest::kSecKey);
        std::strcpy(gw->gw_actv.local_key, apitest::kLocalKey);
        std::strcpy(gw->gw_actv.https_url, "https://api.test/d.json");
        gw->gw_wsm.stat = GW_ACTIVED;
    }
    void state(const std::string& merge) { sim_.state("storage", merge); }
    // Requests of one API so far ("<name> <version>").
    int count(const std::string& api)
    {
        apitest::Json c(cJSON_Parse(sim_.ctl("GET", "/ctl/api/counts", "").c_str()));
        const cJSON* n = cJSON_GetObjectItem(c.get(), api.c_str());
        return cJSON_IsNumber(n) ? n->valueint : 0;
    }
    // What the store keeps under host + path: the body, or "<none>".
    std::string object(const std::string& key)
    {
        apitest::Json o(cJSON_Parse(sim_.ctl("GET", "/ctl/storage/objects", "").c_str()));
        const cJSON* e = cJSON_GetObjectItem(o.get(), key.c_str());
        return e == nullptr ? "<none>" : cloudtest::CloudSim::unbase64(apitest::text_of(e, "b64"));
    }
    // The store's verdicts, in order, of requests since journal seq `since`.
    std::vector<std::string> verdicts(int since = 0)
    {
        std::vector<std::string> out;
        for (const auto& e : sim_.journal(since)) {
            apitest::Json n(cJSON_Parse(e.notes.c_str()));
            const cJSON* s = cJSON_GetObjectItem(n.get(), "storage");
            if (s != nullptr) {
                const cJSON* why = cJSON_GetObjectItem(s, "why");
                out.push_back(cJSON_IsString(why) ? why->valuestring : "ok");
            }
        }
        return out;
    }
    int last_seq()
    {
        const auto j = sim_.journal();
        return j.empty() ? 0 : j.back().seq;
    }
    void rotate(int ca) { sim_.ctl("POST", "/ctl/storage/rotate", "{\"ca\":" + std::to_string(ca) + "}"); }
    void api_fault(const std::string& json) { sim_.ctl("POST", "/ctl/api/fault", json); }

private:
    cloudtest::CloudSim sim_;
};

inline std::string header(const cloudtest::JournalEntry& e, const std::string& name)
{
    for (const auto& h : e.headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
            return h.second;
        }
    }
    return "<absent>";
}

inline const BYTE_T* bytes(const std::string& s)
{
    return reinterpret_cast<const BYTE_T*>(s.data());
}

} // namespace storagetest
