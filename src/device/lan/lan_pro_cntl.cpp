// "lpc_task": the TCP server of the LAN link. One reassembly buffer per
// client, filled by each readable round of poll; the client table is looked
// up under the mutex by every sender, and only this thread closes sockets.
#include "device/lan/lan_pro_cntl.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/json_text.h"
#include "base/outside_text/json_whole.h"
#include "base/outside_text/log_esc.h"
#include "base/queue/cmmod.h"
#include "base/sys/thread_mgr.h"
#include "base/time/uni_time.h"
#include "base/util/rfc_data.h"
#include "device/dp/smart_frame.h"
#include "device/guard/cmd_guard.h"
#include "device/lan/lan_cfg_frames.h"
#include "device/lan/lan_cfg_once.h"
#include "device/lan/lan_discovery.h"
#include "device/lan/lan_frame.h"
#include "device/lan/lan_keys.h"
#include "device/prov/lan_pro.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int kPollMs = 10000;
// A slot is held only by a client that talks: its first whole frame within
// this time of connecting, and each frame whole within this time of its
// first byte. Three clients trickling a byte a second keep nobody out.
constexpr long long kFirstFrameMs = 5000;
constexpr long long kPartialFrameMs = 5000;
// Connections accepted per second at most; the rest wait in the backlog, so
// a flood of connections costs bounded work.
constexpr int kAcceptsPerSecond = 16;
// Lines about clients coming and going, per 10 s at most; the rest are counted.
constexpr int kChurnLinesPer10s = 20;

long long mono_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct LAN_CLIENT_S {
    INT_T fd;
    TIME_T c_time; // the last valid frame, on the device's clock (the 30 s rule)
    BYTE_T fault;
    // Shown the key: sent a frame under it that the replay guard took. Only
    // such a client receives reports, and none can push it out of its slot.
    BOOL_T keyed;
    BOOL_T framed;        // has sent one whole valid frame
    long long since_ms;   // connected (monotonic)
    long long partial_ms; // the first byte of the frame still incomplete, 0 none
    LAN_RX_BUF_S rx;
};

// Bounds the lines a flood of connections can write.
struct LAN_CHURN_LOG_S {
    long long window_ms = 0;
    int lines = 0;
    unsigned suppressed = 0;
};

struct LAN_PRO_CNTL_S {
    BOOL_T inited = FALSE;
    INT_T serv_fd = -1;
    INT_T wake[2] = {-1, -1}; // lan_pro_cntl_exit wakes the poll
    INT_T c_fd_cnt = 0;
    LAN_CLIENT_S clients[LAN_CLIENT_MAX];
    std::mutex mutex; // the client table
    THRD_HANDLE thread = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{true};
    MSG_ID mid_lan_dp_report = GW_MSG_ID_INVALID;
    std::atomic<LAN_IPC_FRM_RECV_CB> ipc_cb{nullptr};
    std::atomic<bool> stop_udp_flag{false}; // discovery pause (kept as designed: cleared by every tick)
    CMD_GUARD_S replay;                     // commands taken, documents sent
    long long accept_window_ms = 0;         // "lpc_task" only, as the two below
    int accepts = 0;
    LAN_CHURN_LOG_S churn;
};

LAN_PRO_CNTL_S lan;

// TRUE when a line about a client coming or going may be written now.
bool churn_line()
{
    const long long now = mono_ms();
    if (now - lan.churn.window_ms >= 10000) {
        if (lan.churn.suppressed > 0) {
            PR_NOTICE("%u lines about LAN clients left out in 10 s", lan.churn.suppressed);
        }
        lan.churn = LAN_CHURN_LOG_S{now, 0, 0};
    }
    if (lan.churn.lines >= kChurnLinesPer10s) {
        ++lan.churn.suppressed;
        return false;
    }
    ++lan.churn.lines;
    return true;
}

// --- sending ---

LAN_CLIENT_S* find_client(INT_T fd)
{
    for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
        if (lan.clients[i].fd == fd) {
            return &lan.clients[i];
        }
    }
    return nullptr;
}

