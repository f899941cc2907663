/*
 * Downloads a firmware image through a consumer callback, resuming with ranged GETs after each
 * failed try, and fetches a picture into a caller's buffer. One FileCtx carries the whole
 * download. httpc_get_file_v10 fills it and loops over the tries. getfile_cb reads each answer
 * into the working buffer, hands it to the consumer and hashes the bytes the consumer takes.
 * move_due and below_floor keep the floor-rate deadline. After the last byte, the file's SHA-256
 * as upper-case hex is keyed into the returned HMAC.
 */
#include "cloud/api/gw_file_download.h"

#include "base/crypto/sha256.h"
#include "base/log/log.h"
#include "base/mem/pool_ptr.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/system.h"
#include "cloud/api/cloud_api.h"
#include "cloud/httpc/http_inf.h"
#include "platform/mono_clock.h"
#include "platform/settings.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{

// State shared by every try of one download. received, held, the hash and the deadline carry from
// try to try, while attempt and expected are reset before each request.
struct FileCtx {
    std::unique_ptr<BYTE_T, PoolFree> buf;
    UINT_T buf_len = 0;
    UINT_T held = 0;     // bytes the consumer left at the buffer start
    UINT_T received = 0; // bytes of the file received so far
    UINT_T attempt = 0;  // of them, in this attempt
    UINT_T expected = 0; // bytes this attempt's answer must bring
    // Set when a failure must not be retried; the try loop returns at once when it sees it.
    bool aborted = false;
    // Hashes only the bytes the consumer has taken, in order, so a byte it holds is hashed once,
    // when it is released.
    sha2_context sha{};
    HTTP_GW_GET_FILE_DATA_CB cb = nullptr;
    VOID_T* priv = nullptr;
    UINT_T total_len = 0;
    uint64_t began_ms = 0; // the first request
    UINT_T floor_bps = 0;
    uint64_t grace_ms = 0;
    // When the floor fails unless more of the image comes: every wait of
    // the download for bytes (each header, interim answer and body of
    // every try) ends there, so no host holds it longer than the floor.
    uint64_t due_ms = 0;
};

// Sets due_ms to the first millisecond at which httpc_get_file_too_slow would call the current
// byte count too slow. With floor 32768, grace 30000 ms and 1638400 bytes received, due is began +
// max(30000, 50000) + 1 = began + 50001. At 50000 ms, 1638400000 is not below 32768 * 50000; at
// 50001 ms it is.
VOID_T move_due(FileCtx* c)
{
    // A floor of 0 turns the rate check off, so there is no deadline.
    if (c->floor_bps == 0) {
        c->due_ms = UINT64_MAX;
        return;
    }
    c->due_ms =
        c->began_ms + std::max<uint64_t>(c->grace_ms, uint64_t{c->received} * 1000 / c->floor_bps) + 1;
}

// Rates and seconds of up to 9 digits, as the settings file has always taken.
constexpr unsigned long kSettingMax = 999999999UL;

// The floor rate judged now; logs once when it fell below.
bool below_floor(FileCtx* c)
{
    const uint64_t elapsed = plat_monotonic_ms() - c->began_ms;
    if (!httpc_get_file_too_slow(c->received, elapsed, c->floor_bps, c->grace_ms)) {
        return false;
    }
    PR_ERR("download given up: %u bytes in %llu ms, below %u bytes/s", c->received,
           static_cast<unsigned long long>(elapsed), c->floor_bps);
    // Marks the failure as final, so the try loop does not try again.
    c->aborted = true;
    return true;
}

