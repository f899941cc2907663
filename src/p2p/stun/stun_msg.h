// STUN messages (RFC 5389, with the RFC 3489 and TURN attributes the library
// knows): the in-memory model, attribute constructors, the wire codec with
// MESSAGE-INTEGRITY and FINGERPRINT, error responses and a text dump.
#pragma once

#include "p2p/stun/stun_sockaddr.h"

#include <cstddef>
#include <cstdint>
#include <uv.h>

constexpr uint32_t RAVU_P2P_STUN_MAGIC = 0x2112A442u;
constexpr uint32_t RAVU_P2P_STUN_XOR_FINGERPRINT = 0x5354554Eu;
constexpr size_t RAVU_P2P_STUN_HEADER_LEN = 20;
// A received message holds at most 32 attributes. One built here may hold 6
// more: a request with 32 of its owner's (a CreatePermission for 32 peers)
// still takes the session's SOFTWARE, USERNAME, REALM, NONCE,
// MESSAGE-INTEGRITY and FINGERPRINT.
constexpr size_t RAVU_P2P_STUN_MAX_RX_ATTR = 32;
constexpr size_t RAVU_P2P_STUN_MAX_ATTR = RAVU_P2P_STUN_MAX_RX_ATTR + 6;
constexpr size_t RAVU_P2P_STUN_MAX_UNKNOWN = 32;

enum : uint16_t {
    RAVU_P2P_STUN_CLASS_MASK = 0x0110,
    RAVU_P2P_STUN_REQUEST_CLASS = 0x0000,
    RAVU_P2P_STUN_INDICATION_CLASS = 0x0010,
    RAVU_P2P_STUN_SUCCESS_CLASS = 0x0100,
    RAVU_P2P_STUN_ERROR_CLASS = 0x0110,
    RAVU_P2P_STUN_RESPONSE_BIT = 0x0100,

    RAVU_P2P_STUN_BINDING_METHOD = 0x0001,
    RAVU_P2P_STUN_BINDING_REQUEST = 0x0001,
    RAVU_P2P_STUN_BINDING_RESPONSE = 0x0101,
    RAVU_P2P_STUN_BINDING_ERROR_RESPONSE = 0x0111,
    RAVU_P2P_STUN_ALLOCATE_REQUEST = 0x0003,
    RAVU_P2P_STUN_REFRESH_REQUEST = 0x0004,
};

enum : uint16_t {
    RAVU_P2P_STUN_ATTR_MAPPED_ADDR = 0x0001,
    RAVU_P2P_STUN_ATTR_RESPONSE_ADDR = 0x0002,
    RAVU_P2P_STUN_ATTR_CHANGE_REQUEST = 0x0003,
    RAVU_P2P_STUN_ATTR_SOURCE_ADDR = 0x0004,
    RAVU_P2P_STUN_ATTR_CHANGED_ADDR = 0x0005,
    RAVU_P2P_STUN_ATTR_USERNAME = 0x0006,
    RAVU_P2P_STUN_ATTR_PASSWORD = 0x0007,
    RAVU_P2P_STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    RAVU_P2P_STUN_ATTR_ERROR_CODE = 0x0009,
    RAVU_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    RAVU_P2P_STUN_ATTR_REFLECTED_FROM = 0x000B,
    RAVU_P2P_STUN_ATTR_CHANNEL_NUMBER = 0x000C,
    RAVU_P2P_STUN_ATTR_LIFETIME = 0x000D,
    RAVU_P2P_STUN_ATTR_MAGIC_COOKIE = 0x000F,
    RAVU_P2P_STUN_ATTR_BANDWIDTH = 0x0010,
    RAVU_P2P_STUN_ATTR_XOR_PEER_ADDR = 0x0012,
    RAVU_P2P_STUN_ATTR_DATA = 0x0013,
    RAVU_P2P_STUN_ATTR_REALM = 0x0014,
    RAVU_P2P_STUN_ATTR_NONCE = 0x0015,
    RAVU_P2P_STUN_ATTR_XOR_RELAYED_ADDR = 0x0016,
    RAVU_P2P_STUN_ATTR_REQ_ADDR_TYPE = 0x0017,
    RAVU_P2P_STUN_ATTR_EVEN_PORT = 0x0018,
    RAVU_P2P_STUN_ATTR_REQ_TRANSPORT = 0x0019,
    RAVU_P2P_STUN_ATTR_DONT_FRAGMENT = 0x001A,
    RAVU_P2P_STUN_ATTR_XOR_MAPPED_ADDR = 0x0020,
    RAVU_P2P_STUN_ATTR_TIMER_VAL = 0x0021,
    RAVU_P2P_STUN_ATTR_RESERVATION_TOKEN = 0x0022,
    RAVU_P2P_STUN_ATTR_XOR_REFLECTED_FROM = 0x0023,
    RAVU_P2P_STUN_ATTR_PRIORITY = 0x0024,
    RAVU_P2P_STUN_ATTR_USE_CANDIDATE = 0x0025,
    RAVU_P2P_STUN_ATTR_ICMP = 0x0030,
    RAVU_P2P_STUN_ATTR_END_MANDATORY_ATTR = 0x0031,
    RAVU_P2P_STUN_ATTR_START_EXTENDED_ATTR = 0x8021,
    RAVU_P2P_STUN_ATTR_SOFTWARE = 0x8022,
    RAVU_P2P_STUN_ATTR_ALTERNATE_SERVER = 0x8023,
    RAVU_P2P_STUN_ATTR_REFRESH_INTERVAL = 0x8024,
    RAVU_P2P_STUN_ATTR_FINGERPRINT = 0x8028,
    RAVU_P2P_STUN_ATTR_ICE_CONTROLLED = 0x8029,
    RAVU_P2P_STUN_ATTR_ICE_CONTROLLING = 0x802A,
    RAVU_P2P_STUN_ATTR_END_EXTENDED_ATTR = 0x802B,
};

