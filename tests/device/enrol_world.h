// The local cloud of the enrolment tests: cloudsrv with the "api" and
// "enrol" plugins on 443 and 80, from a fixture with the device's identity,
// what activation issues (keys from Python's secrets) and the binding token.
#pragma once

#include "cloud/cloud_peers.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"

#include <cJSON.h>

#include <string>

namespace enroltest
{

constexpr const char* kUuid = "uuid0a1b2c3d4e5f";
constexpr const char* kAuthKey = "AuthKey0123456789abcdefABCDEF012";

inline std::string write_fixture(const std::string& dir)
{
    const std::string file = dir + "/enrol_fixture.json";
    const std::string cmd = std::string(RAVU_PYTHON) +
                            " -c \"import json,secrets,sys; "
                            "k=lambda: secrets.token_hex(8); "
                            "json.dump({'api':{'identity':{'uuid':'" +
                            kUuid + "','authKey':'" + kAuthKey +
                            "','productKey':'ProdKey'},"
                            "'issued':{'devId':'devid0a1b2c3d','secKey':k(),'localKey':k(),'schemaId':'sch1',"
                            "'schema':'[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"type\\\":\\\"obj\\\","
                            "\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]'},"
                            "'urls':{'httpUrl':'http://api.test/d.json','httpsUrl':'https://api.test/d.json',"
                            "'httpsPSKUrl':'https://api.test/d.json','mqttsUrl':'broker.test',"
                            "'mqttUrl':'broker.test','mediaMqttUrl':'media.test','stdTimeZone':'+01:00',"
                            "'dstIntervals':'[[1,2]]'}},"
                            "'enrol':{'token':'abcdefgh','region':'AY'}}, open(sys.argv[1],'w'))\" " +
                            file;
    int rc = -1;
    ravu_test::run_command(cmd, &rc);
    return rc == 0 ? file : "";
}

class LocalCloud
{
public:
    LocalCloud()
        : fx_("/tmp/ravu_enrol_fx_"),
          cloud_({"--plugin", "api", "--plugin", "enrol", "--fixture", write_fixture(fx_.path())}, 443, 80)
    {
    }
    cloudtest::CloudSim& cloud() { return cloud_; }

private:
    ravu_test::TempDir fx_;
    cloudtest::CloudSim cloud_;
};

// How often the cloud answered that API.
inline int count_of(cloudtest::CloudSim& cloud, const std::string& api)
{
    cJSON* j = cJSON_Parse(cloud.ctl("GET", "/ctl/api/counts", "").c_str());
    const cJSON* n = cJSON_GetObjectItem(j, api.c_str());
    const int v = cJSON_IsNumber(n) ? n->valueint : 0;
    cJSON_Delete(j);
    return v;
}

} // namespace enroltest