// Called with the mutex held: the socket cannot be closed and reused meanwhile.
OPERATE_RET send_locked(LAN_CLIENT_S* c, const BYTE_T* frame, UINT_T len)
{
    const ssize_t n = send(c->fd, frame, len, MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(len)) {
        c->fault = 1;
        PR_ERR("ret:%d send_len:%u errno:%d", static_cast<INT_T>(n), len, errno);
        return OPRT_LAN_SEND_FAIL;
    }
    return OPRT_OK;
}

// Builds one device frame, encrypting non-empty data with the stage key when asked.
OPERATE_RET build(UINT_T fr_num, UINT_T fr_type, UINT_T ret_code, const BYTE_T* data, UINT_T len,
                  BOOL_T encrypt, BYTE_T** frame, UINT_T* frame_len)
{
    BYTE_T* enc = nullptr;
    UINT_T enc_len = 0;
    if (encrypt && len > 0) {
        cmd_guard_note_sent(&lan.replay, std::string(reinterpret_cast<const CHAR_T*>(data), len).c_str(),
                            uni_time_get_posix()); // an answer under the key: never a command
        BYTE_T key[LAN_KEY_LEN];
        lan_stage_key(key);
        const OPERATE_RET ret = lan_encrypt(key, data, len, &enc, &enc_len);
        if (ret != OPRT_OK) {
            return ret;
        }
        data = enc;
        len = enc_len;
    }
    const OPERATE_RET ret = lan_frame_build_gw(fr_num, fr_type, ret_code, data, len, frame, frame_len);
    Free(enc);
    if (ret != OPRT_OK) {
        PR_ERR("Create Send Buf Fails");
    }
    return ret;
}

// One frame to one client, looked up and sent under the mutex.
OPERATE_RET mlp_gw_tcp_send(INT_T fd, UINT_T fr_num, UINT_T fr_type, UINT_T ret_code, const BYTE_T* data,
                            UINT_T len, BOOL_T encrypt)
{
    BYTE_T* frame = nullptr;
    UINT_T frame_len = 0;
    OPERATE_RET ret = build(fr_num, fr_type, ret_code, data, len, encrypt, &frame, &frame_len);
    if (ret != OPRT_OK) {
        return ret;
    }
    {
        std::lock_guard<std::mutex> lock(lan.mutex);
        LAN_CLIENT_S* c = find_client(fd);
        if (c == nullptr || c->fault) {
            PR_ERR("the socket %d is fault", fd);
            ret = OPRT_LAN_SOCK_FAULT;
        } else {
            PR_DEBUG("tcp sendbuf socket:%d fr_num:%u fr_type:%u ret:%u len:%u", fd, fr_num, fr_type,
                     ret_code, len);
            ret = send_locked(c, frame, frame_len);
        }
    }
    Free(frame);
    return ret;
}

// The same frame to every healthy client that has shown the key, in table
// order: what the device says unasked under the key is no one else's (a
// report of an opening is, byte for byte, the command that opens).
OPERATE_RET send_all(UINT_T fr_type, const BYTE_T* data, UINT_T len, BOOL_T encrypt)
{
    BYTE_T* frame = nullptr;
    UINT_T frame_len = 0;
    OPERATE_RET ret = build(0, fr_type, 0, data, len, encrypt, &frame, &frame_len);
    if (ret != OPRT_OK) {
        return ret;
    }
    {
        std::lock_guard<std::mutex> lock(lan.mutex);
        if (lan.c_fd_cnt == 0) {
            ret = OPRT_LAN_NO_CLIENT;
        }
        for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
            const LAN_CLIENT_S& c = lan.clients[i];
            if (!c.fault && c.keyed && send_locked(&lan.clients[i], frame, frame_len) != OPRT_OK) {
                PR_ERR("__mlp_gw_tcp_send op_ret:%d", OPRT_LAN_SEND_FAIL);
            }
        }
    }
    Free(frame);
    return ret;
}

VOID_T answer_error(INT_T fd, UINT_T fr_num, UINT_T fr_type, const char* text)
{
    mlp_gw_tcp_send(fd, fr_num, fr_type, 1, reinterpret_cast<const BYTE_T*>(text),
                    static_cast<UINT_T>(strlen(text)), TRUE);
}

