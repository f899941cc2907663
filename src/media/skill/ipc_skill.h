// The capability ("skill") list: every media module enables its entry at its
// start, and the application uploads the list to the cloud once.
#pragma once

#include "base/types.h"

typedef enum {
    RAVU_IPC_SKILL_CLOUDSTG = 0,
    RAVU_IPC_SKILL_WEBRTC = 1,
    RAVU_IPC_SKILL_LOWPOWER = 2,
    RAVU_IPC_SKILL_AIDETECT = 3,
    RAVU_IPC_SKILL_LOCALSTG = 4,
    RAVU_IPC_SKILL_CLOUDGW = 5,
    RAVU_IPC_SKILL_CLOUDGW_INFO = 6,
    RAVU_IPC_SKILL_DOORBELLSTG = 7,
    RAVU_IPC_SKILL_P2P = 8,
    RAVU_IPC_SKILL_PX = 9,
} RAVU_IPC_SKILL_E;

#define RAVU_IPC_SKILL_INFO_LEN 512
#define RAVU_IPC_SKILL_TEXT_LEN 1024

typedef struct {
    INT_T cloud_stg; // each 0 = absent
    INT_T webrtc;
    INT_T low_power;
    INT_T ai_detect;
    INT_T local_stg;
    INT_T cloud_gw;
    INT_T door_bell_stg;
    INT_T p2p;
    INT_T px;
    CHAR_T cloud_gw_info[RAVU_IPC_SKILL_INFO_LEN]; // a JSON fragment with backslash-quotes
} ravu_ipc_skill_info_s;

// param points to the INT_T value (0 clears the entry), or for
// RAVU_IPC_SKILL_CLOUDGW_INFO to a text, of which at most 511 characters are
// kept. 0; -2 without param. An unknown skill is logged and ignored.
OPERATE_RET ravu_ipc_skill_enable(RAVU_IPC_SKILL_E skill, const VOID_T* param);

// Builds the capability text (JSON whose quotes are written as backslash-quote,
// since it travels inside a JSON string) into buf: its length, or -1 when it
// would not fit in cap bytes with its terminator.
INT_T ravu_ipc_skill_text(CHAR_T* buf, UINT_T cap);

// Sends the text (built in RAVU_IPC_SKILL_TEXT_LEN bytes) with the device-skill
// cloud call: the call's code, or -1 when the text does not fit.
OPERATE_RET ravu_ipc_upload_skills(VOID_T);
