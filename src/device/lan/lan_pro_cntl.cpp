// The LAN link's start and stop, its senders and the report fan-out. The
// server thread is in lan_server, the frame dispatch in lan_dispatch, who
// holds the key in lan_keyholder.
#include "device/lan/lan_pro_cntl.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/queue/dpmod.h"
#include "base/sys/thread_mgr.h"
#include "base/util/rfc_data.h"
#include "device/dp/smart_frame.h"
#include "device/guard/cmd_guard_seq.h"
#include "device/lan/lan_cfg_once.h"
#include "device/lan/lan_discovery.h"
#include "device/lan/lan_keys.h"
#include "device/lan/lan_link.h"
#include "device/prov/lan_pro.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// The device's one link context: the entry points here without a ctx parameter all act on it.
LAN_PRO_CNTL_S lan;

// Called with the mutex held: the socket cannot be closed and reused meanwhile.
OPERATE_RET send_locked(LAN_PRO_CNTL_S* ctx, LAN_CLIENT_S* c, const BYTE_T* frame, UINT_T len)
{
    // A short send counts as failure: the client is marked faulty, so later sends and the
    // key-holder count skip it and the sweep closes it.
    const ssize_t n = ctx->io.send(ctx->io.user, c->fd, frame, len);
    if (n != static_cast<ssize_t>(len)) {
        c->fault = 1;
        PR_ERR("ret:%d send_len:%u errno:%d", static_cast<INT_T>(n), len, errno);
        return OPRT_LAN_SEND_FAIL;
    }
    return OPRT_OK;
}

// The data of a device frame: encrypted with the stage key when asked.
OPERATE_RET body_of(LAN_PRO_CNTL_S* ctx, const BYTE_T* data, UINT_T len, BOOL_T encrypt,
                    std::vector<BYTE_T>* body)
{
    // Empty data is never encrypted or noted, so lan_answer_ok's frame carries no data whatever
    // the encrypt flag.
    if (!encrypt || len == 0) {
        body->assign(data, data + len);
        return OPRT_OK;
    }
    // The plain text is recorded with the replay guard before encryption, so a peer that sends it
    // back as a command is refused; the std::string copy supplies the NUL terminator that
    // len-bounded data may lack.
    cmd_guard_note_sent(&ctx->replay, std::string(reinterpret_cast<const CHAR_T*>(data), len).c_str(),
                        lan_wall_s(ctx)); // an answer under the key: never a command
    BYTE_T key[LAN_KEY_LEN];
    // The key is chosen at send time: local_key once activated, app key 3 before.
    lan_stage_key(key);
    BYTE_T* enc = nullptr;
    UINT_T enc_len = 0;
    const OPERATE_RET ret = lan_encrypt(key, data, len, &enc, &enc_len);
    if (ret == OPRT_OK) {
        body->assign(enc, enc + enc_len);
    }
    Free(enc);
    return ret;
}

// One device frame to c (mutex held): sealed under its session once that is
// open, the frame's counter taken in the order of sending.
OPERATE_RET send_frame_locked(LAN_PRO_CNTL_S* ctx, LAN_CLIENT_S* c, UINT_T fr_num, UINT_T fr_type,
                              UINT_T ret_code, const std::vector<BYTE_T>& body)
{
    const BYTE_T* data = body.data();
    UINT_T len = static_cast<UINT_T>(body.size());
    std::vector<BYTE_T> sealed;
    // Only an open session seals; the sealed data is the body plus LAN_SESS_TAG_LEN bytes. Because
    // callers hold the mutex, sealing and sending cannot interleave between threads on one client.
    if (c->sess.state == LAN_SESS_OPEN) {
        sealed.resize(body.size() + LAN_SESS_TAG_LEN);
        if (!lan_sess_seal(&c->sess, fr_num, fr_type, ret_code, body.data(), len, sealed.data())) {
            c->fault = 1;
            return OPRT_LAN_SEND_FAIL;
        }
        data = sealed.data();
        len = static_cast<UINT_T>(sealed.size());
    }
    BYTE_T* frame = nullptr;
    UINT_T frame_len = 0;
    // The frame wraps the sealed or plain data, adding 28 bytes.
    OPERATE_RET ret = lan_frame_build_gw(fr_num, fr_type, ret_code, data, len, &frame, &frame_len);
    if (ret != OPRT_OK) {
        PR_ERR("Create Send Buf Fails");
        return ret;
    }
    ret = send_locked(ctx, c, frame, frame_len);
    Free(frame);
    return ret;
}

