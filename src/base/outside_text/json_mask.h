// Log-safe copies of JSON texts: the bytes that came, never a re-print of
// what a parser made of them (a name "241\u0000" stays "241\u0000"), with
// the value of every member whose name says it holds a secret shown as
// "******", at any depth. The rule is over names, compared in lower case
// without '_' and '-': any name containing key, secret, pass, pwd, token, psk,
// credential, cookie, authoriz or bearer (localKey, local_key, sessionKey,
// p2pPassword, ap_passwd, Authorization, set-cookie, ...), the names
// username, initStr, sk and sdp (it carries the media key), and a name with
// auth, pin, pins, pincode or otp as a word of its own (authHeader, pinCode,
// door_pin; not ping, mapping or author); a few names known to hold none (productKey, encKeyMd5, passive,
// httpsPSKUrl, keyframe) stay shown, and so do a session's server lists
// (ice_token, tcp_token, udp_token) with the secrets inside them masked. Every service logs JSON that may
// carry credentials through this one helper; the caller still escapes the copy with log_esc.
#pragma once

#include "base/types.h"

// A Malloc'd, NUL-terminated copy of `json` with the secrets masked (release
// with Free). A text that is not JSON yields "<N bytes, not JSON>", so nothing
// unparsed reaches the log; bytes after one whole document are counted
// ("<N more bytes>"), not shown. NULL only when out of memory or for NULL input.
CHAR_T* json_mask_secrets(const CHAR_T* json);
// The same for a text of `len` bytes that need not end in NUL.
CHAR_T* json_mask_secrets_n(const CHAR_T* json, UINT_T len);
// Whether a member of this name holds a secret.
BOOL_T json_mask_is_secret_name(const CHAR_T* name);
// What a log line shows in place of a secret given as a plain text (a
// "pwd:%s" field): "******", or "" when there is none, so an empty password
// still reads as empty.
const CHAR_T* log_secret_text(const CHAR_T* secret);
