// KCP: ARQ over datagrams (24-byte little-endian segment header, PUSH/ACK/WASK/
// WINS). This variant keeps its segments in mbufs of the caller's queues, one
// datagram per buffered segment, acknowledges with a 100 ms delay plus a "pure
// ACK" for repeats, resends early what a later ACK skipped, and never backs off
// its RTO. Writers and readers on other threads meet the event-loop thread only
// at the send and receive mutexes and at the atomic counters.
#pragma once

#include "base/util/ravu_list.h"
#include "p2p/pool/mbuf.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct IKCPCB;
typedef IKCPCB ikcpcb;
struct kcp_pacing;

enum : uint32_t {
    IKCP_OVERHEAD = 24,
    IKCP_CMD_PUSH = 81,
    IKCP_CMD_ACK = 82,
    IKCP_CMD_WASK = 83,
    IKCP_CMD_WINS = 84,
    IKCP_ASK_SEND = 1,
    IKCP_ASK_TELL = 2,
    IKCP_MTU_DEF = 1400,
    IKCP_WND_DEF = 200,
    IKCP_RTO_DEF = 200,
    IKCP_RTO_MIN = 100,
    IKCP_RTO_NDL = 30,
    IKCP_RTO_MAX = 60000,
    IKCP_INTERVAL_DEF = 100,
    IKCP_THRESH_MIN = 2,
    IKCP_DEADLINK = 20,
    IKCP_ACK_DELAY = 100,
    IKCP_PROBE_INIT = 500,
    IKCP_PROBE_LIMIT = 2000,
    IKCP_FRG_MAX = 199,
    IKCP_FLUSH_DATAGRAMS_MAX = 31,
    IKCP_MBUF_HEADROOM = 92, // what a caller of ikcp_send_mbuf reserves in front of the payload
    IKCP_TRACE_CONV = 0xFFFFFFFFu,
};

enum : uint32_t { IKCP_SEG_F_MBUF = 1u };

// Segment record. A buffer-backed record sits in the mbuf's head room, then
// 24 bytes for the wire header, then the payload, so header and payload leave
// as one datagram without a copy. To fit the 92 bytes of head room callers
// reserve on 64-bit builds too, the record keeps no conv and una of its own:
// both are the block's and are written when the header is.
struct IKCPSEG {
    LIST_HEAD node;
    uint32_t sn;
    uint32_t ts;
    uint32_t len;
    uint32_t resendts;
    uint32_t rto;
    uint32_t fastack;
    uint32_t xmit;
    uint8_t cmd;
    uint8_t frg;
    uint16_t wnd;
    uint32_t flags;  // IKCP_SEG_F_MBUF: the record lives inside mbuf
    uint32_t offset; // bytes already read by a partial receive
    ravu_mbuf* mbuf;
};
static_assert(sizeof(IKCPSEG) + IKCP_OVERHEAD <= IKCP_MBUF_HEADROOM, "segment record must fit the head room");

typedef int (*ikcp_output_fn)(const char* buf, int len, ikcpcb* kcp, void* user);
// Stores a received payload (length bytes at payload) into dst; returns the
// stored length, or -1 to have the payload kept as it came.
typedef int (*ikcp_process_fn)(void* user, int length, const char* payload, char* dst);

struct IKCPACK {
    uint32_t sn;
    uint32_t ts;
};