// Report fan-out on "dpmod" (never behind a cloud call): the message text
// packed once for all key holders.
VOID_T lan_dp_report_cb(MESSAGE* msg)
{
    // The message holds a pointer to the RFC block, not the block: the posted copy is freed here
    // and the block goes back through put_rfc_data on every path.
    RFC_DATA_S* rfc = *static_cast<RFC_DATA_S**>(msg->pMsgData);
    Free(msg->pMsgData);
    // Checked again: key holders can leave between the post and this callback.
    if (lan_pro_cntl_get_keyed_connect_cnt() == 0) {
        PR_DEBUG("no socket connect. return");
        put_rfc_data(rfc);
        return;
    }
    const auto* m = reinterpret_cast<const MSG_DATA_S*>(rfc->data);
    BYTE_T* packed = nullptr;
    UINT_T packed_len = 0;
    CHAR_T* plain = nullptr;
    const OPERATE_RET ret = pack_data_with_cmd_plain(DP_CMD_LAN, m->data, 0, cmd_guard_own_seq(m->serno),
                                                     &packed, &packed_len, &plain);
    put_rfc_data(rfc);
    if (ret != OPRT_OK) {
        PR_ERR("pack_data_with_cmd error:%d", ret);
        return;
    }
    // Because the packed bytes go out with encrypt FALSE, body_of neither re-encrypts nor notes
    // them; the plain text is noted here instead.
    cmd_guard_note_sent(&lan.replay, plain, lan_wall_s(&lan)); // sent back as a command: refused
    Free(plain);
    lan_send_unasked(&lan, FRM_TP_STAT_REPORT, packed, packed_len, FALSE);
    Free(packed);
}

} // namespace

