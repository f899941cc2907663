// links: rtc device cloud device_core media p2p base platform
// The P2P configuration as the cloud sent it, stored in "p2p_auth_info" and
// read back member by member: any text, wrong member types, long texts and
// lists must give a record whose every text ends inside its field.
#include "base/log/log.h"
#include "device_core/ws_db.h"
#include "rtc/transfer/phone/p2p_credentials.h"
#include "scratch_dir.h"
#include "wifi_hwl_stubs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// The store in a scratch folder (this target links the RTC layer, which
// defines the MQTT permit itself, so the shared scratch header is not used).
bool store_up()
{
    static const BYTE_T kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CreateLogManageAndInit(LOG_LEVEL_ERR, 1024, nullptr);
    if (fuzzdir::make("ravu_fuzz_p2pcfg_") == nullptr) {
        return false;
    }
    return ws_db_init("/store/", kKey, sizeof kKey) == OPRT_OK;
}

template <size_t N> void check_text(const CHAR_T (&field)[N])
{
    if (std::memchr(field, '\0', N) == nullptr) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = store_up();
    if (!ready) {
        return 0;
    }
    std::vector<BYTE_T> text(data, data + size);
    text.push_back('\0');
    wd_common_write("p2p_auth_info", text.data(), static_cast<UINT_T>(text.size()));
    P2P_AUTH_PARAM_S p;
    if (ravu_ipc_p2p_get_auth_param(&p) == OPRT_OK) {
        check_text(p.init_str);
        check_text(p.crc_key);
        check_text(p.p2p_key);
        check_text(p.did);
        check_text(p.wakeup_svrkey);
        check_text(p.wakeup_server1);
        check_text(p.wakeup_server2);
        check_text(p.wakeup_server3);
    }
    CHAR_T id[8];
    if (ravu_ipc_p2p_get_id(id, sizeof id) == OPRT_OK) {
        check_text(id);
    }
    return 0;
}
