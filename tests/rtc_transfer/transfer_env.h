// What the transfer module's tests share: the key-value store in a device
// root of its own, the API double with its P2P plugin (tools/cloudsim/
// cloud_p2p.py), an activated device in the control block, and the captured log.
#pragma once

#include "../cloud/cloud_api_test_util.h"
#include "../media/log_capture.h"
#include "base/kv_test_util.h"

#include <string>
#include <vector>

namespace transfertest
{

// The double with the "api" and "p2p" plugins, one per process.
class P2pCloud
{
public:
    static P2pCloud& get();
    cloudtest::CloudSim& sim() { return sim_; }
    // The fixture state, an activated device pointed at the double.
    void fresh();
    // Merges JSON into the plugin's state ("config", "config_fail", "passwd_fail").
    void p2p_state(const std::string& merge_json);
    std::vector<std::string> passwords();
    int count(const char* name);
    // Whether a request's notes (its decrypted body among them) hold the text.
    bool journal_has(const std::string& part);

private:
    P2pCloud() : sim_({"--plugin", "api", "--plugin", "p2p"}) {}
    cloudtest::CloudSim sim_;
};

// A device root with the store open and the credentials' state as at start.
class CredEnv
{
public:
    CredEnv();
    ~CredEnv();
    CredEnv(const CredEnv&) = delete;
    CredEnv& operator=(const CredEnv&) = delete;

    bool write(const std::string& key, const std::string& text_with_nul);
    // The record's bytes; "<missing>" when it cannot be read.
    std::string read(const std::string& key);
    std::string log() const { return media_test::LogCapture::text(); }

private:
    kvtest::TempRoot root_;
    media_test::LogCapture log_;
};

} // namespace transfertest
