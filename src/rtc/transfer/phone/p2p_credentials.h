// The device's P2P credentials: the P2P configuration fetched from the
// cloud ("p2p_auth_info", "p2p_type"), the password phone clients log in
// with ("p2p_pwd", made on the device, reported to the cloud, then kept), the
// user name and the local key.
#pragma once

#include "base/types.h"

typedef struct {
    CHAR_T init_str[128];
    CHAR_T crc_key[10];
    CHAR_T p2p_key[20];
    CHAR_T did[30];
    CHAR_T wakeup_svrkey[20];
    CHAR_T wakeup_server1[30];
    CHAR_T wakeup_server2[30];
    CHAR_T wakeup_server3[30];
    INT_T type; // 2 when the record has none
} P2P_AUTH_PARAM_S;

typedef struct {
    CHAR_T p2p_id[26];
    CHAR_T p2p_name[9];
    CHAR_T p2p_passwd[9];
    CHAR_T gw_local_key[17];
    VOID_T* p_reserved;
} RAVU_IPC_P2P_AUTH_S;

enum : INT_T {
    P2P_PASSWD_LEN = 8,
    P2P_NAME_LEN = 5,
};

// 0; -2 NULL; -1 record missing or empty; -802 not JSON.
OPERATE_RET ravu_ipc_p2p_get_auth_param(P2P_AUTH_PARAM_S* param);
OPERATE_RET ravu_ipc_get_p2p_auth(RAVU_IPC_P2P_AUTH_S* auth);
// The stored password, or a new one once the cloud accepted it (20 tries);
// out holds at least 9 bytes. 0 or -1 (out stays empty).
OPERATE_RET ravu_ipc_p2p_get_pw(CHAR_T* out);
// Reports the password to the cloud; the cloud call's result.
OPERATE_RET ravu_ipc_p2p_update_pw(const CHAR_T* passwd);
OPERATE_RET ravu_ipc_p2p_get_lk(CHAR_T* out);
OPERATE_RET ravu_ipc_p2p_get_name(CHAR_T* out);
// The configuration's "p2pId" into out (out_size bytes); -2 NULL, -1 no
// record, -802 not JSON.
OPERATE_RET ravu_ipc_p2p_get_id(CHAR_T* out, UINT_T out_size);
// Fetches the configuration until the cloud answers, unless the stored one is
// current; 0.
OPERATE_RET ravu_ipc_check_p2p_auth_update(VOID_T);
OPERATE_RET ravu_ipc_get_p2p_auth_proc(VOID_T);
// A new password: the two-letter prefix and six lower-case hex digits from
// the kernel generator; out holds 9 bytes.
VOID_T p2p_make_passwd(CHAR_T* out);
// The stored password ("" when none) into out (9 bytes).
VOID_T p2p_read_stored_passwd(CHAR_T* out);

// Test seams: the pause between password tries and configuration fetches.
VOID_T p2p_credentials_set_sleep(VOID_T (*sleep_ms)(UINT_T ms));
// The MQTT permit's state back to process start.
VOID_T p2p_credentials_reset_state(VOID_T);