// STUN error codes returned as plain numbers.
constexpr int RAVU_P2P_STUN_SC_BAD_REQUEST = 400;
constexpr int RAVU_P2P_STUN_SC_UNAUTHORIZED = 401;
constexpr int RAVU_P2P_STUN_SC_UNKNOWN_ATTRIBUTE = 420;
constexpr int RAVU_P2P_STUN_SC_STALE_NONCE = 438;
constexpr int RAVU_P2P_STUN_SC_SERVER_ERROR = 500;

// Options of check and decode.
enum : uint32_t {
    RAVU_P2P_STUN_IS_DATAGRAM = 1,  // the packet is exactly header plus message length
    RAVU_P2P_STUN_CHECK_PACKET = 2, // decode runs the check first
    RAVU_P2P_STUN_NO_FINGERPRINT_CHECK = 8,
};

// Every attribute record starts with this header.
struct ravu_p2p_stun_attr_hdr {
    uint16_t type;
    uint16_t length; // value length
};

struct ravu_p2p_stun_sockaddr_attr {
    ravu_p2p_stun_attr_hdr hdr;
    uint8_t xor_ed;
    ravu_p2p_sockaddr sockaddr;
};

struct ravu_p2p_stun_uint_attr {
    ravu_p2p_stun_attr_hdr hdr;
    uint32_t value;
};

struct ravu_p2p_stun_uint64_attr {
    ravu_p2p_stun_attr_hdr hdr;
    uint64_t value;
};

struct ravu_p2p_stun_string_attr {
    ravu_p2p_stun_attr_hdr hdr;
    uv_buf_t value; // owned; terminated one byte past len
};

struct ravu_p2p_stun_binary_attr {
    ravu_p2p_stun_attr_hdr hdr;
    uint32_t marker; // RAVU_P2P_STUN_MAGIC: may be encoded without a descriptor
    uint16_t data_len;
    uint8_t* data; // owned
};

struct ravu_p2p_stun_empty_attr {
    ravu_p2p_stun_attr_hdr hdr;
};

struct ravu_p2p_stun_msgint_attr {
    ravu_p2p_stun_attr_hdr hdr;
    uint8_t hmac[20];
};

struct ravu_p2p_stun_errcode_attr {
    ravu_p2p_stun_attr_hdr hdr;
    uint32_t code;
    uv_buf_t reason; // owned
};

struct ravu_p2p_stun_unknown_attr {
    ravu_p2p_stun_attr_hdr hdr;
    uint16_t count;
    uint16_t types[RAVU_P2P_STUN_MAX_UNKNOWN];
};

struct ravu_p2p_stun_msg {
    uint16_t type;
    uint16_t length;
    uint32_t magic;
    uint8_t tsx_id[12];
    uint16_t attr_count;
    ravu_p2p_stun_attr_hdr* attr[RAVU_P2P_STUN_MAX_ATTR]; // owned, in message order
};

// Message lifetime.
int ravu_p2p_stun_msg_create(uint16_t type, uint32_t magic, uint8_t* tsx_id, ravu_p2p_stun_msg** msg);
// A given, non-zero tsx_id is copied; otherwise a new one is made ("UVAR" and
// 8 random bytes) and written back into a given buffer.
int ravu_p2p_stun_msg_init(ravu_p2p_stun_msg* msg, uint16_t type, uint32_t magic, uint8_t* tsx_id);
void ravu_p2p_stun_msg_reset(ravu_p2p_stun_msg* msg);
void ravu_p2p_stun_msg_destroy(ravu_p2p_stun_msg* msg);
ravu_p2p_stun_msg* ravu_p2p_stun_msg_clone(const ravu_p2p_stun_msg* msg);
// Makes a transaction id "UVAR" + 8 random bytes. 0, or 1001 when the
// generator fails.
int ravu_p2p_stun_create_tsx_id(uint8_t tsx_id[12]);