OPERATE_RET lan_send_to(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T fr_num, UINT_T fr_type, UINT_T ret_code,
                        const BYTE_T* data, UINT_T len, BOOL_T encrypt)
{
    // The body is built before the mutex is taken, so encryption and the guard note stay outside
    // the lock.
    std::vector<BYTE_T> body;
    OPERATE_RET ret = body_of(ctx, data, len, encrypt, &body);
    if (ret != OPRT_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(ctx->mutex);
    LAN_CLIENT_S* c = lan_find_client_locked(ctx, fd);
    // A missing or faulty client gets nothing and the caller gets OPRT_LAN_SOCK_FAULT.
    if (c == nullptr || c->fault) {
        PR_ERR("the socket %d is fault", fd);
        return OPRT_LAN_SOCK_FAULT;
    }
    PR_DEBUG("tcp sendbuf socket:%d fr_num:%u fr_type:%u ret:%u len:%u", fd, fr_num, fr_type, ret_code, len);
    return send_frame_locked(ctx, c, fr_num, fr_type, ret_code, body);
}

VOID_T lan_answer_error(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T fr_num, UINT_T fr_type, const CHAR_T* text)
{
    // Error answers carry ret_code 1 and the text encrypted with the stage key.
    lan_send_to(ctx, fd, fr_num, fr_type, 1, reinterpret_cast<const BYTE_T*>(text),
                static_cast<UINT_T>(strlen(text)), TRUE);
}

VOID_T lan_answer_ok(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T fr_num, UINT_T fr_type)
{
    lan_send_to(ctx, fd, fr_num, fr_type, 0, nullptr, 0, FALSE);
}

// What the device says unasked under the key goes to key holders alone, in
// table order: no stranger is made to receive fresh material.
OPERATE_RET lan_send_unasked(LAN_PRO_CNTL_S* ctx, UINT_T fr_type, const BYTE_T* data, UINT_T len,
                             BOOL_T encrypt)
{
    std::vector<BYTE_T> body;
    OPERATE_RET ret = body_of(ctx, data, len, encrypt, &body);
    if (ret != OPRT_OK) {
        return ret;
    }
    std::lock_guard<std::mutex> lock(ctx->mutex);
    // No client at all gives OPRT_LAN_NO_CLIENT; clients present but none keyed still give
    // OPRT_OK, and failed sends to single clients are only logged.
    if (ctx->c_fd_cnt == 0) {
        ret = OPRT_LAN_NO_CLIENT;
    }
    for (INT_T i = 0; i < ctx->c_fd_cnt; ++i) {
        LAN_CLIENT_S& c = ctx->clients[i];
        if (!c.fault && c.keyed && send_frame_locked(ctx, &c, 0, fr_type, 0, body) != OPRT_OK) {
            PR_ERR("__mlp_gw_tcp_send op_ret:%d", OPRT_LAN_SEND_FAIL);
        }
    }
    return ret;
}

OPERATE_RET lan_pro_cntl_init(BOOL_T wechat)
{
    // A second init does nothing and reports OPRT_OK.
    if (lan.inited) {
        PR_NOTICE("lan is inited before");
        return OPRT_OK;
    }
    if (wechat) {
        PR_NOTICE("wechat mode not built: starting the normal mode");
    }
    // The policy follows the gateway's LAN version text; anything other than "3.1" or "3.3" gives
    // "4.0" with sessions.
    const LAN_POLICY_S policy = lan_policy_of(get_gw_cntl()->gw_if.lan_prtl_ver);
    if (!policy.sessions) {
        PR_WARN("LAN version %s: no sessions, a neighbour on the path can act on a connection's authority%s",
                policy.version, policy.signs ? "" : ", and move cipher blocks between frames");
    }
    const LAN_CLOCK_S clock = lan_device_clock();
    return lan_pro_cntl_start(&clock, &policy);
}

OPERATE_RET lan_pro_cntl_start(const LAN_CLOCK_S* clock, const LAN_POLICY_S* policy)
{
    if (lan.inited) {
        PR_NOTICE("lan is inited before");
        return OPRT_OK;
    }
    // The wake pipe is made first; every later failure closes both of its ends below.
    if (pipe2(lan.wake, O_CLOEXEC) != 0) {
        return OPRT_COM_ERROR;
    }
    lan.serv_fd = -1;
    // The floor of stamps taken outlives a restart: no captured command is
    // taken again, before the clock's sync or after it.
    const LAN_IO_S io = lan_socket_io();
    // The context is ready before the report callback is registered and the thread started, so
    // neither sees it half-initialized.
    lan_ctx_init(&lan, &io, clock, policy);
    lan_cfg_once_load();
    OPERATE_RET ret = dpmod_init();
    if (ret == OPRT_OK) {
        ret = ModuleGetFreeMsgId(dpmod(), &lan.mid_lan_dp_report);
    }
    if (ret == OPRT_OK) {
        ret = ModuleRegisterMsgCb(dpmod(), lan.mid_lan_dp_report, lan_dp_report_cb);
    }
    if (ret == OPRT_OK) {
        ret = lan_dscvy_start();
        // A discovery failure undoes the callback registration made just above.
        if (ret != OPRT_OK) {
            ModuleUnregisterMsgCb(dpmod(), lan.mid_lan_dp_report);
        }
    }
    if (ret == OPRT_OK) {
        PR_NOTICE("RAVU Mode, start RAVU thread to listen Lan");
        const THRD_PARAM_S param{2048, 3, "lpc_task"};
        // done is cleared before the thread starts so exit waits for the task; a failed start sets
        // it back so nothing waits on a thread that never ran.
        lan.stop = false;
        lan.done = false;
        ret = CreateAndStart(&lan.thread, nullptr, nullptr, lan_server_task, &lan, &param);
        if (ret != OPRT_OK) {
            PR_ERR("start thread fails %d", ret);
            lan.done = true;
            lan_dscvy_stop();
            ModuleUnregisterMsgCb(dpmod(), lan.mid_lan_dp_report);
        }
    }
    if (ret != OPRT_OK) {
        // An invalid message id makes lan_dp_sata_report refuse to post.
        lan.mid_lan_dp_report = GW_MSG_ID_INVALID;
        close(lan.wake[0]);
        close(lan.wake[1]);
        lan.wake[0] = lan.wake[1] = -1;
        return ret;
    }
    PR_DEBUG("dpmod register finish %d", lan.mid_lan_dp_report);
    lan.inited = TRUE;
    return OPRT_OK;
}

OPERATE_RET lan_pro_cntl_exit(VOID_T)
{
    if (!lan.inited) {
        PR_NOTICE("lan_pro_cntl is null");
        return OPRT_OK;
    }
    // Discovery and the report callback stop first, so nothing new is queued while the server
    // thread is brought down.
    lan_dscvy_stop();
    ModuleUnregisterMsgCb(dpmod(), lan.mid_lan_dp_report);
    lan.mid_lan_dp_report = GW_MSG_ID_INVALID;
    lan.stop = true;
    const char b = 1;
    (void)!write(lan.wake[1], &b, 1);
    while (!lan.done) {
        usleep(1000);
    }
    // The handle is deleted only after the task has reported done.
    DeleteThrdHandle(lan.thread);
    lan.thread = nullptr;
    close(lan.wake[0]);
    close(lan.wake[1]);
    lan.wake[0] = lan.wake[1] = -1;
    lan_cfg_once_unload();
    lan.inited = FALSE;
    return OPRT_OK;
}

OPERATE_RET lan_dp_sata_report(void* data, UINT_T len)
{
    // data is the RFC_DATA_S block pointer itself; len only has to equal a pointer's size, and the
    // callback takes over returning the block.
    if (data == nullptr || len != sizeof(void*)) {
        return OPRT_INVALID_PARM;
    }
    // Nothing is posted while no healthy key holder is connected or after exit.
    if (lan_pro_cntl_get_keyed_connect_cnt() == 0 || lan.mid_lan_dp_report == GW_MSG_ID_INVALID) {
        PR_DEBUG("lan socket num is 0. skip send");
        return OPRT_LAN_NO_CLIENT;
    }
    PR_DEBUG("Post Msg To Send Data BY Lan");
    // The block pointer itself is posted, by value.
    return ModPostMsgMalloc(dpmod(), lan.mid_lan_dp_report, &data, sizeof(void*));
}

INT_T lan_pro_cntl_get_valid_connect_cnt(VOID_T)
{
    std::lock_guard<std::mutex> lock(lan.mutex);
    INT_T n = 0;
    // Counts every non-faulty client, keyed or not.
    for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
        n += lan.clients[i].fault ? 0 : 1;
    }
    return n;
}

