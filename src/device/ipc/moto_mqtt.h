// The module message channel: up to two named modules exchange messages with
// the cloud over the main channel. Protocol-312 messages go to the module
// whose name equals "msg"."mode"; a module publishes on
// "/av/moto/<module>/d/<device id>".
#pragma once

#include "device_core/gw_records.h"

#include <cJSON.h>

#define MOTO_MODULE_NUM 2
#define MOTO_NAME_MAX 15

// Given the message's "data" object, freed after the call returns.
typedef VOID_T (*ProcessMotoMsg)(cJSON* data);

typedef struct {
    CHAR_T moduleName[MOTO_NAME_MAX + 1];
    ProcessMotoMsg cb;
} MOTO_MODULE_CB_T;

typedef struct {
    BOOL_T inited;
    BOOL_T booked;
    CHAR_T devId[GW_ID_LEN + 1];
    CHAR_T bookTopic[64];
    MOTO_MODULE_CB_T module_arr[MOTO_MODULE_NUM];
    OPERATE_RET (*BookTopic)(VOID_T);
    OPERATE_RET (*BookTopicForce)(VOID_T);
    OPERATE_RET (*PublishMqttMsg)(const CHAR_T* motoId, UINT_T protocol, const CHAR_T* data);
    OPERATE_RET (*RegistMotoMsgCb)(const CHAR_T* name, ProcessMotoMsg cb);
} MOTO_MQTT_T;

MOTO_MQTT_T* GetMotoMqttInstance(VOID_T);
// Forgets the modules and the booking. For tests.
VOID_T MotoMqttReset(VOID_T);