VOID_T answer_ok(INT_T fd, UINT_T fr_num, UINT_T fr_type)
{
    mlp_gw_tcp_send(fd, fr_num, fr_type, 0, nullptr, 0, FALSE);
}

// --- dispatch ---

// Anyone on the network who captured a command could send it again: a
// command is taken once, and only with a "t" near the synced clock, as on
// the plain MQTT link. A "t" that is no whole number in range counts as 0.
BOOL_T fresh_command(const cJSON* root, const CHAR_T* text)
{
    (void)root;
    return cmd_guard_take(&lan.replay, text, uni_time_get_posix(),
                          uni_time_check_time_sync() == OPRT_OK ? TRUE : FALSE);
}

VOID_T mark_keyed(INT_T fd)
{
    std::lock_guard<std::mutex> lock(lan.mutex);
    LAN_CLIENT_S* c = find_client(fd);
    if (c != nullptr && !c->keyed) {
        c->keyed = TRUE;
        PR_DEBUG("client %d has shown the key", fd);
    }
}

// A query may carry a stamp "t", which the phone's client adds to show the
// key: then it must be a query and nothing else (members "t", "cid", and
// "dpId" for type 18; no document of the device's own can pass for one) and
// pass the replay guard. Without "t" it is answered as ever and shows nothing.
enum class QueryStamp { NONE, TAKEN, REFUSED };

QueryStamp query_stamp(UINT_T fr_type, const CHAR_T* text)
{
    cJSON* root = json_parse_whole(text, std::strlen(text), nullptr);
    if (!cJSON_IsObject(root) || cJSON_GetObjectItem(root, "t") == nullptr) {
        cJSON_Delete(root);
        return QueryStamp::NONE;
    }
    bool shape = !json_text_has_escaped_nul(text);
    for (const cJSON* m = root->child; m != nullptr && shape; m = m->next) {
        const bool id = std::strcmp(m->string, "cid") == 0 && cJSON_IsString(m);
        const bool dps =
            std::strcmp(m->string, "dpId") == 0 && fr_type == FRM_TP_QUERY_DP && cJSON_IsArray(m);
        shape = std::strcmp(m->string, "t") == 0 || id || dps;
    }
    TIME_T t = 0;
    if (!shape || !json_int_as<TIME_T>(cJSON_GetObjectItem(root, "t"), 1, UINT32_MAX, &t)) {
        PR_ERR("stamped query refused: not a query's members, or t no whole stamp");
        cJSON_Delete(root);
        return QueryStamp::REFUSED;
    }
    const BOOL_T taken = fresh_command(root, text);
    cJSON_Delete(root);
    return taken ? QueryStamp::TAKEN : QueryStamp::REFUSED;
}

VOID_T dp_command(INT_T fd, const LAN_APP_FRAME_S* f)
{
    PR_DEBUG("Rev TP CMD %u", f->fr_type);
    if (get_gw_ext_stat() == EXT_GW_UPGRD) {
        PR_ERR("gw is upgrade %d.Cannot handle", EXT_GW_UPGRD);
        answer_error(fd, f->fr_num, f->fr_type, "device is upgrading...");
        PR_ERR("recv cmd and process error");
        return;
    }
    CHAR_T* text = nullptr;
    OPERATE_RET ret = parse_data_with_cmd(DP_CMD_LAN, f->data, f->data_len, &text);
    if (ret != OPRT_OK) {
        PR_ERR("Cmd Parse Fails %d.Cannot handle", ret);
        answer_error(fd, f->fr_num, f->fr_type, "parse data error");
        PR_ERR("recv cmd and process error");
        return;
    }
    // The whole text or nothing: the replay guard's digest is taken over the
    // text, so it must be exactly the document the command acts on.
    cJSON* root =
        json_text_has_escaped_nul(text) ? nullptr : json_parse_whole(text, std::strlen(text), nullptr);
    if (root == nullptr || !cJSON_IsObject(cJSON_GetObjectItem(root, "dps"))) {
        Free(text);
        PR_ERR("Json Cmd Lack devId or dps");
        cJSON_Delete(root);
        answer_error(fd, f->fr_num, f->fr_type, "data format error");
        PR_ERR("recv cmd and process error");
        return;
    }
    const BOOL_T taken = fresh_command(root, text);
    Free(text);
    if (!taken) {
        cJSON_Delete(root);
        answer_error(fd, f->fr_num, f->fr_type, "data format error");
        return;
    }
    mark_keyed(fd);
    PR_DEBUG("Rev TP CMD. Send to User");
    SF_GW_DEV_CMD_S cmd{DP_CMD_LAN, root};
    ret = sf_send_gw_dev_cmd(&cmd);
    if (ret != OPRT_OK) {
        PR_ERR("send_gw_dev_cmd error:%d", ret);
        cJSON_Delete(root);
        PR_ERR("recv cmd and process error");
        return;
    }
    answer_ok(fd, f->fr_num, f->fr_type);
}

