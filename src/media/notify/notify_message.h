// The message record of a notification: the uploaded objects with their
// content keys, collected in upload order and sent as one raw data point.
#pragma once

#include "base/types.h"

#define NOTIFY_MSG_KEY_LEN 33
#define NOTIFY_MSG_INFO_LEN 256
#define NOTIFY_MSG_BUCKET_LEN 64

typedef struct {
    CHAR_T key[NOTIFY_MSG_KEY_LEN];   // content key, empty when none
    CHAR_T info[NOTIFY_MSG_INFO_LEN]; // object path
} NOTIFICATION_MESSAGE_UNIT;

typedef struct {
    INT_T count; // units filled
    CHAR_T bucket[NOTIFY_MSG_BUCKET_LEN];
    NOTIFICATION_MESSAGE_UNIT unit[]; // as many as the record was allocated for
} NOTIFICATION_MESSAGE;

// Allocates and zero-fills a record for count units (count >= 0); its size
// (count * 289 + 68), or 0 when no memory.
INT_T notification_message_malloc(INT_T count, void** message);
OPERATE_RET notification_message_free(void* message);
// The number of units the record was allocated for.
INT_T notification_message_capacity(const void* message);
