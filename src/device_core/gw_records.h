// The device records kept in the store and in the control block: identity,
// work state, description and versions, activation data, device description.
// Text members are NUL-terminated and sized one above their longest text.
#pragma once

#include "base/types.h"

#define GW_UUID_LEN 25
#define GW_AUTH_KEY_LEN 32
#define GW_ID_LEN 25
#define GW_VER_LEN 20
#define GW_PRODUCT_KEY_LEN 16
#define GW_SCHEMA_ID_LEN 16
#define GW_ATTR_LMT 4
#define GW_SSID_LEN 32
#define GW_PASSWD_LEN 64
#define GW_TOKEN_LEN 8
#define GW_REGION_LEN 2
#define GW_REGIST_KEY_LEN 4
#define GW_KEY_LEN 16
#define GW_URL_LEN 128
#define GW_TIME_ZONE_LEN 10
#define GW_SUMMER_TM_ZONE_LEN 256
#define GW_WX_LEN 32

// "gw_bi": the factory identity.
typedef struct {
    CHAR_T uuid[GW_UUID_LEN + 1];
    CHAR_T auth_key[GW_AUTH_KEY_LEN + 1];
    CHAR_T ap_ssid[GW_SSID_LEN + 1];
    CHAR_T ap_passwd[GW_PASSWD_LEN + 1];
    CHAR_T country_code[7 + 1];
    BOOL_T prod_test;
} GW_BASE_IF_S;

// nc_tp: network configuration type.
typedef BYTE_T GW_NW_CFG_TP_T;
enum : GW_NW_CFG_TP_T {
    GNC_LOWPOWER = 0,
    GNC_SMART_CFG = 1,
    GNC_AP_CFG = 2,
    GNC_FIN_SMART = 3,
    GNC_FIN_AP = 4,
    GNC_FIN_AIRKISS = 5,
    GNC_CONN_DONE = 6,
};

// stat: enrolment state.
enum : BYTE_T {
    GW_UNREGISTERED = 0,
    GW_REGISTERED = 1,
    GW_ACTIVED = 2,
};

// "gw_wsm": the work state.
typedef struct {
    GW_NW_CFG_TP_T nc_tp;
    BYTE_T md; // provisioning mode after a reset in method 2: 0 none, 1 smart, 2 access point
    CHAR_T ssid[GW_SSID_LEN + 1];
    CHAR_T passwd[GW_PASSWD_LEN + 1];
    BYTE_T random; // AirKiss random byte
    BYTE_T stat;
    CHAR_T token[GW_TOKEN_LEN + 1];
    CHAR_T region[GW_REGION_LEN + 1];
    CHAR_T regist_key[GW_REGIST_KEY_LEN + 1];
} GW_WORK_STAT_MAG_S;

typedef struct {
    BYTE_T tp;
    CHAR_T ver[GW_VER_LEN + 1];
} GW_ATTACH_ATTR_T;

// abi: 0 single device, 1 gateway that is itself a device, 2 pure gateway.
typedef BYTE_T GW_ABI;
enum : GW_ABI {
    GW_VIRTUAL = 0,
    GW_ENTITY_ATTH_DEV = 1,
    GW_ENTITY = 2,
};

typedef BYTE_T DEV_TYPE_T;

// "gw_di": description and versions.
typedef struct {
    GW_ABI abi;
    CHAR_T id[GW_ID_LEN + 1];
    CHAR_T sw_ver[GW_VER_LEN + 1];
    CHAR_T bs_ver[GW_VER_LEN + 1];
    CHAR_T prtl_ver[GW_VER_LEN + 1];
    CHAR_T lan_prtl_ver[GW_VER_LEN + 1];
    CHAR_T cad_ver[GW_VER_LEN + 1];
    CHAR_T cd_ver[GW_VER_LEN + 1];
    CHAR_T product_key[GW_PRODUCT_KEY_LEN + 1];
    CHAR_T dev_sw_ver[GW_VER_LEN + 1];
    CHAR_T schema_id[GW_SCHEMA_ID_LEN + 1];
    DEV_TYPE_T tp;
    BYTE_T attr_num;
    GW_ATTACH_ATTR_T attr[GW_ATTR_LMT];
    BOOL_T sync; // the versions must be sent to the cloud
} GW_DESC_IF_S;

// "gw_ai": activation data. local_key encrypts the LAN and MQTT payloads.
typedef struct {
    CHAR_T key[GW_KEY_LEN + 1];
    CHAR_T local_key[GW_KEY_LEN + 1];
    CHAR_T http_url[GW_URL_LEN + 1];
    CHAR_T https_url[GW_URL_LEN + 1];
    CHAR_T httpsPSK_url[GW_URL_LEN + 1];
    CHAR_T mq_meida_url[GW_URL_LEN + 1];
    CHAR_T mq_tls_url[GW_URL_LEN + 1];
    CHAR_T mq_proto_url[GW_URL_LEN + 1];
    CHAR_T time_zone[GW_TIME_ZONE_LEN + 1];
    CHAR_T summer_time_zone[GW_SUMMER_TM_ZONE_LEN + 1];
    CHAR_T wx_app_id[GW_WX_LEN + 1];
    CHAR_T wx_uuid[GW_WX_LEN + 1];
} GW_ACTV_IF_S;

// "ddi-<id>": one device the gateway speaks for.
typedef struct {
    CHAR_T id[GW_ID_LEN + 1];
    CHAR_T sw_ver[GW_VER_LEN + 1];
    CHAR_T schema_id[GW_SCHEMA_ID_LEN + 1];
    CHAR_T product_key[GW_PRODUCT_KEY_LEN + 1];
    UINT_T uddd; // user detail
    DEV_TYPE_T tp;
    BOOL_T bind;
    BOOL_T sync;
    BYTE_T attr_num;
    GW_ATTACH_ATTR_T attr[GW_ATTR_LMT];
} DEV_DESC_IF_S;