OPERATE_RET getfile_cb(HTTP_INF_H_S* h)
{
    auto* c = static_cast<FileCtx*>(h->pri_data);
    if (h->chunked) {
        PR_ERR("chunked download refused");
        return OPRT_COM_ERROR;
    }
    // The offer bounds the file: an answer of any other length (a host that
    // ignores the range, a longer or shorter image) is refused before a byte
    // reaches the consumer, and is not tried again.
    if (h->content_len != c->expected || (h->status_code != 200 && h->status_code != 206)) {
        PR_ERR("file answer refused: status %d, %u bytes for %u offered", h->status_code, h->content_len,
               c->expected);
        c->aborted = true;
        return OPRT_HTTP_FILE_SIZE_MISMATCH;
    }
    // Reads until this answer has brought expected bytes. Bytes the consumer holds stay at the
    // buffer start, and new ones are appended behind them.
    while (c->attempt < c->expected) {
        // With no free room, a read of 0 bytes would look like the end of the answer, so the
        // download ends here instead.
        if (c->held >= c->buf_len) {
            PR_ERR("consumer holds the whole buffer");
            c->aborted = true;
            return OPRT_COM_ERROR;
        }
        // Never asks past the end of the offered answer, so the consumer sees at most total_len
        // bytes in all.
        const UINT_T room = std::min(c->buf_len - c->held, c->expected - c->attempt);
        const INT_T n = h->recv(h->hand, c->buf.get() + c->held, room);
        // A failed read is not marked aborted, so the next try resumes from received.
        if (n < 0) {
            PR_ERR("socket rev error %d", n);
            PR_ERR("download error this time %d", n);
            return OPRT_HTTPC_RECV_FAILED;
        }
        // Leaves the loop short; the length check after the loop turns this into a short answer
        // that can be retried.
        if (n == 0) {
            PR_DEBUG("socket rev empty this time");
            break;
        }
        if (static_cast<UINT_T>(n) > room) {
            PR_ERR("read of %d bytes beyond the %u asked", n, room);
            c->aborted = true;
            return OPRT_HTTP_FILE_SIZE_MISMATCH;
        }
        // The consumer is given the held bytes again, together with the new ones.
        const UINT_T len = c->held + static_cast<UINT_T>(n);
        // received is raised before the callback, so offset includes the new bytes.
        c->received += static_cast<UINT_T>(n);
        c->attempt += static_cast<UINT_T>(n);
        move_due(c);
        // The rate is not judged on the read that completes the answer, so a download that
        // finishes is never failed for speed.
        if (c->attempt < c->expected && below_floor(c)) {
            return OPRT_HTTP_FILE_TOO_SLOW;
        }
        UINT_T remain = 0;
        const INT_T rc = c->cb(c->priv, c->total_len, c->received, c->buf.get(), len, &remain);
        if (rc != 0) {
            PR_ERR("data handle error %d", rc);
            c->aborted = true;
            return rc;
        }
        // A remain larger than len is cut to len, so the hash and the move stay inside the buffer.
        if (remain > len) {
            remain = len;
        }
        // Only the consumed prefix is hashed. The rest moves to the buffer start and is held for
        // the next delivery, even across tries, since the next range starts at received.
        sha2_update(&c->sha, c->buf.get(), len - remain);
        std::memmove(c->buf.get(), c->buf.get() + (len - remain), remain);
        c->held = remain;
        PR_TRACE("download %u bytes and handle remain %u bytes", len - remain, remain);
    }
    PR_DEBUG("This Time Download %u Byte. Offset:%u", c->attempt, c->received);
    // Reached when a read returned 0 before expected bytes came. It is not aborted, so the caller
    // resumes from received.
    if (c->attempt < h->content_len) {
        PR_ERR("download finish this time.But Content Is Not Enough %u %u", c->attempt, h->content_len);
        return OPRT_HTTPC_CONTENT_SHORT;
    }
    PR_DEBUG("download success this time");
    return OPRT_OK;
}