// Types 10 and 16: the values the cloud has not confirmed yet.
VOID_T query_pending(INT_T fd, const LAN_APP_FRAME_S* f, const CHAR_T* text)
{
    CHAR_T* masked = json_mask_secrets(text);
    PR_DEBUG("Rev Query Cmd %s", log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
    cJSON* root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("Json Parse Fails");
        answer_error(fd, f->fr_num, f->fr_type, "data format error");
        return;
    }
    const cJSON* cid = cJSON_GetObjectItem(root, "cid");
    DEV_CNTL_N_S* node = cJSON_IsString(cid) ? get_dev_cntl(cid->valuestring) : get_gw_dev_cntl();
    cJSON_Delete(root);
    if (node == nullptr) {
        PR_ERR("devId Not Find");
        answer_error(fd, f->fr_num, f->fr_type, "devid not found");
        return;
    }
    CHAR_T* pack = sf_pack_local_obj_dp_data(node, 0, TRUE, nullptr, TRUE);
    if (pack == nullptr) {
        PR_DEBUG("nothing to report app query");
        answer_error(fd, f->fr_num, f->fr_type, "json obj data unvalid");
        return;
    }
    PR_DEBUG("Send Query To App:%s", pack);
    mlp_gw_tcp_send(fd, f->fr_num, f->fr_type, 0, reinterpret_cast<const BYTE_T*>(pack),
                    static_cast<UINT_T>(strlen(pack)), TRUE);
    Free(pack);
}

} // namespace

