// The STUN session: the transaction engine under every STUN user. It builds
// outgoing requests, indications and responses, adds SOFTWARE, credentials,
// MESSAGE-INTEGRITY and FINGERPRINT, retransmits requests, keeps responses
// 3 s for retransmitted requests, authenticates what comes in, and answers a
// long-term 401/438 challenge once. It does no I/O: the owner sends through
// on_send_msg and feeds received packets to ravu_p2p_stun_session_on_rx_pkt.
// Everything runs on the thread of cfg.loop.
#pragma once

#include "p2p/stun/stun_msg.h"

#include <cstddef>
#include <cstdint>
#include <uv.h>

struct ravu_p2p_stun_session;

// A request built by the caller: type, tsx_id (zero asks for a new one, written
// back) and attributes of msg are used. The caller keeps it alive until the
// request completes or is cancelled, and releases msg's attributes itself.
struct ravu_p2p_stun_req {
    ravu_p2p_stun_msg msg;
    ravu_p2p_sockaddr dst;
    void* user_data;
};

struct ravu_p2p_stun_session_cfg {
    uv_loop_t* loop;
    int (*on_send_msg)(ravu_p2p_stun_session* session, void* token, const uv_buf_t* packet,
                       const ravu_p2p_sockaddr* destination);
    int (*on_rx_request)(ravu_p2p_stun_session* session, void* token, const ravu_p2p_stun_msg* request,
                         const ravu_p2p_sockaddr* source);
    // The end of a request; the session may be destroyed from inside.
    void (*on_request_complete)(ravu_p2p_stun_session* session, void* token, ravu_p2p_stun_req* request,
                                int status, const ravu_p2p_stun_msg* response,
                                const ravu_p2p_sockaddr* source);
    void (*on_rx_indication)(ravu_p2p_stun_session* session, void* token, const ravu_p2p_stun_msg* indication,
                             const ravu_p2p_sockaddr* source);
    uint16_t rto;             // initial RTO in ms; below 20 counts as 20
    uint32_t use_fingerprint; // every outgoing message ends with FINGERPRINT
    uint32_t magic;
    char software[65]; // empty: no SOFTWARE attribute
};

// The longest REALM or NONCE taken; a longer one is refused, never cut.
constexpr size_t RAVU_P2P_STUN_MAX_REALM_NONCE = 763;

enum : int {
    RAVU_P2P_STUN_CRED_SHORT_TERM = 1,
    RAVU_P2P_STUN_CRED_LONG_TERM = 2,
};

struct ravu_p2p_stun_cred {
    int type;
    char username[64];
    uint8_t key[64]; // the password (short-term) or MD5(user:realm:password)
    // Whole texts: RFC 5389 allows 127 characters, up to 763 bytes.
    char realm[RAVU_P2P_STUN_MAX_REALM_NONCE + 1];
    char nonce[RAVU_P2P_STUN_MAX_REALM_NONCE + 1];
    uint32_t key_len;
};

struct ravu_p2p_stun_cred_cb {
    void* user_data;
    // (incoming, is_response): (0,0) outgoing request, (0,1) outgoing response,
    // (1,0) incoming request with its USERNAME, (1,1) incoming response.
    // cred is zeroed by the session first.
    int (*get_cred)(void* user_data, int incoming, int is_response, const char* username,
                    ravu_p2p_stun_cred* cred);
    // Non-zero refuses the challenge: the request completes with its 401/438.
    int (*set_cred)(void* user_data, const char* realm, size_t realm_len, const char* nonce,
                    size_t nonce_len);
};

int ravu_p2p_stun_session_cfg_default(ravu_p2p_stun_session_cfg* cfg);
int ravu_p2p_stun_session_create(const ravu_p2p_stun_session_cfg* cfg, ravu_p2p_stun_session** session);
int ravu_p2p_stun_session_set_credential(ravu_p2p_stun_session* session,
                                         const ravu_p2p_stun_cred_cb* cred_cb);
int ravu_p2p_stun_session_set_user_data(ravu_p2p_stun_session* session, void* data);
void* ravu_p2p_stun_session_get_user_data(const ravu_p2p_stun_session* session);

int ravu_p2p_stun_session_send_request(ravu_p2p_stun_session* session, void* token,
                                       ravu_p2p_stun_req* request);
int ravu_p2p_stun_session_send_indication(ravu_p2p_stun_session* session, void* token,
                                          ravu_p2p_stun_req* indication);
int ravu_p2p_stun_session_send_respond(ravu_p2p_stun_session* session, void* token,
                                       const ravu_p2p_stun_msg* request, const ravu_p2p_stun_msg* extra,
                                       uint32_t err_code, const uv_buf_t* reason,
                                       const ravu_p2p_sockaddr* destination);
int ravu_p2p_stun_session_on_rx_pkt(ravu_p2p_stun_session* session, void* token, const uv_buf_t* packet,
                                    size_t* parsed_len, const ravu_p2p_sockaddr* source);
int ravu_p2p_stun_session_cancel_req(ravu_p2p_stun_session* session, const ravu_p2p_stun_msg* msg);
// Drops pending requests (without completion) and cached responses.
void ravu_p2p_stun_session_destroy(ravu_p2p_stun_session* session);
