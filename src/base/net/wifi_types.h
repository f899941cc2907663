// Records and enumerations of the Wi-Fi layer, shared by the forwarding layer
// (wf_) and the application's hardware functions (hwl_wf_).
#pragma once

#include "base/types.h"

#define WIFI_SSID_LEN 32
#define WIFI_PASSWD_LEN 64

// One access point of a scan result; the array belongs to the hardware layer.
typedef struct {
    BYTE_T channel;
    SCHAR_T rssi;
    BYTE_T bssid[6];
    BYTE_T ssid[WIFI_SSID_LEN + 1];
    BYTE_T s_len;
    BYTE_T has_key;
} AP_IF_S;

typedef struct {
    CHAR_T ip[16];
    CHAR_T mask[16];
    CHAR_T gw[16];
} NW_IP_S;

typedef struct {
    BYTE_T mac[6];
} NW_MAC_S;

typedef enum {
    WF_STATION = 0,
    WF_AP = 1,
} WF_IF_E;

// The radio was made an access point on a wired link: a device on the
// cable needs no access point for provisioning, so none is started.
enum : OPERATE_RET {
    OPRT_WF_AP_NOT_NEEDED = -1007,
};

typedef enum {
    WWM_LOWPOWER = 0,
    WWM_SNIFFER = 1,
    WWM_STATION = 2,
    WWM_SOFTAP = 3,
    WWM_STATIONAP = 4,
} WF_WK_MD_E;

typedef enum {
    WSS_IDLE = 0,
    WSS_CONNECTING = 1,
    WSS_PASSWD_WRONG = 2,
    WSS_NO_AP_FOUND = 3,
    WSS_CONN_FAIL = 4,
    WSS_CONN_SUCCESS = 5,
    WSS_GOT_IP = 6,
} WF_STATION_STAT_E;

typedef enum {
    WAAM_OPEN = 0,
    WAAM_WEP = 1,
    WAAM_WPA_PSK = 2,
    WAAM_WPA2_PSK = 3,
    WAAM_WPA_WPA2_PSK = 4,
} WF_AP_AUTH_MODE_E;

typedef struct {
    BYTE_T ssid[WIFI_SSID_LEN + 1];
    BYTE_T s_len;
    BYTE_T passwd[WIFI_PASSWD_LEN + 1];
    BYTE_T p_len;
    BYTE_T chan;
    WF_AP_AUTH_MODE_E md;
    BYTE_T ssid_hidden;
    BYTE_T max_conn;
    USHORT_T ms_interval;
} WF_AP_CFG_IF_S;

// Called with every captured 802.11 frame, frame-control byte first.
typedef VOID_T (*SNIFFER_CALLBACK)(const BYTE_T* buf, const USHORT_T len);