VOID_T lan_pro_dispatch(INT_T fd, const LAN_APP_FRAME_S* f)
{
    if (f->fr_type == FRM_TP_HB) {
        answer_ok(fd, 0, FRM_TP_HB);
        return;
    }
    PR_DEBUG("Process Data. Num:%u Type:%u Len:%u", f->fr_num, f->fr_type, f->data_len);
    if (f->fr_type == FRM_TP_CMD || f->fr_type == FRM_TP_NEW_CMD) {
        dp_command(fd, f);
        return;
    }
    const bool pending_query = f->fr_type == FRM_QUERY_STAT || f->fr_type == FRM_QUERY_STAT_NEW;
    const bool config = f->fr_type == FRM_TP_BIND_TOKEN || f->fr_type == FRM_TP_PERMIT_JOIN ||
                        f->fr_type == FRM_TP_WIFI_CHANGE;
    if (f->fr_type != FRM_TP_QUERY_DP && f->fr_type != FRM_LAN_EXT_STREAM && !pending_query && !config) {
        PR_ERR("unsupport frame type:%u", f->fr_type);
        return;
    }
    BYTE_T key[LAN_KEY_LEN];
    lan_stage_key(key);
    CHAR_T* text = nullptr;
    const OPERATE_RET ret = lan_decrypt_json(key, f->data, f->data_len, &text);
    if (ret != OPRT_OK) {
        PR_ERR("Cmd Parse Fails %d.Cannot handle", ret);
        answer_error(fd, f->fr_num, f->fr_type, "parse data error");
        return;
    }
    if (f->fr_type == FRM_LAN_EXT_STREAM) {
        const LAN_IPC_FRM_RECV_CB cb = lan.ipc_cb;
        if (cb != nullptr) {
            (void)cb(fd, get_gw_cntl()->gw_if.id, text, static_cast<UINT_T>(strlen(text)));
        }
        Free(text);
        return;
    }
    if (pending_query || f->fr_type == FRM_TP_QUERY_DP) {
        const QueryStamp st = query_stamp(f->fr_type, text);
        if (st == QueryStamp::REFUSED) {
            Free(text);
            answer_error(fd, f->fr_num, f->fr_type, "data format error");
            return;
        }
        if (st == QueryStamp::TAKEN) {
            mark_keyed(fd);
        }
    }
    if (config) {
        const CHAR_T* err = lan_cfg_frame(f->fr_type, text);
        Free(text);
        if (err != nullptr) {
            answer_error(fd, f->fr_num, f->fr_type, err);
        } else {
            answer_ok(fd, f->fr_num, f->fr_type);
        }
        return;
    }
    if (pending_query) {
        query_pending(fd, f, text);
        Free(text);
        return;
    }
    CHAR_T* masked = json_mask_secrets(text);
    PR_DEBUG("Rev Query Dp Data:%s", log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
    cJSON* root = cJSON_Parse(text);
    Free(text);
    if (root == nullptr) {
        PR_ERR("Json Parse Fails");
        answer_error(fd, f->fr_num, f->fr_type, "data format error");
        return;
    }
    const OPERATE_RET q =
        sf_respone_obj_dp_query(cJSON_GetObjectItem(root, "cid"), cJSON_GetObjectItem(root, "dpId"));
    cJSON_Delete(root);
    if (q != OPRT_OK) {
        PR_ERR("sf_respone_obj_dp_query error:%d", q);
        answer_error(fd, f->fr_num, f->fr_type, "query dp failed");
        PR_ERR("recv query dp error");
        return;
    }
    answer_ok(fd, f->fr_num, f->fr_type);
}

namespace
{

struct FrameCtx {
    INT_T fd;
    LAN_CLIENT_S* client;
};

VOID_T on_frame(const LAN_APP_FRAME_S* f, VOID_T* ctx)
{
    auto* fc = static_cast<FrameCtx*>(ctx);
    {
        std::lock_guard<std::mutex> lock(lan.mutex);
        fc->client->c_time = uni_time_get_posix();
        fc->client->framed = TRUE;
    }
    PR_DEBUG("up_socket_time %d", fc->fd);
    lan_pro_dispatch(fc->fd, f);
}

// --- the server thread ---

INT_T open_server()
{
    PR_DEBUG("Setup TCP Server On Port:%d", LAN_TCP_PORT);
    const INT_T fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PR_ERR("Socket creation failed: Port:%d errno:%d", LAN_TCP_PORT, errno);
        return -1;
    }
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LAN_TCP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        PR_ERR("Failed to set reuse socket on port:%d errno:%d", LAN_TCP_PORT, errno);
    } else if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        PR_ERR("Failed to bind socket on port:%d errno:%d", LAN_TCP_PORT, errno);
    } else if (listen(fd, 5) != 0) {
        PR_ERR("Failed to listen on port:%d,errno:%d.", LAN_TCP_PORT, errno);
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// 0 once the client's first-frame or partial-frame limit has passed; else
// the milliseconds to the nearer one, or -1 when neither runs.
long long slot_deadline_in(const LAN_CLIENT_S& c, long long now_ms)
{
    long long at = c.framed ? -1 : c.since_ms + kFirstFrameMs;
    if (c.partial_ms != 0) {
        const long long p = c.partial_ms + kPartialFrameMs;
        at = at < 0 || p < at ? p : at;
    }
    if (at < 0) {
        return -1;
    }
    return at > now_ms ? at - now_ms : 0;
}

// Removes entry i from the table (mutex held), the later entries moving down.
VOID_T drop_client_locked(INT_T i)
{
    close(lan.clients[i].fd);
    for (INT_T j = i + 1; j < lan.c_fd_cnt; ++j) {
        lan.clients[j - 1] = lan.clients[j];
    }
    --lan.c_fd_cnt;
}

// Closes faulty clients, those idle 30 s (a gap of 30 days or more, or a
// negative one, is a clock change: kept), those without a whole frame 5 s
// after connecting and those whose frame has been incomplete for 5 s.
// Returns the milliseconds until the next such limit, at most kPollMs.
int idle_check()
{
    std::lock_guard<std::mutex> lock(lan.mutex);
    const TIME_T now = uni_time_get_posix();
    const long long now_ms = mono_ms();
    long long wait = kPollMs;
    for (INT_T i = 0; i < lan.c_fd_cnt;) {
        LAN_CLIENT_S& c = lan.clients[i];
        const long long gap = static_cast<long long>(now) - static_cast<long long>(c.c_time);
        const long long slot_in = slot_deadline_in(c, now_ms);
        if (c.fault || (gap >= LAN_IDLE_CLOSE_S && gap < LAN_CLOCK_JUMP_S) || slot_in == 0) {
            if (churn_line()) {
                PR_NOTICE("time out close socket:%d%s", c.fd, slot_in == 0 ? " (no whole frame in 5 s)" : "");
            }
            drop_client_locked(i);
            continue;
        }
        wait = slot_in > 0 && slot_in < wait ? slot_in : wait;
        ++i;
    }
    return static_cast<int>(wait);
}

VOID_T accept_client()
{
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    const INT_T fd =
        accept4(lan.serv_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ++lan.accepts; // a failing accept counts too: it cannot spin the loop
    if (fd < 0) {
        PR_ERR("net_accept client socket failed %d (errno: %d).", fd, errno);
        return;
    }
    std::lock_guard<std::mutex> lock(lan.mutex);
    if (lan.c_fd_cnt >= LAN_CLIENT_MAX) {
        // A full table gives way only where nobody has shown the key: the
        // oldest such client leaves, so no three strangers keep the phone out.
        INT_T oldest = -1;
        for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
            const LAN_CLIENT_S& o = lan.clients[i];
            if (!o.keyed && (oldest < 0 || o.since_ms < lan.clients[oldest].since_ms)) {
                oldest = i;
            }
        }
        if (oldest < 0) {
            if (churn_line()) {
                PR_NOTICE("out of client limit:0x%x", ntohl(peer.sin_addr.s_addr));
            }
            close(fd);
            return;
        }
        if (churn_line()) {
            PR_NOTICE("client %d without the key gives way to a new one", lan.clients[oldest].fd);
        }
        drop_client_locked(oldest);
    }
    LAN_CLIENT_S& c = lan.clients[lan.c_fd_cnt++];
    c.fd = fd;
    c.c_time = uni_time_get_posix();
    c.fault = 0;
    c.keyed = FALSE;
    c.framed = FALSE;
    c.since_ms = mono_ms();
    c.partial_ms = 0;
    lan_rx_reset(&c.rx);
    if (churn_line()) {
        PR_NOTICE("new client connect. nums:%d cfd:%d ip:0x%x", lan.c_fd_cnt, fd,
                  ntohl(peer.sin_addr.s_addr));
    }
}

VOID_T read_client(INT_T fd)
{
    LAN_CLIENT_S* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(lan.mutex);
        c = find_client(fd);
    }
    if (c == nullptr) {
        return;
    }
    BYTE_T buf[512];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        std::lock_guard<std::mutex> lock(lan.mutex);
        if (churn_line()) {
            PR_NOTICE("close socket,errno:%d", errno);
        }
        c->fault = 1;
        return;
    }
    // Only this thread moves table entries, so c stays valid here.
    FrameCtx ctx{fd, c};
    const UINT_T frames = lan_rx_feed(&c->rx, buf, static_cast<UINT_T>(n), on_frame, &ctx);
    std::lock_guard<std::mutex> lock(lan.mutex);
    if (c->rx.used == 0) {
        c->partial_ms = 0;
    } else if (frames > 0 || c->partial_ms == 0) {
        c->partial_ms = mono_ms(); // a frame begun in this read
    }
}

