// The engine's start, its serial numbers and the report message shared by
// the command, query and report sides.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/queue/cmmod.h"
#include "base/queue/dpmod.h"
#include "base/sys/sync_prims.h"
#include "base/sys/sys_random.h"
#include "base/timer/sys_timer.h"
#include "device/dp/smart_frame_internal.h"
#include "device/mqc/mqc_app.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

VOID_T sf_gw_dev_cmd_cb(MESSAGE* msg); // sf_command.cpp

namespace
{

// Engine state kept in one static instance: start flag, command message id, report serial counter
// with its lock, and the re-sync timer message.
struct SMT_FRM_CNTL_S {
    BOOL_T inited = FALSE;
    MSG_ID mid_gw_dev_cmd = GW_MSG_ID_INVALID;
    // The MQTT channel numbers its messages from this counter, possibly
    // before the engine starts: its lock lives as long as the process.
    std::mutex mutex;
    UINT_T serial_no = 0;
    BOOL_T serial_set = FALSE;
    MUTEX_HANDLE dos_mutex = nullptr;
    TM_MSG_S* tmm_dp_sync = nullptr;
    std::atomic<bool> inline_cmds{false}; // test seam, never set on the device
};

// Built during static initialisation, so serial numbers work before smart_frame_init.
SMT_FRM_CNTL_S sf_cntl;

} // namespace

// Order: system timer, "cmmod", mutex, then the command message id and handler on "dpmod", then
// the re-sync timer message on "cmmod". A failure in the last chain unregisters the handler and
// releases the mutex, and inited stays FALSE.
OPERATE_RET smart_frame_init(VOID_T)
{
    if (sf_cntl.inited) {
        PR_DEBUG("smart frame has been inited");
        return OPRT_OK;
    }
    OPERATE_RET ret = system_timer_init();
    if (ret != OPRT_OK) {
        PR_ERR("system_timer_init fails %d", ret);
        return ret;
    }
    ret = cmmod_init();
    if (ret != OPRT_OK) {
        PR_ERR("cmmod_init fails %d", ret);
        return ret;
    }
    // Reset so that the cleanup below can tell whether a message id was obtained.
    sf_cntl.mid_gw_dev_cmd = GW_MSG_ID_INVALID;
    ret = CreateMutexAndInit(&sf_cntl.dos_mutex);
    if (ret != OPRT_OK) {
        PR_ERR("CreateMutexAndInit fails %d", ret);
        return ret;
    }
    // Commands on "dpmod": never behind a cloud call on "cmmod".
    if ((ret = dpmod_init()) != OPRT_OK) {
        PR_ERR("dpmod_init fails %d", ret);
    } else if ((ret = ModuleGetFreeMsgId(dpmod(), &sf_cntl.mid_gw_dev_cmd)) != OPRT_OK) {
        PR_ERR("dpmod free msgid fails %d %d", ret, sf_cntl.mid_gw_dev_cmd);
    } else if ((ret = ModuleRegisterMsgCb(dpmod(), sf_cntl.mid_gw_dev_cmd, sf_gw_dev_cmd_cb)) != OPRT_OK) {
        PR_ERR("dpmod register fails %d %d", ret, sf_cntl.mid_gw_dev_cmd);
    } else if ((ret = cmmod_cr_tm_msg_hand(sf_tmm_dp_sync_cb, nullptr, &sf_cntl.tmm_dp_sync)) != OPRT_OK) {
        PR_ERR("cmmod_cr_tm_msg_hand fails %d %d", ret, sf_cntl.mid_gw_dev_cmd);
    }
    if (ret != OPRT_OK) {
        // Only an id below GW_MSG_ID_INVALID was obtained and may have a handler registered.
        if (sf_cntl.mid_gw_dev_cmd < GW_MSG_ID_INVALID) {
            ModuleUnregisterMsgCb(dpmod(), sf_cntl.mid_gw_dev_cmd);
        }
        sf_cntl.mid_gw_dev_cmd = GW_MSG_ID_INVALID;
        ReleaseMutex(sf_cntl.dos_mutex);
        sf_cntl.dos_mutex = nullptr;
        return ret;
    }
    sf_cntl.inited = TRUE;
    return OPRT_OK;
}

