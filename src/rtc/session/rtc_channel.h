// The data channels of a P2P session: one KCP block per channel (conversation
// = channel number, the control channel 0x010000F3 last), its send and receive
// mbuf queues, the AES-128-CBC message crypto (random IV per message) and the
// HMAC-SHA1 tag of every datagram. Writers and readers run on application
// threads; input, output, decryption and the KCP clock on the loop thread.
#pragma once

#include "p2p/kcp/ikcp.h"
#include "p2p/pool/mbuf.h"

#include <mbedtls/aes.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum : uint32_t {
    RTC_CHANNEL_CONTROL_CONV = 0x010000F3u,
    RTC_CHANNEL_CONTROL_QUEUE = 102400,
    RTC_CHANNEL_CHUNK = 1300,
    RTC_CHANNEL_TAG = 20,
    RTC_CHANNEL_KEY = 16,
};

struct rtc_p2p_session;

typedef struct rtc_channel {
    rtc_p2p_session* owner;
    uint32_t index;
    uint32_t conv;
    ravu_mbuf_queue* sndq;
    ravu_mbuf_queue* rcvq;
    ikcpcb* kcp;
    std::mutex writer;         // one writer per channel: chunks of two calls never interleave
    mbedtls_aes_context enc;   // used under writer
    mbedtls_aes_context dec;   // loop thread
    bool crypto_ready = false; // set once by the loop thread before the session is handed out
    bool tcp_sent;             // loop thread
    uint32_t tcp_last_sn;
    std::atomic<uint64_t> write_bytes{0};
    std::atomic<uint64_t> read_bytes{0};
    std::atomic<uint64_t> socket_send_bytes{0};
    std::atomic<uint64_t> socket_recv_bytes{0};
    std::atomic<uint64_t> first_write_ms{0};
    std::atomic<uint64_t> first_send_ms{0};
    std::atomic<uint64_t> first_read_try_ms{0};
    std::atomic<uint64_t> first_read_ms{0};
    std::atomic<uint64_t> first_data_ms{0};
    // A writer queued messages the loop has not flushed yet: the loop flushes
    // KCP at its next pass instead of waiting for the update interval.
    std::atomic<bool> flush_wanted{false};
    // Readers wait here for received data or the close, not on a poll; the
    // loop thread notifies only while one waits.
    std::mutex read_lock;
    std::condition_variable readable;
    std::atomic<int> readers_waiting{0};
} rtc_channel;

// Makes the channel's queues and KCP block. 0 or -1 (nothing left to free but
// what rtc_channel_destroy frees).
int rtc_channel_create(rtc_channel* ch, rtc_p2p_session* owner, uint32_t index, uint32_t conv,
                       uint32_t snd_bytes, uint32_t rcv_bytes, ravu_mem_pool* pool);
// Keys both AES contexts. 0 or -1.
int rtc_channel_set_key(rtc_channel* ch, const uint8_t key[RTC_CHANNEL_KEY]);
// Wakes the readers waiting for data (loop thread, after input and at close).
void rtc_channel_wake_readers(rtc_channel* ch);
void rtc_channel_close(rtc_channel* ch);
void rtc_channel_destroy(rtc_channel* ch);

// Application threads. Results as the public data calls.
int rtc_channel_write(rtc_channel* ch, int32_t handle, const uint8_t* buf, int len, int timeout_ms);
int rtc_channel_read(rtc_channel* ch, uint8_t* buf, int* len, int timeout_ms);
// How many messages of len bytes the send queue takes whole now (no write
// waits for them); -3 bad length, -13 closed.
int rtc_channel_room(rtc_channel* ch, int len);

// The decryption of one received segment (KCP's per-segment hook): the plain
// length, -1 to keep the segment as it came.
int rtc_channel_decrypt(mbedtls_aes_context* dec, int length, const uint8_t* payload, uint8_t* dst);
