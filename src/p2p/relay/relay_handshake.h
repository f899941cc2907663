// The relay handshake: this end sends a request and an ack, the server answers
// with a response and a complete; every body is JSON encrypted with
// AES-128-CBC inside a signed handshake frame. The keys come from the relay
// token's credential at run time and are never logged. Also wraps KCP
// datagrams in data frames for the TCP relay.
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstdint>
#include <string>

enum : uint16_t {
    RELAY_STEP_REQUEST = 0,
    RELAY_STEP_RESPONSE = 1,
    RELAY_STEP_ACK = 2,
    RELAY_STEP_COMPLETE = 3,
};

// Results of relay_session_handshake_handle_msg.
enum : int {
    RELAY_HS_RESPONSE_OK = 2,
    RELAY_HS_COMPLETE_OK = 3,
    RELAY_HS_COMPLETE_BAD = -3,
    RELAY_HS_DUPLICATE = -4,
    RELAY_HS_REFUSED = -1,
    RELAY_HS_SIG_MISMATCH = 0,
};

constexpr uint32_t RELAY_HS_BUFFER_SIZE = 1024;   // one handshake frame
constexpr uint32_t RELAY_DATA_BUFFER_SIZE = 2048; // one data frame
constexpr uint32_t RELAY_MAX_PAYLOAD = RELAY_DATA_BUFFER_SIZE - 8;

struct relay_handshake_ctx {
    char session_id[64];
    char username[64];
    uint32_t client_type; // 0 device end, 1 client end
    char own_id[128];
    char peer_id[128];
    char own_random[33];
    std::string server_signature;
    std::string server_random;
    uint8_t response_seen;
    uint8_t complete_seen;
    mbedtls_md_context_t md;
    const mbedtls_md_info_t* md_info;
    uint8_t frame_key[16];
    uint32_t frame_key_len;
    uint8_t handshake_key[64];
    uint32_t handshake_key_len;
    mbedtls_aes_context aes_enc;
    mbedtls_aes_context aes_dec;
    uint8_t keys_ready;
};

// Sets up the digest and the keys from the credential (at most 64 bytes read,
// zero-filled). 0, or -1 with the context left without keys.
int relay_handshake_keys_init(relay_handshake_ctx* ctx, const char* credential);
void relay_handshake_keys_free(relay_handshake_ctx* ctx);
// Fills the texts of the context and draws the own random. 0 or -1.
int relay_handshake_start(relay_handshake_ctx* ctx, uint32_t client_type, const char* own_id,
                          const char* peer_id, const char* session_id, const char* username);
// Releases the server's texts.
void relay_handshake_release_texts(relay_handshake_ctx* ctx);

// Request and ack frames into a zero-filled buffer of RELAY_HS_BUFFER_SIZE
// bytes at position 0. 0, or -1 (or the digest library's code for the ack).
int relay_session_handshake_encode_request(relay_handshake_ctx* ctx, uint8_t* buffer, uint32_t* position);
int relay_session_handshake_encode_ack(relay_handshake_ctx* ctx, uint8_t* buffer, uint32_t* position);
// One handshake frame from the server; the RELAY_HS_* results above, or the
// digest library's code when an HMAC fails.
int relay_session_handshake_handle_msg(relay_handshake_ctx* ctx, const uint8_t* frame, uint32_t size);

// One KCP datagram in a data frame, in a zero-filled buffer of capacity bytes.
int relay_session_encode_tcp_in_kcp(relay_handshake_ctx* ctx, const uint8_t* data, uint32_t size,
                                    uint8_t* buffer, uint32_t capacity, uint32_t* position);
// The value of the frame's last attribute 7 (inside frame), or null.
const uint8_t* relay_session_decode_tcp_in_kcp(relay_handshake_ctx* ctx, const uint8_t* frame, uint32_t size,
                                               uint32_t* length);
