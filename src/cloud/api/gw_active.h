// Activation: the device's identity, versions, modules and skills sent to
// "ravu.device.active" 4.1 under the auth key; the answer (secKey, localKey,
// devId, schemaId, schema, skillResult) goes to enrolment.
#pragma once

#include "base/types.h"

#include <cJSON.h>

// All texts; modules, options and skill_param are already in JSON string
// value form (each inner quote with a backslash before it) and go in as they
// are; every other text is escaped into the body.
typedef struct {
    const CHAR_T* pk;
    const CHAR_T* url;
    const CHAR_T* id;
    const CHAR_T* uuid;
    const CHAR_T* hid;
    const CHAR_T* token;
    const CHAR_T* sw_ver;
    const CHAR_T* pv;
    const CHAR_T* bv;
    const CHAR_T* cad_ver;
    const CHAR_T* cd_ver;
    const CHAR_T* modules;
    const CHAR_T* feature;
    const CHAR_T* auth_key;
    const CHAR_T* options;
    const CHAR_T* skill_param;
} GW_ACTV_IN_PARM_V41_S;

// The request from the control block; *result is the caller's.
OPERATE_RET http_gw_active_v41(cJSON** result);
// -2 for a missing url, uuid, auth_key, pk, sw_ver, pv, bv, id or result.
OPERATE_RET httpc_gw_active_v41(const GW_ACTV_IN_PARM_V41_S* param, cJSON** result);
