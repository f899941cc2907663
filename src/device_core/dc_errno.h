// Result codes of the device core beyond the base layer's (base/types.h).
#pragma once

#include "base/types.h"

enum : OPERATE_RET {
    OPRT_PROP_TYPE_UNKNOWN = -920,   // schema property of an unknown type
    OPRT_SCHEMA_INVALID = -929,      // no data-point object, too many, or unbalanced braces
    OPRT_DB_JSON_PARSE = -802,       // unreadable JSON
    OPRT_DB_JSON_TYPE = -803,        // member of the wrong JSON type, or a required member missing
    OPRT_DB_WRITE_FAIL = -934,       // the store refused a write or delete
    OPRT_DB_READ_FAIL = -935,        // the store failed to read, or the identity record is missing
    OPRT_GW_IDENTITY_INVALID = -936, // the identity record is unusable
    OPRT_CRC32_MISMATCH = -939,      // payload CRC mismatch
    OPRT_LOG_SEQ_FROZEN = -1200,     // the sequence holds an error entry
    OPRT_LOG_SEQ_NOT_FROZEN = -1201, // no error entry: nothing to upload
};
