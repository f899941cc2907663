// The provisioning sender ("thing config"): an enrolled device sends its
// network name, password and a binding token to nearby new devices in the EZ
// encoding, one 1-byte UDP datagram to 226.seq.high.low:30012 every 10 ms.
#pragma once

#include "base/types.h"

#include <cJSON.h>

#define THING_CONFIG_PORT 30012
// A field's datagrams (index is 5 bits): at most 58 bytes of data.
#define THING_CONFIG_MAX_PACK 32

typedef struct {
    BYTE_T seq;
    BYTE_T data_high;
    BYTE_T data_low;
} MULTICAST_DATA_S;

typedef enum {
    TYPE_PSWD = 0,
    TYPE_TOKEN = 1,
    TYPE_SSID = 2,
} ENCODE_TYPE;

// Given each new socket (to bind it, for example); non-zero skips the datagram.
typedef OPERATE_RET (*THING_CONFIG_SOCKET_CB)(INT_T fd);

// The body of one field into `out` (THING_CONFIG_MAX_PACK entries), its count
// in `n`. -2 for an unknown type, missing data or a field needing more than
// THING_CONFIG_MAX_PACK datagrams.
OPERATE_RET thing_config_multicast_encode_data(INT_T type, const BYTE_T* data, UINT_T len, UINT_T crc32,
                                               MULTICAST_DATA_S* out, BYTE_T* n);

OPERATE_RET thing_config_init(THING_CONFIG_SOCKET_CB socket_cb);
// -2 without SSID or token or with a field too long; 0 when already sending.
// `timeout` in seconds, raised to 30; exactly timeout x 100 datagrams are sent.
OPERATE_RET thing_config_start(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token, UINT_T timeout);
OPERATE_RET thing_config_stop(VOID_T);
BOOL_T thing_config_is_sending(VOID_T);
// The cloud order (protocol 51), {"data": {"stat", "token", "timeout"}}: 0, or
// -2 when the order is malformed (nothing starts). The root stays the caller's.
INT_T thing_config_mqc_handle(cJSON* root);

// Test seam: the gap between datagrams and the pause after every 500th.
VOID_T thing_config_set_pacing(TIME_MS step_ms, TIME_MS pause_ms);
