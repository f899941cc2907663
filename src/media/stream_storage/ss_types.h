// Types of the SD-card recorder and its playback: the card's record header
// and the states both sides share.
#pragma once

#include "base/types.h"

// One record of a slice file: this 24-byte little-endian header, then `size`
// bytes of frame data.
#pragma pack(push, 1)
typedef struct {
    UINT_T type;        // MEDIA_FRAME_TYPE_E
    UINT_T size;        // data bytes that follow
    UINT64_T timestamp; // POSIX ms of the append
    UINT64_T pts;
} STORAGE_FRAME_HEAD_S;
#pragma pack(pop)
static_assert(sizeof(STORAGE_FRAME_HEAD_S) == 24, "card record header is 24 bytes");

typedef enum {
    SS_WRITE_MODE_NONE = 0,
    SS_WRITE_MODE_EVENT = 1,
    SS_WRITE_MODE_ALL = 2,
    SS_WRITE_MODE_MAX = 3,
} STREAM_STORAGE_WRITE_MODE_E;

typedef enum {
    E_STORAGE_STOP = 0,
    E_STORAGE_START = 1,
    E_STORAGE_ONGOING = 2,
    E_STORAGE_READY_TO_STOP = 3,
    E_STORAGE_RESTART = 4,
    E_STORAGE_UNWRITEABLE = 5,
    E_STORAGE_INVALID = 6,
} STORAGE_STATUS_E;

typedef enum {
    E_STG_UNINIT = 0,
    E_STG_INITING = 1,
    E_STG_INITED = 2,
} STG_INIT_STATUS_E;

typedef enum {
    SS_EVENT_TYPE_NONE = 0,
    SS_EVENT_TYPE_MD = 1,
    SS_EVENT_TYPE_FACE = 2,
    SS_EVENT_TYPE_BODY = 3,
} E_STORAGE_EVENT_TYPE;

typedef enum {
    SD_STATUS_UNKNOWN = 0,
    SD_STATUS_NORMAL = 1,
    SD_STATUS_ABNORMAL = 2,
    SD_STATUS_LACK_SPACE = 3,
    SD_STATUS_FORMATING = 4,
    SD_STATUS_NOT_EXIST = 5,
} E_SD_STATUS;

typedef enum {
    E_DELETE_NONE = 0,
    E_DELETE_YEAR = 1,
    E_DELETE_MONTH = 2,
    E_DELETE_DAY = 3,
    E_DELETE_EVENT = 4,
    E_DELETE_INVALID = 5,
    E_DELETE_FS_ERROR = 6,
} DELETE_LEVEL_E;

// Largest frame a slice may hold; a bigger size marks a damaged record.
#define SS_MAX_RECORD_SIZE 512000u
