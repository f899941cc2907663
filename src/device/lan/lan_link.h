// The LAN link as one context block, in the manner of a protocol library:
// the link's state (its client table with each session, who holds the key,
// the replay guard, the accept gate) together with the socket I/O, the clock
// and the policy the owner passes in at lan_ctx_init. The server thread
// (lan_server) owns the real sockets and calls into the context; the dispatch
// (lan_dispatch) handles frames; the key-holder rules (lan_keyholder) say
// which client may do and hear what. Nothing here reads a global: a table
// test runs every rule with sockets and a clock of its own.
#pragma once

#include "base/queue/msg_queue.h"
#include "base/sys/thread_mgr.h"
#include "device/guard/cmd_guard.h"
#include "device/lan/lan_frame.h"
#include "device/lan/lan_pro_cntl.h"
#include "device/lan/lan_session.h"

#include <cJSON.h>

#include <atomic>
#include <mutex>
#include <sys/types.h>

// The socket I/O of the link's clients. send returns the bytes sent or -1;
// recv the bytes read, 0 at the peer's end, -1 with errno set.
struct LAN_IO_S {
    ssize_t (*send)(VOID_T* user, INT_T fd, const BYTE_T* data, UINT_T len);
    ssize_t (*recv)(VOID_T* user, INT_T fd, BYTE_T* buf, UINT_T len);
    VOID_T (*close)(VOID_T* user, INT_T fd);
    VOID_T* user;
};

// The link's clock: a monotonic count (the slot limits, the accept gate), the
// device's wall clock in milliseconds (stamps and the idle close) and
// whether it is synced.
struct LAN_CLOCK_S {
    long long (*mono_ms)(VOID_T* user);
    long long (*wall_ms)(VOID_T* user);
    BOOL_T (*synced)(VOID_T* user);
    VOID_T* user;
};

// What the link speaks and allows.
struct LAN_POLICY_S {
    CHAR_T version[4];          // "4.0", "3.1" or "3.3": the codec's version text
    BOOL_T sessions;            // "4.0": authority is the session
    BOOL_T signs;               // commands and queries in the codec's signed format
    long long idle_close_ms;    // a client silent this long is closed
    INT_T accepts_per_s;        // connections accepted a second at most
    const CHAR_T* floor_record; // where the replay guard keeps its floor; NULL: nowhere
};

struct LAN_CLIENT_S {
    INT_T fd;
    UINT_T addr;       // the peer's IPv4 address, host order
    long long wall_ms; // the last valid frame, on the device's clock (the idle close)
    BYTE_T fault;
    // A key holder: under "4.0" its session is open; under the legacy
    // versions a signed frame of its own passed the replay guard once the
    // clock was synced. Only such a client hears what the device says
    // unasked, and no client without the key can push it out of its slot.
    BOOL_T keyed;
    BOOL_T framed;        // has sent one whole valid frame
    long long since_ms;   // connected (monotonic)
    long long partial_ms; // the first byte of the frame still incomplete, 0 none
    long long last_ms;    // the last whole frame (monotonic): the oldest idle session gives way
    LAN_SESSION_S sess;   // "4.0" only
    LAN_RX_BUF_S rx;
};

// Limits of connections a second; the server's thread only.
struct LAN_ACCEPT_GATE_S {
    int per_s = LAN_ACCEPTS_PER_S; // the policy's
    long long window_ms = 0;
    int accepts = 0;
    unsigned held_back = 0; // seconds in which the limit was reached
};

// Bounds the lines a flood of connections can write; the server's thread only.
struct LAN_CHURN_LOG_S {
    long long window_ms = 0;
    int lines = 0;
    unsigned suppressed = 0;
};