struct IKCPCB {
    uint32_t conv = 0;
    uint32_t mtu = IKCP_MTU_DEF;
    uint32_t mss = IKCP_MTU_DEF - IKCP_OVERHEAD;
    int32_t state = 0;
    uint32_t snd_una = 0;
    uint32_t snd_nxt = 0;
    uint32_t rcv_nxt = 0;
    uint32_t ts_recent = 0;
    uint32_t ts_lastack = 0;
    uint32_t ssthresh = IKCP_THRESH_MIN;
    int32_t rx_rttval = 0;
    int32_t rx_srtt = 0;
    int32_t rx_rto = IKCP_RTO_DEF;
    int32_t rx_minrto = IKCP_RTO_MIN;
    uint32_t recover = 0; // snd_nxt at the last fast-retransmit window reduction
    uint32_t snd_wnd = IKCP_WND_DEF;
    uint32_t rcv_wnd = IKCP_WND_DEF;
    uint32_t rmt_wnd = IKCP_WND_DEF;
    uint32_t cwnd = IKCP_WND_DEF;
    std::atomic<uint32_t> probe{0}; // readers set ask-tell from their threads
    uint32_t current = 0;
    uint32_t interval = IKCP_INTERVAL_DEF;
    uint32_t ts_flush = IKCP_INTERVAL_DEF;
    uint32_t xmit = 0; // timeout retransmissions
    uint32_t nrcv_buf = 0;
    std::atomic<uint32_t> nsnd_buf{0};
    std::atomic<uint32_t> nrcv_que{0};
    std::atomic<uint32_t> nsnd_que{0};
    std::atomic<int32_t> wait_snd_bytes{0};
    std::atomic<int32_t> wait_rcv_bytes{0};
    uint32_t nodelay = 0;
    uint32_t updated = 0;
    uint32_t ts_probe = 0;
    uint32_t probe_wait = 0;
    uint32_t dead_link = IKCP_DEADLINK;
    uint32_t incr = 0;
    uint32_t pure_ack_time = 0;
    uint32_t pure_ack_pending = 0;
    uint32_t pure_ack_ts = 0;
    std::mutex snd_mutex;
    LIST_HEAD snd_queue{};
    std::mutex rcv_mutex;
    LIST_HEAD rcv_queue{};
    LIST_HEAD snd_buf{};
    LIST_HEAD rcv_buf{};
    IKCPACK* acklist = nullptr;
    uint32_t ackcount = 0;
    uint32_t ack_oldest = 0; // when the oldest pending ACK was queued
    uint32_t ackblock = 0;
    void* user = nullptr;
    ravu_mbuf_queue* snd_mbufq = nullptr;
    ravu_mbuf_queue* rcv_mbufq = nullptr;
    char* buffer = nullptr;
    int32_t fastresend = 0;
    int32_t nocwnd = 0;
    int32_t stream = 0;
    kcp_pacing* pacing = nullptr;
    ikcp_output_fn output = nullptr;
    ikcp_process_fn process = nullptr;
    // Statistics beyond the published block, for tests and measurements.
    uint32_t fast_xmit = 0;  // fast retransmissions
    uint32_t early_xmit = 0; // early resends triggered by a later ACK
};

ikcpcb* ikcp_create(uint32_t conv, void* user, ravu_mbuf_queue* snd_queue, ravu_mbuf_queue* rcv_queue);
void ikcp_release(ikcpcb* kcp);

void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output);
void ikcp_setprocesspkt(ikcpcb* kcp, ikcp_process_fn process);

// Queues one mbuf (payload of length bytes at its data, at most mss) as one
// segment; the block owns the mbuf from here on, also when it refuses (-1).
int ikcp_send_mbuf(ikcpcb* kcp, ravu_mbuf* mbuf, int length);
// Copy send: splits into mss pieces. -1 negative length, -2 too many pieces.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len);

int ikcp_input(ikcpcb* kcp, const char* data, long size, uint32_t current);
void ikcp_update(ikcpcb* kcp, uint32_t current);
// When an update would next have something to send (a delayed or pure ACK, a
// window probe, a segment to send or resend, queued data the window takes), on
// the update interval's grid; 0 and *due untouched when nothing is pending, so
// only input or a write can make work. Loop thread.
int ikcp_next_due(const ikcpcb* kcp, uint32_t current, uint32_t* due);
void ikcp_flush(ikcpcb* kcp);

// Byte-stream read of the receive queue; 0 when empty.
int ikcp_recv_mbufwithdata(ikcpcb* kcp, char* buffer, int length);
// Message receive: -1 empty, -2 incomplete, -3 buffer too small; negative len peeks.
int ikcp_recv(ikcpcb* kcp, char* buffer, int len);

int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_interval(ikcpcb* kcp, int interval);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);

int ikcp_waitsnd(const ikcpcb* kcp);
int ikcp_waitrcv(const ikcpcb* kcp);
int ikcp_waitsnd_bytes(const ikcpcb* kcp);
int ikcp_waitrcv_bytes(const ikcpcb* kcp);

// Peeks at a raw datagram (at least 16 bytes).
uint32_t ikcp_getconv(const void* ptr);
uint32_t ikcp_getcmd(const void* ptr);
uint32_t ikcp_getsn(const void* ptr);
int32_t ikcp_sndiff(uint32_t later, uint32_t earlier);

// Folder of the trace files (a device path; default "/mnt/sdcard").
void ikcp_set_trace_dir(const char* dir);
