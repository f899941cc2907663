// Log-safe copies of JSON texts: the values of members that hold secrets are
// shown as "******" (names compared case-insensitively, at any depth): the
// cloud's keys and tokens ("token", "secKey", "localKey", "key", "sk",
// "encryptKey", "p2pKey", "crcKey", "initStr", "wakeupServerKey"), passwords
// ("passwd", "pwd", "password", "ap_passwd"), relay and ICE credentials
// ("username", "credential", "icePassword"), the live view's key ("aesKey",
// and "sdp", whose text carries it) and a caller's "auth", and the stored
// records' "auth_key", "authKey", "reg_key", "lckey" and "encrypt_key_value".
// Every service logs JSON that may carry credentials through this one helper.
#pragma once

#include "base/types.h"

// A Malloc'd, NUL-terminated copy of `json` with the secrets masked (release
// with Free). A text that is not JSON yields "<N bytes, not JSON>", so nothing
// unparsed reaches the log. NULL only when out of memory or for NULL input.
CHAR_T* json_mask_secrets(const CHAR_T* json);
// The same for a text of `len` bytes that need not end in NUL.
CHAR_T* json_mask_secrets_n(const CHAR_T* json, UINT_T len);
// Whether a member of this name holds a secret.
BOOL_T json_mask_is_secret_name(const CHAR_T* name);
// What a log line shows in place of a secret given as a plain text (a
// "pwd:%s" field): "******", or "" when there is none, so an empty password
// still reads as empty.
const CHAR_T* log_secret_text(const CHAR_T* secret);