// Each call reads from offset 0, because every try asks for the whole picture.
OPERATE_RET getpic_cb(HTTP_INF_H_S* h)
{
    auto* pic = static_cast<HTTP_DOWN_PIC_S*>(h->pri_data);
    if (h->chunked) {
        PR_ERR("chunked download refused");
        return OPRT_COM_ERROR;
    }
    pic->recv = 0;
    // Stops at the announced length or at the buffer's capacity, whichever comes first; an answer
    // larger than cap then ends short.
    while (pic->recv < h->content_len && pic->recv < pic->cap) {
        const INT_T n = h->recv(h->hand, pic->buf + pic->recv, pic->cap - pic->recv);
        if (n < 0) {
            PR_ERR("socket rev error %d", n);
            return OPRT_HTTPC_RECV_FAILED;
        }
        if (n == 0) {
            break;
        }
        pic->recv += static_cast<UINT_T>(n);
    }
    // cap is overwritten with the byte count; httpc_get_pic restores it before each try.
    pic->cap = pic->recv;
    if (pic->recv < h->content_len) {
        PR_ERR("download finish this time.But Content Is Not Enough %u %u", pic->recv, h->content_len);
        return OPRT_HTTPC_CONTENT_SHORT;
    }
    return OPRT_OK;
}

} // namespace

BOOL_T httpc_get_file_too_slow(UINT_T received, uint64_t elapsed_ms, UINT_T floor_bps, uint64_t grace_ms)
{
    // Within the grace period nothing is too slow, whatever the count.
    if (elapsed_ms <= grace_ms) {
        return FALSE;
    }
    // Compares received per elapsed second with floor_bps by cross-multiplying in 64 bits, with no
    // division. With floor 32768, 40000 ms and 1000000 bytes, 1000000000 < 1310720000, so the
    // download is too slow.
    return uint64_t{received} * 1000 < uint64_t{floor_bps} * elapsed_ms ? TRUE : FALSE;
}

OPERATE_RET httpc_get_file_v10(const CHAR_T* url, UINT_T mlk_buf_len, HTTP_GW_GET_FILE_DATA_CB gfd_cb,
                               VOID_T* priv_data, UINT_T total_len, const BYTE_T* p_key, UINT_T key_len,
                               BYTE_T* file_hmac)
{
    // A null key is accepted only with a zero key length.
    if (url == nullptr || mlk_buf_len == 0 || gfd_cb == nullptr || file_hmac == nullptr || total_len == 0 ||
        (p_key == nullptr && key_len != 0)) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    FileCtx c;
    c.buf.reset(static_cast<BYTE_T*>(Malloc(mlk_buf_len)));
    if (!c.buf) {
        PR_ERR("malloc fails %u", mlk_buf_len);
        return OPRT_MALLOC_FAILED;
    }
    c.buf_len = mlk_buf_len;
    c.cb = gfd_cb;
    c.priv = priv_data;
    c.total_len = total_len;
    sha2_starts(&c.sha, 0);
    // Both settings are read afresh at each download and clamped to 9 digits. The grace period is
    // read in seconds and kept in milliseconds.
    c.floor_bps = static_cast<UINT_T>(
        plat_setting_uint(HTTP_FILE_FLOOR_SETTING, HTTP_FILE_FLOOR_DEFAULT_BPS, kSettingMax));
    c.grace_ms =
        uint64_t{plat_setting_uint(HTTP_FILE_GRACE_SETTING, HTTP_FILE_GRACE_DEFAULT_S, kSettingMax)} * 1000;
    c.began_ms = plat_monotonic_ms();
    // With nothing received yet, the first deadline is began + grace + 1.
    move_due(&c);
    PR_DEBUG("begin to download file. total_len:%u url:%s", total_len, log_esc(url).s);
    OPERATE_RET rc = OPRT_OK;
    for (INT_T attempt = 1; attempt <= HTTP_GET_FILE_TRIES; ++attempt) {
        // Checked before each request, so no try starts once the floor has failed.
        if (below_floor(&c)) {
            return OPRT_HTTP_FILE_TOO_SLOW;
        }
        // Each try asks for the rest of the file from received, and the answer must announce
        // exactly that length.
        const UINT_T to_go = total_len > c.received ? total_len - c.received : 0;
        PR_DEBUG("try:%d offset:%u total_size:%u", attempt, c.received, to_go);
        c.attempt = 0;
        c.expected = to_go;
        // due_ms is passed by address, so moves made by move_due while the body is read are
        // visible to the call.
        rc = http_inf_client_get_file_until(url, getfile_cb, &c, c.received, to_go, &c.due_ms);
        if (rc == OPRT_OK) {
            PR_DEBUG("download file finish");
            break;
        }
        if (c.aborted) {
            return rc;
        }
        if (rc == OPRT_HTTP_NOT_SUPPORT_RANGE) {
            // A full body from byte 0 may only start a download, never continue one.
            if (c.received != 0) {
                PR_ERR("Server Not Support Range Mode at offset %u", c.received);
                return rc;
            }
            PR_NOTICE("Server Not Support Range Mode. Try Download in Full Mode Once");
            // Full mode expects the whole file from byte 0 in one answer, and its failure is not
            // retried.
            c.attempt = 0;
            c.expected = total_len;
            c.held = 0;
            rc = http_inf_client_get_until(url, getfile_cb, &c, &c.due_ms);
            if (rc != OPRT_OK) {
                return rc;
            }
            break;
        }
        // The last try's error is returned without sleeping.
        if (attempt == HTTP_GET_FILE_TRIES) {
            return rc;
        }
        if (below_floor(&c)) {
            return OPRT_HTTP_FILE_TOO_SLOW;
        }
        // No longer than the floor allows: the next check comes at its due time.
        const uint64_t now = plat_monotonic_ms();
        // Sleeps the retry pause, cut short to the time left before due_ms. With due_ms 1200 ms
        // away it sleeps 1200 ms, and the check at the top of the loop then fails the download if
        // no bytes came.
        SystemSleep(static_cast<TIME_MS>(
            std::min<uint64_t>(HTTP_GET_FILE_RETRY_MS, c.due_ms > now ? c.due_ms - now : 0)));
    }
    // Reached only after a successful try. The digest becomes 64 upper-case hex characters, and
    // that text, not the raw digest, is the HMAC message.
    BYTE_T digest[32];
    sha2_finish(&c.sha, digest);
    CHAR_T hex[65];
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    hex[64] = '\0';
    sha2_hmac(p_key, key_len, reinterpret_cast<const BYTE_T*>(hex), 64, file_hmac, 0);
    return OPRT_OK;
}

