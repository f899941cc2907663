// The record of one data point of a device node: its descriptor from the
// bound schema, its value and its report state. The data-point engine owns
// the values; schema binding fills the descriptors.
#pragma once

#include "base/types.h"

// mode: 0 read-write, 1 write-only, 2 read-only.
enum : BYTE_T {
    M_RW = 0,
    M_WR = 1,
    M_RO = 2,
};

// type: 0 object, 1 raw, 2 file.
enum : BYTE_T {
    T_OBJ = 0,
    T_RAW = 1,
    T_FILE = 2,
};

// prop_tp of an object data point.
typedef BYTE_T DP_PROP_TP_E;
enum : DP_PROP_TP_E {
    PROP_BOOL = 0,
    PROP_VALUE = 1,
    PROP_STR = 2,
    PROP_ENUM = 3,
    PROP_BITMAP = 4,
};

// trig_t: 0 pulse, 1 direct. stat: 0 none, 1 other, 2 total.
enum : BYTE_T {
    TRIG_PULSE = 0,
    TRIG_DIRECT = 1,
};

typedef struct {
    BYTE_T dp_id;
    BYTE_T mode;
    BYTE_T passive;
    BYTE_T type;
    DP_PROP_TP_E prop_tp;
    BYTE_T trig_t;
    BYTE_T stat;
} DP_DESC_IF_S;

typedef struct {
    INT_T min;
    INT_T max;
    SHORT_T step;
    USHORT_T scale;
    INT_T value;
} DP_PROP_VAL_S;

typedef struct {
    INT_T cnt;
    CHAR_T** pp_enum; // cnt Malloc names in one Malloc array
    INT_T value;
} DP_PROP_ENUM_S;

typedef struct {
    INT_T max_len;
    CHAR_T* value; // max_len + 1 bytes
} DP_PROP_STR_S;

typedef struct {
    BOOL_T value;
} DP_BOOL_S;

typedef struct {
    UINT_T max_len;
    UINT_T value;
} DP_PROP_BITMAP_S;

typedef union {
    DP_PROP_VAL_S prop_value;
    DP_PROP_ENUM_S prop_enum;
    DP_PROP_STR_S prop_str;
    DP_BOOL_S prop_bool;
    DP_PROP_BITMAP_S prop_bitmap;
} DP_PROP_VALUE_U;

// pv_stat: 0 none, 1 failed and waiting for re-sync, 2 under way, 3 confirmed.
typedef BYTE_T DP_PV_STAT_E;
enum : DP_PV_STAT_E {
    INVALID = 0,
    VALID_ULING = 1,
    VALID_UL_ING = 2,
    VALID_CLOUD = 3,
};

typedef struct {
    UINT_T cir_time;          // report window, s
    UINT_T cir_rept_item_lmt; // reports allowed per window
    UINT_T cir_rept_items;
    TIME_T fir_rept_timestamp;
} DP_REPT_CNTL_S;

typedef struct {
    DP_DESC_IF_S dp_desc;
    DP_PROP_VALUE_U prop;
    DP_PV_STAT_E pv_stat;
    DP_REPT_CNTL_S rept_cntl;
} DP_CNTL_S;