VOID_T close_all()
{
    std::lock_guard<std::mutex> lock(lan.mutex);
    for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
        close(lan.clients[i].fd);
    }
    lan.c_fd_cnt = 0;
    if (lan.serv_fd >= 0) {
        close(lan.serv_fd);
        lan.serv_fd = -1;
    }
}

VOID_T lpc_task(void*)
{
    PR_DEBUG("begint to execute __lpc_task");
    while (!lan.stop) {
        if (lan.serv_fd < 0) {
            lan.serv_fd = open_server();
            if (lan.serv_fd < 0) {
                PR_ERR("create server socket err");
                pollfd w{lan.wake[0], POLLIN, 0};
                poll(&w, 1, 1500);
                continue;
            }
        }
        int wait_ms = idle_check();
        const long long now_ms = mono_ms();
        if (now_ms - lan.accept_window_ms >= 1000) {
            lan.accept_window_ms = now_ms;
            lan.accepts = 0;
        }
        // Past the second's accepts the listening socket is left unwatched
        // until the next second.
        const bool may_accept = lan.accepts < kAcceptsPerSecond;
        if (!may_accept) {
            const long long rest = lan.accept_window_ms + 1000 - now_ms;
            wait_ms = rest < wait_ms ? static_cast<int>(rest) : wait_ms;
        }
        pollfd fds[2 + LAN_CLIENT_MAX];
        INT_T nfds = 0;
        fds[nfds++] = pollfd{lan.wake[0], POLLIN, 0};
        fds[nfds++] = pollfd{may_accept ? lan.serv_fd : -1, POLLIN, 0};
        {
            std::lock_guard<std::mutex> lock(lan.mutex);
            for (INT_T i = 0; i < lan.c_fd_cnt; ++i) {
                fds[nfds++] = pollfd{lan.clients[i].fd, POLLIN, 0};
            }
        }
        const int n = poll(fds, static_cast<nfds_t>(nfds), wait_ms);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            PR_ERR("Select failed: %d,errno:%d", n, errno);
            close_all();
            continue;
        }
        if (n == 0) {
            PR_DEBUG("lan listen select timeout");
            continue;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            accept_client();
        }
        for (INT_T i = 2; i < nfds; ++i) {
            if (fds[i].revents != 0) {
                read_client(fds[i].fd);
            }
        }
    }
    close_all();
    PR_NOTICE("thread __lpc_task quit");
    lan.done = true;
}

