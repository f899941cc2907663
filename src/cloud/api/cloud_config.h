// CLOUD_CONFIG_S: one object-storage configuration (cloud recording,
// notifications, AI detection), filled by the storage configuration readers.
#pragma once

#include "base/types.h"

// Fixed sizes of the text fields; token gets the largest buffer.
#define CLOUD_CFG_TEXT_LEN 128
#define CLOUD_CFG_OBJECT_LEN 256
#define CLOUD_CFG_TOKEN_LEN 2048

// Every text is an array inside the struct, so one instance holds more than 4300 bytes of arrays;
// that size matters wherever an instance is placed on a stack.
typedef struct {
    CHAR_T provider[CLOUD_CFG_TEXT_LEN];
    CHAR_T ak[CLOUD_CFG_TEXT_LEN];
    CHAR_T sk[CLOUD_CFG_TEXT_LEN];
    CHAR_T expiration[CLOUD_CFG_TEXT_LEN];
    CHAR_T bucket[CLOUD_CFG_TEXT_LEN];
    CHAR_T endpoint[CLOUD_CFG_TEXT_LEN];
    CHAR_T region[CLOUD_CFG_TEXT_LEN];
    CHAR_T media_path[CLOUD_CFG_TEXT_LEN];
    CHAR_T content_type[CLOUD_CFG_TEXT_LEN];
    CHAR_T log_path[CLOUD_CFG_TEXT_LEN];
    CHAR_T detect_path[CLOUD_CFG_TEXT_LEN];
    CHAR_T preset_path[CLOUD_CFG_TEXT_LEN];
    CHAR_T ai_detect_path[CLOUD_CFG_TEXT_LEN];
    CHAR_T ai_face_path[CLOUD_CFG_TEXT_LEN];
    CHAR_T object[CLOUD_CFG_OBJECT_LEN];
    CHAR_T token[CLOUD_CFG_TOKEN_LEN];
    CHAR_T store_mode[CLOUD_CFG_TEXT_LEN];
    CHAR_T mode[CLOUD_CFG_TEXT_LEN];
    INT_T msg_type;
    UINT_T position;
    UINT_T video_time;
    UINT_T mtu;
} CLOUD_CONFIG_S;
