// Basic types and result codes shared by every module of the SDK.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixed-width aliases and result codes used across the SDK: the *_T names map onto <cstdint> types
// of the stated width, BOOL_T is a plain int paired with TRUE and FALSE, and calls report an
// OPERATE_RET where 0 is success and a negative value names the failure.
typedef int OPERATE_RET;
typedef int BOOL_T;
typedef uint8_t BYTE_T;
typedef uint8_t UCHAR_T;
typedef char CHAR_T;
typedef signed char SCHAR_T;
typedef int16_t SHORT_T;
typedef uint16_t USHORT_T;
typedef int32_t INT_T;
typedef uint32_t UINT_T;
typedef uint32_t ULONG_T;
typedef int64_t INT64_T;
typedef uint64_t UINT64_T;
typedef float FLOAT_T;
typedef double DOUBLE_T;
typedef void VOID_T;
// TIME_T, TIME_S and TIME_MS are all 32-bit unsigned; only SYS_TICK_T is 64 bits wide.
typedef uint32_t TIME_T;
typedef uint32_t TIME_S;
typedef uint32_t TIME_MS;
typedef uint64_t SYS_TICK_T;

#ifndef TRUE
// Defined only when absent, so a platform header that already gives TRUE keeps its own.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Result codes (0 success, negative failure).
enum : OPERATE_RET {
    OPRT_OK = 0,
    OPRT_COM_ERROR = -1,
    OPRT_INVALID_PARM = -2,
    OPRT_MALLOC_FAILED = -3,
    OPRT_CR_MUTEX_ERR = -104,
    OPRT_MUTEX_LOCK_ERR = -105,
    OPRT_MUTEX_UNLOCK_ERR = -108,
    OPRT_MUTEX_RELEASE_ERR = -109,
    OPRT_MEM_PARTITION_MUTEX_ERR = -110,
    OPRT_MEM_PARTITION_EMPTY = -111,
    OPRT_MEM_PARTITION_FULL = -112,
    OPRT_MEM_PARTITION_NOT_FOUND = -113,
    OPRT_LOG_MODULE_NOT_REGISTERED = -114,
    OPRT_INIT_SEM_FAILED = -201,
    OPRT_WAIT_SEM_FAILED = -202,
    OPRT_POST_SEM_FAILED = -203,
    OPRT_THRD_CR_FAILED = -302,
    OPRT_TIMER_ID_EXIST = -401,
    OPRT_TIMER_ID_NOT_FOUND = -402,
    OPRT_TIMER_ID_INVALID = -403,
    OPRT_MSG_NOT_FOUND = -501,
    OPRT_MSG_LIST_EMPTY = -502,
    OPRT_KVS_KEY_NOT_FOUND = -901,
    OPRT_LOG_FILTERED = -1002,
    OPRT_LOG_FORMAT_FAILED = -1003,
};