// Report fan-out on "cmmod": the message text packed once for all clients.
VOID_T lan_dp_report_cb(MESSAGE* msg)
{
    RFC_DATA_S* rfc = *static_cast<RFC_DATA_S**>(msg->pMsgData);
    Free(msg->pMsgData);
    if (lan_pro_cntl_get_keyed_connect_cnt() == 0) {
        PR_DEBUG("no socket connect. return");
        put_rfc_data(rfc);
        return;
    }
    const auto* m = reinterpret_cast<const MSG_DATA_S*>(rfc->data);
    BYTE_T* packed = nullptr;
    UINT_T packed_len = 0;
    CHAR_T* plain = nullptr;
    const OPERATE_RET ret =
        pack_data_with_cmd_plain(DP_CMD_LAN, m->data, 0, m->serno, &packed, &packed_len, &plain);
    put_rfc_data(rfc);
    if (ret != OPRT_OK) {
        PR_ERR("pack_data_with_cmd error:%d", ret);
        return;
    }
    cmd_guard_note_sent(&lan.replay, plain, uni_time_get_posix()); // sent back as a command: refused
    Free(plain);
    send_all(FRM_TP_STAT_REPORT, packed, packed_len, FALSE);
    Free(packed);
}

} // namespace

OPERATE_RET lan_pro_cntl_init(BOOL_T wechat)
{
    if (lan.inited) {
        PR_NOTICE("lan is inited before");
        return OPRT_OK;
    }
    if (wechat) {
        PR_NOTICE("wechat mode not built: starting the normal mode");
    }
    if (pipe2(lan.wake, O_CLOEXEC) != 0) {
        return OPRT_COM_ERROR;
    }
    lan.serv_fd = -1;
    lan.c_fd_cnt = 0;
    lan_cfg_once_load();
    OPERATE_RET ret = cmmod_get_free_msgid(&lan.mid_lan_dp_report);
    if (ret == OPRT_OK) {
        ret = cmmod_reg_msgcb(lan.mid_lan_dp_report, lan_dp_report_cb);
    }
    if (ret == OPRT_OK) {
        ret = lan_dscvy_start();
        if (ret != OPRT_OK) {
            cmmod_unreg_msgcb(lan.mid_lan_dp_report);
        }
    }
    if (ret == OPRT_OK) {
        PR_NOTICE("RAVU Mode, start RAVU thread to listen Lan");
        const THRD_PARAM_S param{2048, 3, "lpc_task"};
        lan.stop = false;
        lan.done = false;
        ret = CreateAndStart(&lan.thread, nullptr, nullptr, lpc_task, nullptr, &param);
        if (ret != OPRT_OK) {
            PR_ERR("start thread fails %d", ret);
            lan.done = true;
            lan_dscvy_stop();
            cmmod_unreg_msgcb(lan.mid_lan_dp_report);
        }
    }
    if (ret != OPRT_OK) {
        lan.mid_lan_dp_report = GW_MSG_ID_INVALID;
        close(lan.wake[0]);
        close(lan.wake[1]);
        lan.wake[0] = lan.wake[1] = -1;
        return ret;
    }
    PR_DEBUG("cmmod register finish %d", lan.mid_lan_dp_report);
    lan.inited = TRUE;
    return OPRT_OK;
}

