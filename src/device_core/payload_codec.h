// The payload codec of the MQTT and LAN channels. The device's own versions
// (gw_if.prtl_ver for MQTT, gw_if.lan_prtl_ver for the LAN) pick the format:
// a version that signs (device_core/codec_version.h) format A
// (signed Base64 text), the others format B (binary header, CRC-32 on MQTT
// only). The AES-128-ECB key is the first 16 bytes of
// gw_actv.local_key, zero-padded: 16 zero bytes before activation.
#pragma once

#include "device_core/dc_errno.h"

typedef BYTE_T DP_CMD_TYPE_E;
enum : DP_CMD_TYPE_E {
    DP_CMD_LAN = 0,
    DP_CMD_MQ = 1,
    DP_CMD_TIMER = 2, // a cloud schedule that fell due
};

#define PRO_VER_LEN 3
#define PRO_FORMAT_A_HEAD 19 // version text + 16 signature characters
#define PRO_FORMAT_B_HEAD 15 // version, CRC, sequence, source

// data: a JSON object text. *out is a new Malloc buffer (release with Free).
OPERATE_RET pack_data_with_cmd(DP_CMD_TYPE_E cmd, const CHAR_T* data, UINT_T protocol, UINT_T seq,
                               BYTE_T** out, UINT_T* out_len);
// The same; *plain, when given, also gets the plain text that was encrypted
// (with its "t"), a new Malloc text (release with Free), for a sender that
// remembers what it sent.
OPERATE_RET pack_data_with_cmd_plain(DP_CMD_TYPE_E cmd, const CHAR_T* data, UINT_T protocol, UINT_T seq,
                                     BYTE_T** out, UINT_T* out_len, CHAR_T** plain);
// *out is a new NUL-terminated plain text (release with Free).
OPERATE_RET parse_data_with_cmd(DP_CMD_TYPE_E cmd, const BYTE_T* data, UINT_T len, CHAR_T** out);