OPERATE_RET http_gw_download_file(const CHAR_T* url, UINT_T mlk_buf_len, HTTP_GW_GET_FILE_DATA_CB gfd_cb,
                                  VOID_T* priv_data, UINT_T total_len, const BYTE_T* p_key, UINT_T key_len,
                                  BYTE_T* file_hmac)
{
    return httpc_get_file_v10(url, mlk_buf_len, gfd_cb, priv_data, total_len, p_key, key_len, file_hmac);
}

OPERATE_RET httpc_get_pic(const CHAR_T* url, HTTP_DOWN_PIC_S* down_pic)
{
    if (url == nullptr || down_pic == nullptr || down_pic->buf == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("begin to download file. url:%s", log_esc(url).s);
    // getpic_cb overwrites cap with the byte count, so the caller's capacity is kept here and
    // restored before each try.
    const UINT_T cap = down_pic->cap;
    OPERATE_RET rc = OPRT_OK;
    for (INT_T attempt = 1; attempt <= HTTP_GET_PIC_TRIES; ++attempt) {
        PR_DEBUG("try:%d", attempt);
        down_pic->cap = cap;
        rc = http_inf_client_get(url, getpic_cb, down_pic);
        if (rc == OPRT_OK) {
            PR_DEBUG("download file finish");
            return OPRT_OK;
        }
        // Sleeps only between tries, not after the last one.
        if (attempt < HTTP_GET_PIC_TRIES) {
            SystemSleep(HTTP_GET_FILE_RETRY_MS);
        }
    }
    return rc;
}

OPERATE_RET http_gw_download_pic(const CHAR_T* url, HTTP_DOWN_PIC_S* down_pic)
{
    return httpc_get_pic(url, down_pic);
}