// Attributes. add_attr takes ownership, also when it refuses (1010 when 32
// are present); add_attr2 appends a clone.
int ravu_p2p_stun_msg_add_attr(ravu_p2p_stun_msg* msg, ravu_p2p_stun_attr_hdr* attr);
int ravu_p2p_stun_msg_add_attr2(ravu_p2p_stun_msg* msg, const ravu_p2p_stun_attr_hdr* attr);
ravu_p2p_stun_attr_hdr* ravu_p2p_stun_attr_clone(const ravu_p2p_stun_attr_hdr* attr);
void ravu_p2p_stun_attr_destroy(ravu_p2p_stun_attr_hdr* attr);

int ravu_p2p_stun_sockaddr_attr_create(uint16_t type, int xor_ed, const ravu_p2p_sockaddr* address,
                                       ravu_p2p_stun_sockaddr_attr** out);
int ravu_p2p_stun_string_attr_create(uint16_t type, const uv_buf_t* value, ravu_p2p_stun_string_attr** out);
int ravu_p2p_stun_uint_attr_create(uint16_t type, uint32_t value, ravu_p2p_stun_uint_attr** out);
int ravu_p2p_stun_uint64_attr_create(uint16_t type, const uint64_t* value, ravu_p2p_stun_uint64_attr** out);
int ravu_p2p_stun_msgint_attr_create(ravu_p2p_stun_msgint_attr** out);
int ravu_p2p_stun_errcode_attr_create(uint32_t code, const uv_buf_t* reason,
                                      ravu_p2p_stun_errcode_attr** out);
int ravu_p2p_stun_unknown_attr_create(uint16_t count, const uint16_t* types,
                                      ravu_p2p_stun_unknown_attr** out);
int ravu_p2p_stun_binary_attr_create(uint16_t type, const uint8_t* data, uint16_t len,
                                     ravu_p2p_stun_binary_attr** out);
int ravu_p2p_stun_empty_attr_create(uint16_t type, ravu_p2p_stun_empty_attr** out);

int ravu_p2p_stun_msg_add_sockaddr_attr(ravu_p2p_stun_msg* msg, uint16_t type, int xor_ed,
                                        const ravu_p2p_sockaddr* address);
int ravu_p2p_stun_msg_add_string_attr(ravu_p2p_stun_msg* msg, uint16_t type, const uv_buf_t* value);
int ravu_p2p_stun_msg_add_uint_attr(ravu_p2p_stun_msg* msg, uint16_t type, uint32_t value);
int ravu_p2p_stun_msg_add_uint64_attr(ravu_p2p_stun_msg* msg, uint16_t type, const uint64_t* value);
int ravu_p2p_stun_msg_add_msgint_attr(ravu_p2p_stun_msg* msg);
int ravu_p2p_stun_msg_add_errcode_attr(ravu_p2p_stun_msg* msg, uint32_t code, const uv_buf_t* reason);
int ravu_p2p_stun_msg_add_unknown_attr(ravu_p2p_stun_msg* msg, uint16_t count, const uint16_t* types);
int ravu_p2p_stun_msg_add_binary_attr(ravu_p2p_stun_msg* msg, uint16_t type, const uint8_t* data,
                                      uint16_t len);
int ravu_p2p_stun_msg_add_empty_attr(ravu_p2p_stun_msg* msg, uint16_t type);

int ravu_p2p_stun_msg_create_response(const ravu_p2p_stun_msg* request, uint32_t err_code,
                                      const uv_buf_t* reason, ravu_p2p_stun_msg** response);

// Reading.
ravu_p2p_stun_attr_hdr* ravu_p2p_stun_msg_find_attr(const ravu_p2p_stun_msg* msg, uint16_t type,
                                                    unsigned start_index);
uint64_t ravu_p2p_stun_uint64_attr_value(const ravu_p2p_stun_uint64_attr* attr);
const char* stun_get_method_name(uint16_t type);
const char* stun_get_class_name(uint16_t type);
const char* stun_get_attr_name(uint16_t type);
const char* stun_get_err_reason(uint32_t code);

// The byte that pads string values (0 at start); returns the previous one.
int stun_set_padding_char(int character);

// Wire.
int ravu_p2p_stun_msg_check(const uv_buf_t* packet, uint32_t options);
// Decoding never reads past packet->len, whatever the header claims. On
// failure of a request, *error_response (when asked) receives a response to
// send: 400, 420 (with UNKNOWN-ATTRIBUTES) or 500.
int ravu_p2p_stun_msg_decode(const uv_buf_t* packet, uint32_t options, ravu_p2p_stun_msg** msg,
                             size_t* parsed_len, ravu_p2p_stun_msg** error_response);
// buffer is {pointer, size} on entry and {pointer, bytes written} on return.
int ravu_p2p_stun_msg_encode(ravu_p2p_stun_msg* msg, uv_buf_t* buffer, uint32_t options, const uv_buf_t* key);
int ravu_p2p_stun_msg_dump(const ravu_p2p_stun_msg* msg, char* text, size_t size, size_t* used);
