// The LAN control link: "lpc_task" serves up to three phone apps that hold
// the key on TCP 6668 (and a few connections that have not shown it yet),
// answers their frames, and pushes every data-point report to the key holders.
#pragma once

#include "device/lan/lan_dp_report.h"
#include "device/lan/lan_frame.h"

#define LAN_TCP_PORT 6668
#define LAN_CLIENT_MAX 3 // key holders
// Connections that have not shown the key yet, beside the key holders: a
// flood of connections from many addresses turns them over, those without
// a whole frame first, oldest first, and a phone's connection lives long
// enough among them for its first frame to be read, even one the kernel
// held back while the backlog was full and the phone sends again after its
// first retransmission time (at 1,000 connects a second, about 250 ms; a
// 4 KiB buffer and a descriptor each is the price).
#define LAN_PENDING_MAX 253
// Of those, one source address holds at most this many: a flood from one
// machine turns over its own connections and never a phone's.
#define LAN_PENDING_PER_ADDR 16
#define LAN_SLOT_MAX (LAN_CLIENT_MAX + LAN_PENDING_MAX)
// Connections accepted a second at most; the rest wait in the backlog.
#define LAN_ACCEPTS_PER_S 4000
#define LAN_LISTEN_BACKLOG 256
#define LAN_IDLE_CLOSE_MS 30000
#define LAN_CLOCK_JUMP_S 2592000 // 30 days: a larger gap is a clock change

#define OPRT_LAN_SOCK_FAULT (-925)
#define OPRT_LAN_SEND_FAIL (-909)

// Frame types of the link.
enum : UINT_T {
    FRM_TP_CMD = 7,
    FRM_TP_STAT_REPORT = 8,
    FRM_TP_HB = 9,
    FRM_QUERY_STAT = 10,
    FRM_TP_BIND_TOKEN = 12,
    FRM_TP_PERMIT_JOIN = 14,
    FRM_TP_WIFI_CHANGE = 15,
    FRM_QUERY_STAT_NEW = 16,
    FRM_TP_NEW_CMD = 13,
    FRM_TP_QUERY_DP = 18,
    FRM_LAN_EXT_STREAM = 32,
};

typedef OPERATE_RET (*LAN_IPC_FRM_RECV_CB)(INT_T socket, const CHAR_T* dev_id, const CHAR_T* data,
                                           UINT_T len);

// wechat TRUE asks for a mode this firmware does not build: the normal mode
// starts instead, so the link is never missing.
OPERATE_RET lan_pro_cntl_init(BOOL_T wechat);
OPERATE_RET lan_pro_cntl_exit(VOID_T);
INT_T lan_pro_cntl_get_valid_connect_cnt(VOID_T);
// Healthy key holders: those reports go to, and those that fill the link
// (a stranger's slot goes to the next client).
INT_T lan_pro_cntl_get_keyed_connect_cnt(VOID_T);
// What the server has done since it started: for the flood's measure.
typedef struct {
    UINT_T accepted;  // connections accepted
    UINT_T refused;   // closed at once: three key holders connected
    UINT_T gave_way;  // clients without the key closed for a newer one
    UINT_T held_back; // seconds in which the accept limit was reached
    UINT_T keyed;     // clients that became key holders
} LAN_SERVER_STATS_S;
VOID_T lan_pro_cntl_get_stats(LAN_SERVER_STATS_S* out);

OPERATE_RET lan_ipc_frm_register_cb(LAN_IPC_FRM_RECV_CB cb);
OPERATE_RET lan_ipc_frm_unregister_cb(VOID_T);
OPERATE_RET lan_ipc_tcp_send(const BYTE_T* data, UINT_T len);

// Who may send a frame type: anyone the link took the frame from, or
// (configuration, signalling) after activation a key holder alone.
typedef enum { LAN_GATE_ANY, LAN_GATE_CONFIGURE, LAN_GATE_SIGNAL } LAN_GATE_E;
typedef enum {
    LAN_GATE_PASS,
    LAN_GATE_ANSWER_REFUSED, // answered "data format error"
    LAN_GATE_SILENT_REFUSED, // no answer
} LAN_GATE_VERDICT_E;
LAN_GATE_VERDICT_E lan_gate_judge(LAN_GATE_E gate, BOOL_T keyed, BOOL_T activated);