OPERATE_RET lan_pro_cntl_exit(VOID_T)
{
    if (!lan.inited) {
        PR_NOTICE("lan_pro_cntl is null");
        return OPRT_OK;
    }
    lan_dscvy_stop();
    cmmod_unreg_msgcb(lan.mid_lan_dp_report);
    lan.mid_lan_dp_report = GW_MSG_ID_INVALID;
    lan.stop = true;
    const char b = 1;
    (void)!write(lan.wake[1], &b, 1);
    while (!lan.done) {
        usleep(1000);
    }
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
    if (data == nullptr || len != sizeof(void*)) {
        return OPRT_INVALID_PARM;
    }
    if (lan_pro_cntl_get_keyed_connect_cnt() == 0 || lan.mid_lan_dp_report == GW_MSG_ID_INVALID) {
        PR_DEBUG("lan socket num is 0. skip send");
        return OPRT_LAN_NO_CLIENT;
    }
    PR_DEBUG("Post Msg To Send Data BY Lan");
    // The block pointer itself is posted, by value.
    return cmmod_post_msg_malloc(lan.mid_lan_dp_report, &data, sizeof(void*));
}

OPERATE_RET lan_data_report_cb(UINT_T fr_type, UINT_T ret_code, const BYTE_T* data, UINT_T len)
{
    (void)ret_code;
    const OPERATE_RET ret = send_all(fr_type, data, len, FALSE);
    if (ret == OPRT_LAN_NO_CLIENT) {
        PR_DEBUG("lan no client");
    }
    return ret;
}

INT_T lan_pro_cntl_get_valid_connect_cnt(VOID_T)
{
    std::lock_guard<std::mutex> lock(lan.mutex);
    INT_T n = 0;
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

VOID_T lan_pro_set_udp_stop(BOOL_T stop)
{
    lan.stop_udp_flag = stop != FALSE;
}

OPERATE_RET lan_ipc_frm_register_cb(LAN_IPC_FRM_RECV_CB cb)
{
    LAN_IPC_FRM_RECV_CB none = nullptr;
    if (!lan.ipc_cb.compare_exchange_strong(none, cb)) {
        PR_NOTICE("IPC frm cb is inited before");
    }
    return OPRT_OK;
}

OPERATE_RET lan_ipc_frm_unregister_cb(VOID_T)
{
    if (lan.ipc_cb.exchange(nullptr) == nullptr) {
        PR_NOTICE("lan_ipc_frm_cb is uninit before");
    }
    return OPRT_OK;
}

OPERATE_RET lan_ipc_tcp_send(const BYTE_T* data, UINT_T len)
{
    const OPERATE_RET ret = send_all(FRM_LAN_EXT_STREAM, data, len, TRUE);
    PR_DEBUG("LAN p2p CMD SEND over");
    return ret == OPRT_LAN_NO_CLIENT ? OPRT_OK : ret;
}
