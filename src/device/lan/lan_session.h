// The LAN session of version "4.0": a nonce handshake that proves the
// stage key on both sides, then every frame sealed under keys fresh to the
// connection. Authority on the link is the session: a frame of another
// connection, a replay, a held-back or an injected frame fails its tag.
//
// Handshake (K the stage key, Nc and Ns 16 random bytes each):
//   phone  -> device  type 64 (hello): Nc
//   device -> phone   type 64, ret 0: Ns | HMAC-SHA256(K, "ravu lan 4.0 device" | Nc | Ns)
//   phone  -> device  type 65 (proof): HMAC-SHA256(K, "ravu lan 4.0 phone" | Nc | Ns)
//   device -> phone   type 65, ret 0, sealed empty data: the keys agree
// Keys: HKDF-SHA256(salt Nc | Ns, ikm K, info "ravu lan 4.0 keys") gives 32
// bytes, phone-to-device key then device-to-phone key. Each frame's data is
// AES-128-GCM ciphertext | 16-byte tag; nonce: 4-byte direction (1 phone to
// device, 2 device to phone) | 8-byte counter of that direction from 0, never
// sent; additional data: fr_num, fr_type (and ret_code on device frames) as
// big-endian words.
#pragma once

#include "base/types.h"

#define LAN_SESS_VERSION "4.0"
#define FRM_TP_SESS_HELLO 64u
#define FRM_TP_SESS_PROOF 65u
#define LAN_SESS_NONCE_LEN 16u
#define LAN_SESS_PROOF_LEN 32u
#define LAN_SESS_KEY_LEN 16u
#define LAN_SESS_TAG_LEN 16u
#define LAN_SESS_HELLO_REPLY_LEN (LAN_SESS_NONCE_LEN + LAN_SESS_PROOF_LEN)

typedef enum {
    LAN_SESS_NONE,       // nothing but a hello is taken
    LAN_SESS_WAIT_PROOF, // the device answered the hello
    LAN_SESS_OPEN,       // both sides proved the key; every frame sealed
} LAN_SESS_STATE_E;

typedef struct {
    LAN_SESS_STATE_E state;
    BYTE_T nc[LAN_SESS_NONCE_LEN];
    BYTE_T ns[LAN_SESS_NONCE_LEN];
    BYTE_T k_in[LAN_SESS_KEY_LEN];  // phone to device
    BYTE_T k_out[LAN_SESS_KEY_LEN]; // device to phone
    unsigned long long ctr_in;
    unsigned long long ctr_out;
} LAN_SESSION_S;

// A hello of len bytes with the device's fresh nonce ns: FALSE when it is
// not a hello at this point; else reply holds Ns | the device's proof.
BOOL_T lan_sess_hello(LAN_SESSION_S* s, const BYTE_T key[LAN_SESS_KEY_LEN], const BYTE_T* nc, UINT_T len,
                      const BYTE_T ns[LAN_SESS_NONCE_LEN], BYTE_T reply[LAN_SESS_HELLO_REPLY_LEN]);
// The phone's proof: TRUE opens the session (its keys derived).
BOOL_T lan_sess_proof(LAN_SESSION_S* s, const BYTE_T key[LAN_SESS_KEY_LEN], const BYTE_T* proof, UINT_T len);

// Seals a device frame's data: out gets len + LAN_SESS_TAG_LEN bytes.
BOOL_T lan_sess_seal(LAN_SESSION_S* s, UINT_T fr_num, UINT_T fr_type, UINT_T ret_code, const BYTE_T* in,
                     UINT_T len, BYTE_T* out);
// Opens a phone frame's data: out gets len - LAN_SESS_TAG_LEN bytes; FALSE
// when the tag fails (the connection is then to end).
BOOL_T lan_sess_open(LAN_SESSION_S* s, UINT_T fr_num, UINT_T fr_type, const BYTE_T* in, UINT_T len,
                     BYTE_T* out);

// The session's secrets wiped.
VOID_T lan_sess_clear(LAN_SESSION_S* s);
