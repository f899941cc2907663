// Records shared by the frame sniffer, its three receivers and enrolment: the
// decoded network, the receivers' callbacks and the undecodable MIMO record.
#pragma once

#include "base/types.h"

// A receiver saw a valid part of a transmission (the sniffer re-arms its 30 s time-out).
#define NW_CFG_PROGRESS (-931)

// Receiver types, as handed to the lock and finish callbacks.
#define NW_CFG_TYPE_EZ 0
#define NW_CFG_TYPE_BC_LEN 1
#define NW_CFG_TYPE_AIRKISS 2

typedef struct {
    CHAR_T ssid[33];
    BYTE_T s_len;
    CHAR_T passwd[65];
    BYTE_T p_len;
    CHAR_T token[17];
    BYTE_T t_len;
} WL_CFG_COM_IF_S;

typedef VOID_T (*NW_CFG_FIN_CALLBACK)(INT_T type, WL_CFG_COM_IF_S* wl_if);
// src and bssid may be NULL (MIMO records carry neither).
typedef VOID_T (*LOCK_CHAN_CALLBACK)(INT_T type, const BYTE_T* src, const BYTE_T* bssid, BYTE_T channel);

typedef enum {
    MIMO_TYPE_NORMAL = 0,
    MIMO_TYPE_HT40 = 1,
    MIMO_TYPE_2X2 = 2,
    MIMO_TYPE_LDPC = 3,
} MIMO_TYPE_E;

typedef struct {
    SCHAR_T rssi;
    MIMO_TYPE_E type;
    USHORT_T len;
    BYTE_T channel;
    BYTE_T mcs;
} MIMO_IF_S;
