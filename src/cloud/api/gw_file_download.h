// Resumable firmware download with its file HMAC, and the picture download.
#pragma once

#include "base/types.h"

// The firmware consumer: given the received bytes it has not taken yet (buf,
// len) and the count of bytes received so far (offset, the new ones
// included: total_len at the last delivery), it sets *remain to how many of
// them it leaves for later; non-zero aborts the download with that code.
typedef INT_T (*HTTP_GW_GET_FILE_DATA_CB)(VOID_T* priv_data, UINT_T total_len, UINT_T offset, BYTE_T* buf,
                                          UINT_T len, UINT_T* remain);

#define HTTP_GET_FILE_TRIES 20
// An answer whose length is not the rest of the offered size, or whose status
// is neither 200 nor 206.
#define OPRT_HTTP_FILE_SIZE_MISMATCH (-937)
#define HTTP_GET_FILE_RETRY_MS 5000
// The download fell below its floor rate (see httpc_get_file_too_slow).
#define OPRT_HTTP_FILE_TOO_SLOW (-941)

// The floor rate: once the grace period has passed since the first request,
// the bytes received must average at least the floor, so a download ends
// at the latest after max(grace, offered size / floor) plus one network
// wait (a connect, a header or one read). Settings, read at each download.
#define HTTP_FILE_FLOOR_SETTING "upgrade.download_floor_bps"
#define HTTP_FILE_FLOOR_DEFAULT_BPS 32768U
#define HTTP_FILE_GRACE_SETTING "upgrade.download_grace_s"
#define HTTP_FILE_GRACE_DEFAULT_S 30U
// TRUE when received bytes after elapsed_ms fall below floor_bps, grace_ms passed.
BOOL_T httpc_get_file_too_slow(UINT_T received, uint64_t elapsed_ms, UINT_T floor_bps, uint64_t grace_ms);

// Up to 20 ranged attempts 5 s apart, each resuming where the last ended,
// while the floor rate holds (else -941, checked between attempts and after
// each read).
// A server without ranges gets one full GET, but only while nothing has been
// received; at an offset it ends the download with -719. A consumer that
// leaves the whole working buffer held ends it with -1. total_len (not 0)
// bounds the file: the consumer never sees more, and an answer announcing
// any other length than the rest of it ends the download with -937 before
// its body is read. On success file_hmac
// (32 bytes) = HMAC-SHA256(p_key, upper-case hex of the file's SHA-256).
OPERATE_RET httpc_get_file_v10(const CHAR_T* url, UINT_T mlk_buf_len, HTTP_GW_GET_FILE_DATA_CB gfd_cb,
                               VOID_T* priv_data, UINT_T total_len, const BYTE_T* p_key, UINT_T key_len,
                               BYTE_T* file_hmac);
OPERATE_RET http_gw_download_file(const CHAR_T* url, UINT_T mlk_buf_len, HTTP_GW_GET_FILE_DATA_CB gfd_cb,
                                  VOID_T* priv_data, UINT_T total_len, const BYTE_T* p_key, UINT_T key_len,
                                  BYTE_T* file_hmac);

// A picture fetched into the caller's buffer; at the end `cap` holds the
// total received.
typedef struct {
    UINT_T reserved;
    BYTE_T* buf;
    UINT_T cap;
    UINT_T recv;
} HTTP_DOWN_PIC_S;

#define HTTP_GET_PIC_TRIES 2

OPERATE_RET httpc_get_pic(const CHAR_T* url, HTTP_DOWN_PIC_S* down_pic);
OPERATE_RET http_gw_download_pic(const CHAR_T* url, HTTP_DOWN_PIC_S* down_pic);
