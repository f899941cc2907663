// links: app base platform
// Arbitrary bytes as a data-point command of 1 to 4 values (table ids or any
// id, any type and value, texts from the input) through the command callback,
// then the same ids as a query. Orders carry a door of 0 to 3 and channel
// names stay within 31 bytes without a line end.
//
// Input: count byte, then per value: id byte (below 43 a table row, else the
// byte itself), type byte, 4 value bytes, and for a text a length byte and
// that many bytes.
#include "app/config/channel_info.h"
#include "app/controller/app_state.h"
#include "app/controller/controller_hooks.h"
#include "app/controller/order_queue.h"
#include "app/dp/dp_table.h"
#include "device/dp/smart_frame.h"
#include "platform/device_path.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

char s_root[] = "/tmp/ravu-fuzz-dp-XXXXXX";

void remove_root()
{
    OrderQueueRemove();
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
}

OPERATE_RET CountReport(const CHAR_T*, BYTE_T, DP_PROP_TP_E type, VOID_T* value, UINT_T)
{
    if (value == nullptr || type > PROP_BITMAP) {
        std::abort();
    }
    return OPRT_OK;
}

bool set_up_root()
{
    if (mkdtemp(s_root) == nullptr) {
        return false;
    }
    setenv("DEVICE_ROOT", s_root, 1);
    if (plat_mkdirs("/DeviceInfo") != 0 || OrderQueueOpen() != OPRT_OK) {
        return false;
    }
    std::atexit(remove_root);
    CONTROLLER_HOOKS_S hooks{};
    hooks.dp_report = CountReport;
    SetControllerHooks(&hooks);
    ChannelInfoInit();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = set_up_root();
    if (!ready) {
        std::abort();
    }
    if (size < 1) {
        return 0;
    }
    const size_t count = data[0] % 4 + 1;
    size_t at = 1;
    std::vector<QZ_OBJ_DP_S> dps;
    std::vector<std::string> texts;
    texts.reserve(count); // the values point into these
    for (size_t i = 0; i < count && at + 6 <= size; ++i) {
        QZ_OBJ_DP_S dp{};
        const uint8_t id = data[at];
        dp.dpid = id < DP_TABLE_ROWS ? DpTableRow(id)->dp_id : id;
        // The gate holds the phone's message thread for a second: too slow here.
        if (dp.dpid == 232) {
            dp.dpid = 241;
        }
        dp.type = static_cast<DP_PROP_TP_E>(data[at + 1] % 6);
        std::memcpy(&dp.value.dp_value, data + at + 2, 4);
        at += 6;
        if (dp.type == PROP_STR) {
            const size_t len = at < size ? data[at] : 0;
            ++at;
            const size_t n = at + len <= size ? len : (at < size ? size - at : 0);
            texts.emplace_back(reinterpret_cast<const char*>(data) + (at < size ? at : size), n);
            at += n;
            dp.value.dp_str = texts.back().data();
        }
        dps.push_back(dp);
    }
    if (dps.empty()) {
        return 0;
    }
    std::vector<unsigned char> rec(sizeof(QZ_RECV_OBJ_DP_S) + dps.size() * sizeof(QZ_OBJ_DP_S));
    auto* cmd = reinterpret_cast<QZ_RECV_OBJ_DP_S*>(rec.data());
    cmd->dps_cnt = static_cast<UINT_T>(dps.size());
    std::memcpy(static_cast<void*>(cmd->dps), dps.data(), dps.size() * sizeof(QZ_OBJ_DP_S));
    IPC_APP_handle_dp_cmd_objs(cmd);

    std::vector<unsigned char> qrec(sizeof(QZ_DP_QUERY_S) + dps.size());
    auto* query = reinterpret_cast<QZ_DP_QUERY_S*>(qrec.data());
    query->cnt = static_cast<UINT_T>(dps.size());
    BYTE_T* ids = query->dpid;
    for (size_t i = 0; i < dps.size(); ++i) {
        ids[i] = dps[i].dpid == 232 ? 241 : dps[i].dpid;
    }
    IPC_APP_handle_dp_query_objs(query);

    ORDER_MSG_S msg{};
    while (OrderQueueTake(&msg) == OPRT_OK) {
        if (msg.mtext[1] > 3) {
            std::abort();
        }
    }
    char name[CHANNEL_NAME_SIZE];
    for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
        ChannelInfoGetName(i, name, sizeof(name));
        if (std::strlen(name) > CHANNEL_NAME_MAX || std::strpbrk(name, "\r\n") != nullptr) {
            std::abort();
        }
    }
    RAVU_APP_State()->gCurrentDoor = 0;
    return 0;
}
