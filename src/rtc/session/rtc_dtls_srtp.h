// DTLS-SRTP keying of a browser session: a DTLS 1.2 handshake with the
// use_srtp extension over datagrams it is handed, the peer checked against
// the fingerprint its SDP announced, and the exported keys split by role into
// one inbound and one outbound SRTP context.
//
// The unit knows nothing of ICE or of the engine's queues: datagram send,
// receive and the clock come in through ravu_dtls_io_t, so the engine plugs
// in its ICE agent and DTLS queue and a test plugs in a loopback socket.
#pragma once

#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>

struct ravu_dtls_srtp;
typedef struct ravu_dtls_srtp ravu_dtls_srtp_t;

typedef struct {
    // Sends one datagram; the bytes sent or a negative value.
    int (*send)(void* user, const uint8_t* buf, size_t len);
    // Takes one waiting datagram into buf: its length, 0 when none waits, a
    // negative value once the source is closed.
    int (*recv)(void* user, uint8_t* buf, size_t cap);
    // Monotonic milliseconds.
    uint64_t (*now_ms)(void* user);
    void* user;
} ravu_dtls_io_t;

typedef struct {
    // true when the local SDP says "passive": the engine is the DTLS server.
    bool server;
    // Own certificate and key as PEM; each size counts the terminating zero.
    const char* cert_pem;
    uint32_t cert_size;
    const char* key_pem;
    uint32_t key_size;
    // The remote SDP's "a=fingerprint" value: "<digest> XX:XX:...".
    const char* remote_fingerprint;
    // Random source for the handshake (the engine's CTR-DRBG).
    int (*f_rng)(void*, unsigned char*, size_t);
    void* p_rng;
    // SSRCs of the outbound policies, in order (audio, video, RTX); 1 to 3.
    uint32_t out_ssrcs[3];
    int out_ssrc_count;
} ravu_dtls_srtp_cfg_t;

enum {
    RAVU_DTLS_SRTP_PENDING = 0,
    RAVU_DTLS_SRTP_DONE = 1,
    RAVU_DTLS_SRTP_FAILED = -1,
};

// Close reasons a failed handshake gives.
enum {
    RAVU_DTLS_REASON_HANDSHAKE = 2,
    RAVU_DTLS_REASON_FINGERPRINT = 9,
};

// Handshake limit counted from the first step.
constexpr uint64_t kRavuDtlsHandshakeLimitMs = 15000;
// The longest wait before a flight without an answer is sent again: a lost
// flight or a peer that starts listening late is answered within it all
// through the limit.
constexpr uint32_t kRavuDtlsResendMaxMs = 2000;

// Sets up the DTLS context (no datagram is sent yet). 0, or -1 with the
// reason logged.
int ravu_dtls_srtp_create(const ravu_dtls_srtp_cfg_t* cfg, const ravu_dtls_io_t* io, ravu_dtls_srtp_t** out);
void ravu_dtls_srtp_destroy(ravu_dtls_srtp_t* k);

// One handshake step: PENDING, DONE once the SRTP contexts exist, or FAILED
// with *reason set (2 handshake or time limit, 9 fingerprint).
int ravu_dtls_srtp_step(ravu_dtls_srtp_t* k, int* reason);

// The clock time (ms) at which the handshake next has work without a datagram
// coming in: a flight's resend or the handshake limit. UINT64_MAX once done;
// `now` itself before the first step.
uint64_t ravu_dtls_srtp_next_due_ms(const ravu_dtls_srtp_t* k, uint64_t now);

// True once the peer's certificate matched the SDP fingerprint.
bool ravu_dtls_srtp_peer_verified(const ravu_dtls_srtp_t* k);

// The SRTP contexts, null until the step returned DONE.
srtp_t ravu_dtls_srtp_inbound(ravu_dtls_srtp_t* k);
srtp_t ravu_dtls_srtp_outbound(ravu_dtls_srtp_t* k);

// Compares a certificate fingerprint text with the SDP's ("<digest> hex"):
// same length and equal ignoring case. A prefix never matches.
bool ravu_dtls_fingerprint_equal(const char* computed, const char* sdp);
