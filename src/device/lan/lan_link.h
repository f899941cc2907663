// What the parts of the LAN link share: the client table in the service's
// one control block, and the senders. The server thread (lan_server) owns
// the sockets, the dispatch (lan_dispatch) handles frames, the key-holder
// policy (lan_keyholder) says which client may do and hear what.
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

struct LAN_CLIENT_S {
    INT_T fd;
    UINT_T addr;   // the peer's IPv4 address, host order
    TIME_T c_time; // the last valid frame, on the device's clock (the 30 s rule)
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

// Limits of connections a second; "lpc_task" only.
struct LAN_ACCEPT_GATE_S {
    long long window_ms = 0;
    int accepts = 0;
    unsigned held_back = 0; // seconds in which the limit was reached
};

// Bounds the lines a flood of connections can write; "lpc_task" only.
struct LAN_CHURN_LOG_S {
    long long window_ms = 0;
    int lines = 0;
    unsigned suppressed = 0;
};

struct LAN_PRO_CNTL_S {
    BOOL_T inited = FALSE;
    BOOL_T sessions = FALSE; // the link speaks "4.0": authority is the session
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
    BYTE_T opened[LAN_FRAME_LIMIT]; // a sealed frame's data; "lpc_task" only
};

// The one control block of the service.
LAN_PRO_CNTL_S& lan_link();

long long lan_mono_ms();

// The client of fd, or NULL; the mutex held.
LAN_CLIENT_S* lan_find_client_locked(INT_T fd);

// One device frame to one client (encrypting non-empty data with the stage
// key when asked), looked up and sent under the mutex.
OPERATE_RET lan_send_to(INT_T fd, UINT_T fr_num, UINT_T fr_type, UINT_T ret_code, const BYTE_T* data,
                        UINT_T len, BOOL_T encrypt);
VOID_T lan_answer_error(INT_T fd, UINT_T fr_num, UINT_T fr_type, const CHAR_T* text);
VOID_T lan_answer_ok(INT_T fd, UINT_T fr_num, UINT_T fr_type);
// The same frame to every client that hears what the device says unasked.
OPERATE_RET lan_send_unasked(UINT_T fr_type, const BYTE_T* data, UINT_T len, BOOL_T encrypt);

// "lpc_task": the server and its slots.
VOID_T lan_server_task(void*);