struct LAN_PRO_CNTL_S {
    LAN_IO_S io{};
    LAN_CLOCK_S clock{};
    LAN_POLICY_S policy{};
    BOOL_T inited = FALSE;
    INT_T serv_fd = -1;
    INT_T wake[2] = {-1, -1}; // lan_pro_cntl_exit wakes the poll
    INT_T c_fd_cnt = 0;
    LAN_CLIENT_S clients[LAN_SLOT_MAX];
    std::mutex mutex; // the client table
    THRD_HANDLE thread = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{true};
    MSG_ID mid_lan_dp_report = 0xFFFF;
    std::atomic<LAN_IPC_FRM_RECV_CB> ipc_cb{nullptr};
    CMD_GUARD_S replay; // commands and signed queries taken, documents sent
    LAN_ACCEPT_GATE_S gate;
    LAN_CHURN_LOG_S churn;
    LAN_SERVER_STATS_S stats;       // under the mutex
    BYTE_T opened[LAN_FRAME_LIMIT]; // a sealed frame's data; the receiving thread only
};

// Starts ctx afresh with its I/O, clock and policy: no client, an empty
// gate and counts, and the replay guard's floor read from the policy's record.
VOID_T lan_ctx_init(LAN_PRO_CNTL_S* ctx, const LAN_IO_S* io, const LAN_CLOCK_S* clock,
                    const LAN_POLICY_S* policy);
// The device's own: the kernel's sockets, its clocks, and the policy of the
// version text ver (anything but "3.1" and "3.3" gives "4.0").
LAN_IO_S lan_socket_io();
LAN_CLOCK_S lan_device_clock();
LAN_POLICY_S lan_policy_of(const CHAR_T* ver);

inline long long lan_mono_ms(const LAN_PRO_CNTL_S* ctx)
{
    return ctx->clock.mono_ms(ctx->clock.user);
}
inline long long lan_wall_ms(const LAN_PRO_CNTL_S* ctx)
{
    return ctx->clock.wall_ms(ctx->clock.user);
}
inline TIME_T lan_wall_s(const LAN_PRO_CNTL_S* ctx)
{
    return static_cast<TIME_T>(lan_wall_ms(ctx) / 1000);
}
inline BOOL_T lan_synced(const LAN_PRO_CNTL_S* ctx)
{
    return ctx->clock.synced(ctx->clock.user);
}

// The client of fd, or NULL; the mutex held.
LAN_CLIENT_S* lan_find_client_locked(LAN_PRO_CNTL_S* ctx, INT_T fd);

// A connection the server accepted from addr: it takes a slot by the
// key-holder rules (closing the client that gives way), or is closed. TRUE
// when it holds a slot.
BOOL_T lan_ctx_admit(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T addr);
// Bytes received from fd: every whole frame is dispatched (through the
// session under "4.0"). Returns the frames found.
UINT_T lan_ctx_received(LAN_PRO_CNTL_S* ctx, INT_T fd, const BYTE_T* data, UINT_T len);
// Closes faulty clients, the idle and those past the slot limits; returns the
// milliseconds until the next such limit, at most limit_ms.
long long lan_ctx_sweep(LAN_PRO_CNTL_S* ctx, long long limit_ms);
// Closes every client.
VOID_T lan_ctx_close_all(LAN_PRO_CNTL_S* ctx);

// One received frame handled as the server does (answers go to fd only when
// it is a connected client).
VOID_T lan_pro_dispatch(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f);

// One device frame to one client (encrypting non-empty data with the stage
// key when asked), looked up and sent under the mutex.
OPERATE_RET lan_send_to(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T fr_num, UINT_T fr_type, UINT_T ret_code,
                        const BYTE_T* data, UINT_T len, BOOL_T encrypt);
VOID_T lan_answer_error(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T fr_num, UINT_T fr_type, const CHAR_T* text);
VOID_T lan_answer_ok(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T fr_num, UINT_T fr_type);
// The same frame to every client that hears what the device says unasked.
OPERATE_RET lan_send_unasked(LAN_PRO_CNTL_S* ctx, UINT_T fr_type, const BYTE_T* data, UINT_T len,
                             BOOL_T encrypt);

// Starts the device's one link on the kernel's sockets with the
// clock and policy given: what lan_pro_cntl_init does with the device's own.
OPERATE_RET lan_pro_cntl_start(const LAN_CLOCK_S* clock, const LAN_POLICY_S* policy);

// "lpc_task": the server and its slots; arg is the context.
VOID_T lan_server_task(void* arg);