INT_T lan_pro_cntl_get_keyed_connect_cnt(VOID_T)
{
    std::lock_guard<std::mutex> lock(lan.mutex);
    INT_T n = 0;
    for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
        n += !lan.clients[i].fault && lan.clients[i].keyed ? 1 : 0;
    }
    return n;
}

VOID_T lan_pro_cntl_get_stats(LAN_SERVER_STATS_S* out)
{
    std::lock_guard<std::mutex> lock(lan.mutex);
    *out = lan.stats;
}

OPERATE_RET lan_ipc_frm_register_cb(LAN_IPC_FRM_RECV_CB cb)
{
    LAN_IPC_FRM_RECV_CB none = nullptr;
    // The first registration wins: a later callback is logged and ignored, yet OPRT_OK is still
    // returned.
    if (!lan.ipc_cb.compare_exchange_strong(none, cb)) {
        PR_NOTICE("IPC frm cb is inited before");
    }
    return OPRT_OK;
}

OPERATE_RET lan_ipc_frm_unregister_cb(VOID_T)
{
    // Unregistering when nothing is registered is only logged.
    if (lan.ipc_cb.exchange(nullptr) == nullptr) {
        PR_NOTICE("lan_ipc_frm_cb is uninit before");
    }
    return OPRT_OK;
}

OPERATE_RET lan_ipc_tcp_send(const BYTE_T* data, UINT_T len)
{
    // Stream data goes encrypted, to key holders alone; having no client at all counts as success.
    const OPERATE_RET ret = lan_send_unasked(&lan, FRM_LAN_EXT_STREAM, data, len, TRUE);
    PR_DEBUG("LAN p2p CMD SEND over");
    return ret == OPRT_LAN_NO_CLIENT ? OPRT_OK : ret;
}