OPERATE_RET sf_send_gw_dev_cmd(SF_GW_DEV_CMD_S* cmd)
{
    if (cmd == nullptr || cmd->cmd_js == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Inline mode skips the inited check and runs the handler at once on the caller's thread.
    if (sf_cntl.inline_cmds.load(std::memory_order_relaxed)) {
        // The handler frees the record as it does a posted one.
        auto* copy = static_cast<SF_GW_DEV_CMD_S*>(Malloc(sizeof(SF_GW_DEV_CMD_S)));
        if (copy == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        *copy = *cmd;
        // The message carries the heap copy exactly as a posted one would.
        MESSAGE msg{sf_cntl.mid_gw_dev_cmd, copy, sizeof(SF_GW_DEV_CMD_S)};
        sf_gw_dev_cmd_cb(&msg);
        // The handler's own outcome is not passed back; this path always returns OPRT_OK once the
        // copy exists.
        return OPRT_OK;
    }
    if (!sf_cntl.inited) {
        PR_ERR("smart frame not inited");
        return OPRT_COM_ERROR;
    }
    // The whole record is copied: its size, not that of a pointer pair on
    // some other machine.
    return ModPostMsgMalloc(dpmod(), sf_cntl.mid_gw_dev_cmd, cmd, sizeof(SF_GW_DEV_CMD_S));
}

VOID_T sf_set_inline_cmds(BOOL_T on)
{
    sf_cntl.inline_cmds.store(on != FALSE, std::memory_order_relaxed);
}

// The first call seeds the counter with a random value in 0..65535, and each call returns the
// current value and then adds one. Example: seed 65535 is followed by 65536, because the counter
// is a full UINT_T.
UINT_T sf_get_serial_no(VOID_T)
{
    std::lock_guard<std::mutex> lock(sf_cntl.mutex);
    if (!sf_cntl.serial_set) {
        sf_cntl.serial_no = ravu_random() & 0xFFFF;
        sf_cntl.serial_set = TRUE;
        PR_DEBUG("first serial number: %u", sf_cntl.serial_no);
    }
    return sf_cntl.serial_no++;
}

VOID_T sf_arm_sync(VOID_T)
{
    // Does nothing until smart_frame_init has created the timer message.
    if (sf_cntl.tmm_dp_sync != nullptr) {
        cmmod_start_tm_msg(sf_cntl.tmm_dp_sync, 2000, TIMER_ONCE);
    }
}

OPERATE_RET sf_start_sync_obj_dp(VOID_T)
{
    // Arms only while the MQTT connection state is 1; otherwise it returns OPRT_OK without arming.
    if (get_mqc_conn_stat() != 1) {
        return OPRT_OK; // the MQTT login arms it
    }
    sf_arm_sync();
    return OPRT_OK;
}

DP_CNTL_S* sf_find_dp(DEV_CNTL_N_S* node, INT_T id)
{
    // A NULL node or an id outside 0..255 gives NULL without searching; the first matching entry
    // wins.
    for (int i = 0; node != nullptr && id >= 0 && id <= 255 && i < node->dp_num; ++i) {
        if (node->dp[i].dp_desc.dp_id == id) {
            return &node->dp[i];
        }
    }
    return nullptr;
}

INT_T sf_enum_index(const DP_PROP_ENUM_S* e, const CHAR_T* name)
{
    // Exact, case-sensitive match; a NULL name gives -1.
    for (int i = 0; name != nullptr && i < e->cnt; ++i) {
        if (strcmp(e->pp_enum[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

BOOL_T sf_is_own_id(const CHAR_T* id)
{
    return id != nullptr && strcasecmp(id, get_gw_cntl()->gw_if.id) == 0 ? TRUE : FALSE;
}

OPERATE_RET sf_add_devid_time_to_dpstr(const DEV_CNTL_N_S* node, const CHAR_T* dps, const CHAR_T* time,
                                       CHAR_T** out)
{
    // A NULL node is treated like the gateway's own node and gets no "cid".
    const BOOL_T other = node != nullptr && !sf_is_own_id(node->dev_if.id) ? TRUE : FALSE;
    // The 128 spare bytes hold the fixed frame: {"dps": (7), ,"cid":"" (9), ,"t": (5) and } (1),
    // which is 22 characters plus the NUL.
    const size_t size =
        strlen(dps) + (time != nullptr ? strlen(time) : 0) + 128 + (other ? sizeof(node->dev_if.id) : 0);
    CHAR_T* buf = static_cast<CHAR_T*>(Malloc(size));
    if (buf == nullptr) {
        PR_ERR("Malloc Fails %d", static_cast<INT_T>(size));
        return OPRT_MALLOC_FAILED;
    }
    // n accumulates each written length, and each later part is written at buf+n into the
    // remaining space.
    int n = snprintf(buf, size, "{\"dps\":%s", dps);
    if (n >= 0 && other) {
        n += snprintf(buf + n, size - n, ",\"cid\":\"%s\"", node->dev_if.id);
    }
    if (n >= 0 && time != nullptr) {
        n += snprintf(buf + n, size - n, ",\"t\":%s", time);
    }
    if (n >= 0) {
        n += snprintf(buf + n, size - n, "}");
    }
    // snprintf returns the length it needed, so n >= size means the text was cut. The buffer is
    // then freed and nothing is handed out.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        PR_ERR("sprintf %d", n);
        Free(buf);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("added buf:%s", buf);
    *out = buf;
    return OPRT_OK;
}

OPERATE_RET sf_mk_rfc_msg_data(const CHAR_T* text, RFC_DATA_S** out)
{
    const size_t len = strlen(text);
    // Header and text share one Malloc block. len excludes the NUL, which is copied as well.
    const size_t size = sizeof(MSG_DATA_S) + len + 1;
    auto* msg = static_cast<MSG_DATA_S*>(Malloc(size));
    if (msg == nullptr) {
        PR_ERR("malloc fails :%d", static_cast<INT_T>(size));
        return OPRT_MALLOC_FAILED;
    }
    msg->serno = sf_get_serial_no();
    msg->len = static_cast<UINT_T>(len);
    memcpy(msg->data, text, len + 1);
    RFC_DATA_S* rfc = cr_rfc_data(reinterpret_cast<BYTE_T*>(msg), static_cast<UINT_T>(size), FALSE, 2);
    if (rfc == nullptr) {
        PR_ERR("cr_rfc_data fails :%d", OPRT_MALLOC_FAILED);
        // When cr_rfc_data fails, the block is still this function's to free.
        Free(msg);
        return OPRT_MALLOC_FAILED;
    }
    *out = rfc;
    return OPRT_OK;
}
