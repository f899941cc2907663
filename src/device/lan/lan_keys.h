// The keys of the LAN link: local_key once activated, else the digests of the
// app-key texts (settings "lan.app_key1".."lan.app_key3").
#pragma once

#include "base/types.h"

#define LAN_KEY_LEN 16

// which: 1 access-point provisioning, 2 discovery, 3 before activation.
VOID_T lan_app_key(INT_T which, BYTE_T key[LAN_KEY_LEN]);
// The key for frames of the TCP link now: local_key when activated, else app key 3.
VOID_T lan_stage_key(BYTE_T key[LAN_KEY_LEN]);
// AES-128-ECB/PKCS#7 of text; *out is Malloc.
OPERATE_RET lan_encrypt(const BYTE_T* key, const BYTE_T* data, UINT_T len, BYTE_T** out, UINT_T* out_len);
// Decrypts and cuts the text after its last '}'; *out is a Malloc text.
OPERATE_RET lan_decrypt_json(const BYTE_T* key, const BYTE_T* data, UINT_T len, CHAR_T** out);
