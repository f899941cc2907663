/*
 * Shared test fixtures for the transfer module. P2pCloud wraps one cloud simulator per process,
 * running the "api" and "p2p" plugins. Its readers (passwords, count, journal_has) parse or scan
 * what the simulator holds at the moment they are called. CredEnv's constructor prepares a fresh
 * device root, resets the simulator, opens the key-value store and resets the credentials module.
 * Its destructor undoes the credentials sleep hook and the store in reverse order.
 */
#include "transfer_env.h"

#include "common/file_util.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"
#include "rtc/transfer/phone/p2p_credentials.h"

#include <cstdlib>
#include <cstring>

namespace transfertest
{

P2pCloud& P2pCloud::get()
{
    // A function-local static is built on the first call and shared by every later test in the
    // process; C++ runs its initialisation exactly once, even if callers race.
    static P2pCloud c;
    return c;
}

void P2pCloud::fresh()
{
    // These are fatal assertions inside a void helper, so on failure gtest returns from fresh
    // only; the calling test itself goes on.
    ASSERT_TRUE(sim_.ok()) << sim_.output();
    ASSERT_TRUE(sim_.reset());
    sim_.state("api", apitest::ApiCloud::state_json());
    // The activation URL is built from this simulator's HTTPS port, so after each reset the API
    // layer talks to this instance.
    apitest::ApiCloud::activate("https://api.test:" + std::to_string(sim_.https_port()) + "/d.json");
}

void P2pCloud::p2p_state(const std::string& merge_json)
{
    sim_.state("p2p", merge_json);
}

std::vector<std::string> P2pCloud::passwords()
{
    std::vector<std::string> out;
    // If the state does not parse, or holds no "passwords" array, the null item makes the loop run
    // zero times and the result is empty; a non-string entry is kept as "<not a text>" so counts
    // and order stay right.
    cJSON* st = cJSON_Parse(sim_.state("p2p").c_str());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(st, "passwords"))
    {
        out.push_back(cJSON_IsString(item) ? item->valuestring : "<not a text>");
    }
    cJSON_Delete(st);
    return out;
}

int P2pCloud::count(const char* name)
{
    cJSON* st = cJSON_Parse(sim_.state("p2p").c_str());
    const cJSON* n = cJSON_GetObjectItem(st, name);
    // A missing or non-numeric field reads as 0.
    const int v = cJSON_IsNumber(n) ? n->valueint : 0;
    cJSON_Delete(st);
    return v;
}

bool P2pCloud::journal_has(const std::string& part)
{
    for (const cloudtest::JournalEntry& e : sim_.journal()) {
        if (e.notes.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

CredEnv::CredEnv()
{
    // The temporary root's directory ends with kvtest::kDir; cutting that many characters off the
    // end leaves the device root that holds the store directory.
    const std::string store_root = root_.dir().substr(0, root_.dir().size() - std::strlen(kvtest::kDir));
    httpctest::env_up();
    SetLogManageAttr(LOG_LEVEL_TRACE);
    setenv("DEVICE_ROOT", store_root.c_str(), 1);
    ravu_test::write_file(store_root + "/ca.pem",
                          ravu_test::read_file(cloudtest::Pki::get().dir() + "/ca.pem"));
    P2pCloud::get().fresh();
    // The store is opened under the same kvtest directory the root was cut from, so the module
    // under test and read/write share one store.
    EXPECT_EQ(ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16), OPRT_OK);
    p2p_credentials_reset_state();
    // The credentials code's pauses become no-ops, so any wait it takes returns at once.
    p2p_credentials_set_sleep([](UINT_T) {});
    media_test::LogCapture::clear();
}

CredEnv::~CredEnv()
{
    // The sleep hook is restored before the store closes, the reverse of the constructor's order.
    p2p_credentials_set_sleep(nullptr);
    ws_db_uninit();
}

bool CredEnv::write(const std::string& key, const std::string& text_with_nul)
{
    // Every byte of the string is stored, so a caller that wants a trailing NUL on the record must
    // include it in the text.
    return wd_common_write(key.c_str(), reinterpret_cast<const BYTE_T*>(text_with_nul.data()),
                           static_cast<UINT_T>(text_with_nul.size())) == OPRT_OK;
}

std::string CredEnv::read(const std::string& key)
{
    BYTE_T* value = nullptr;
    UINT_T len = 0;
    // A failed read and a successful read with no buffer both give "<missing>".
    if (wd_common_read(key.c_str(), &value, &len) != OPRT_OK || value == nullptr) {
        return "<missing>";
    }
    // Exactly len bytes are copied, so NULs inside or at the end of the record survive; the
    // store's buffer is then freed with its own free call.
    std::string out(reinterpret_cast<const char*>(value), len);
    wd_common_free_data(value);
    return out;
}

} // namespace transfertest
