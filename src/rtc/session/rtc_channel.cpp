#include "rtc/session/rtc_channel.h"

#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_ctx.h"
#include "rtc/session/rtc_p2p_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{

constexpr int kIv = 16;
constexpr int kSlack = 168; // head room, IV and KCP header fit in it with the padded chunk
constexpr uint32_t kWindowUnit = 1600;

int on_output(const char* buf, int len, ikcpcb*, void* user)
{
    return rtc_session_output(static_cast<rtc_channel*>(user), reinterpret_cast<const uint8_t*>(buf), len);
}

int on_process(void* user, int length, const char* payload, char* dst)
{
    auto* ch = static_cast<rtc_channel*>(user);
    if (!ch->crypto_ready) {
        return -1;
    }
    return rtc_channel_decrypt(&ch->dec, length, reinterpret_cast<const uint8_t*>(payload),
                               reinterpret_cast<uint8_t*>(dst));
}

void stamp(std::atomic<uint64_t>& at)
{
    uint64_t zero = 0;
    at.compare_exchange_strong(zero, ravu_p2p_misc_get_current_time_ms());
}

// The clock counts whole milliseconds: a difference of exactly timeout_ms may
// be up to one short of it, so only a greater one has surely waited it out.
bool expired(uint64_t since_ms, int timeout_ms)
{
    return ravu_p2p_misc_get_current_time_ms() - since_ms > static_cast<uint64_t>(timeout_ms);
}

// Waits until the loop delivers data or closes the channel, or until the
// read's time-out (negative: none) has passed since empty_since.
void wait_readable(rtc_channel* ch, uint64_t empty_since, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(ch->read_lock);
    ch->readers_waiting++;
    if (ch->kcp->nrcv_que.load() == 0 && ravu_mbuf_queue_get_status(ch->rcvq) == 0) {
        if (timeout_ms < 0) {
            ch->readable.wait(lock);
        } else {
            const uint64_t waited = ravu_p2p_misc_get_current_time_ms() - empty_since;
            const uint64_t left =
                static_cast<uint64_t>(timeout_ms) + 1 - std::min<uint64_t>(waited, timeout_ms);
            ch->readable.wait_for(lock, std::chrono::milliseconds(left));
        }
    }
    ch->readers_waiting--;
}

// Queues one chunk as an encrypted message. 1 taken, 0 no room, -1 failed.
int queue_chunk(rtc_channel* ch, const uint8_t* chunk, int n)
{
    const int pad = 16 - (n % 16);
    const int body = n + pad;
    ravu_mbuf* m = ravu_mbuf_alloc(ch->sndq, body + kSlack, IKCP_MBUF_HEADROOM);
    if (m == nullptr) {
        return 0;
    }
    std::array<uint8_t, RTC_CHANNEL_CHUNK + 16> plain{};
    memcpy(plain.data(), chunk, static_cast<size_t>(n));
    memset(plain.data() + n, pad, static_cast<size_t>(pad));
    uint8_t* out = m->data;
    uint8_t iv[kIv];
    int rc = ctx_random_iv(ch->owner->s->ctx, out, kIv);
    if (rc == 0) {
        memcpy(iv, out, kIv);
        rc = mbedtls_aes_crypt_cbc(&ch->enc, MBEDTLS_AES_ENCRYPT, static_cast<size_t>(body), iv, plain.data(),
                                   out + kIv);
    }
    if (rc != 0) {
        ravu_p2p_log_error("aes encrypt failed, ret = %d\n", rc);
        ravu_mbuf_free(m);
        return -1;
    }
    return ikcp_send_mbuf(ch->kcp, m, kIv + body) == 0 ? 1 : -1;
}

} // namespace

int rtc_channel_decrypt(mbedtls_aes_context* dec, int length, const uint8_t* payload, uint8_t* dst)
{
    if (length <= kIv || length % 16 != 0) {
        return -1;
    }
    uint8_t iv[kIv];
    memcpy(iv, payload, kIv);
    const int plain = length - kIv;
    const int rc =
        mbedtls_aes_crypt_cbc(dec, MBEDTLS_AES_DECRYPT, static_cast<size_t>(plain), iv, payload + kIv, dst);
    if (rc != 0) {
        return rc;
    }
    const int p = dst[plain - 1];
    return (p <= 16 && p < plain) ? plain - p : 0;
}

int rtc_channel_create(rtc_channel* ch, rtc_p2p_session* owner, uint32_t index, uint32_t conv,
                       uint32_t snd_bytes, uint32_t rcv_bytes, ravu_mem_pool* pool)
{
    ch->owner = owner;
    ch->index = index;
    ch->conv = conv;
    mbedtls_aes_init(&ch->enc);
    mbedtls_aes_init(&ch->dec);
    ch->sndq = ravu_mbuf_queue_create(static_cast<int32_t>(snd_bytes), pool);
    ch->rcvq = ravu_mbuf_queue_create(static_cast<int32_t>(rcv_bytes), pool);
    if (ch->sndq == nullptr || ch->rcvq == nullptr) {
        return -1;
    }
    ch->kcp = ikcp_create(conv, ch, ch->sndq, ch->rcvq);
    if (ch->kcp == nullptr) {
        return -1;
    }
    ikcp_setoutput(ch->kcp, on_output);
    ikcp_wndsize(ch->kcp, static_cast<int>(snd_bytes / kWindowUnit),
                 static_cast<int>(rcv_bytes / kWindowUnit));
    ikcp_nodelay(ch->kcp, 0, 10, 20, 1);
    ikcp_setmtu(ch->kcp, 1400);
    ikcp_setprocesspkt(ch->kcp, on_process);
    return 0;
}

int rtc_channel_set_key(rtc_channel* ch, const uint8_t key[RTC_CHANNEL_KEY])
{
    if (mbedtls_aes_setkey_enc(&ch->enc, key, 128) != 0 || mbedtls_aes_setkey_dec(&ch->dec, key, 128) != 0) {
        return -1;
    }
    ch->crypto_ready = true;
    return 0;
}

void rtc_channel_wake_readers(rtc_channel* ch)
{
    if (ch->readers_waiting.load() > 0) {
        // Taking the lock orders this after a reader's last look before its wait.
        std::lock_guard<std::mutex> guard(ch->read_lock);
        ch->readable.notify_all();
    }
}

void rtc_channel_close(rtc_channel* ch)
{
    if (ch->sndq != nullptr) {
        ravu_mbuf_queue_close(ch->sndq);
    }
    if (ch->rcvq != nullptr) {
        ravu_mbuf_queue_close(ch->rcvq);
    }
    rtc_channel_wake_readers(ch);
}

void rtc_channel_destroy(rtc_channel* ch)
{
    if (ch->kcp != nullptr) {
        ikcp_release(ch->kcp); // frees its segments back to the queues
        ch->kcp = nullptr;
    }
    if (ch->sndq != nullptr) {
        ravu_mbuf_queue_destroy(ch->sndq);
    }
    if (ch->rcvq != nullptr) {
        ravu_mbuf_queue_destroy(ch->rcvq);
    }
    mbedtls_aes_free(&ch->enc);
    mbedtls_aes_free(&ch->dec);
}

int rtc_channel_write(rtc_channel* ch, int32_t handle, const uint8_t* buf, int len, int timeout_ms)
{
    if (len < 1 || buf == nullptr) {
        return -3;
    }
    // A session whose set-up failed has no key: nothing goes through its cipher.
    if (!ch->crypto_ready) {
        ravu_p2p_log_warn("rtc %d channel %u has no key: nothing written\n", handle, ch->index);
        return -3;
    }
    std::lock_guard<std::mutex> one_writer(ch->writer);
    if (ch->first_write_ms == 0) {
        stamp(ch->first_write_ms);
        ravu_p2p_log_info("channel %u first write\n", ch->index);
    }
    int taken = 0;
    uint64_t full_since = 0;
    while (taken < len) {
        if (ravu_mbuf_queue_get_status(ch->sndq) != 0) {
            ravu_p2p_log_info("rtc %d channel %u over\n", handle, ch->index);
            if (taken == 0) {
                ravu_p2p_log_info("rtc %d channel %u send rc = %d\n", handle, ch->index, -13);
                return -13;
            }
            break;
        }
        const int n = std::min(len - taken, static_cast<int>(RTC_CHANNEL_CHUNK));
        // A queue whose budget cannot hold the next chunk counts as full.
        const int r = queue_chunk(ch, buf + taken, n);
        if (r > 0) {
            taken += n;
            full_since = 0;
            continue;
        }
        if (r < 0) {
            break; // a failed encryption ends the write with what was taken
        }
        if (timeout_ms == 0) {
            break;
        }
        if (full_since == 0) {
            full_since = ravu_p2p_misc_get_current_time_ms();
        } else if (timeout_ms > 0 && expired(full_since, timeout_ms)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ch->write_bytes += static_cast<uint64_t>(taken);
    // One wake-up until the loop has flushed; none while the loop keeps its
    // own rhythm, whose next pass sends it.
    if (taken > 0 && !ch->flush_wanted.exchange(true) && !ch->owner->paced.load()) {
        ctx_worker_wakeup(ch->owner->s->ctx);
    }
    ravu_p2p_log_debug("channel id %u, send rc = %d\n", ch->index, taken);
    return taken > 0 ? taken : -3;
}

int rtc_channel_room(rtc_channel* ch, int len)
{
    if (len < 1) {
        return -3;
    }
    if (ravu_mbuf_queue_get_status(ch->sndq) != 0) {
        return -13;
    }
    // Each chunk takes one budget unit; counted down, so the pool's rounding never overshoots.
    const int32_t free_bytes = ravu_mbuf_queue_get_free_size(ch->sndq);
    const int units = free_bytes > 0 ? free_bytes / RAVU_MBUF_ACCOUNT_SIZE : 0;
    const int chunks = (len + static_cast<int>(RTC_CHANNEL_CHUNK) - 1) / static_cast<int>(RTC_CHANNEL_CHUNK);
    return units / chunks;
}

int rtc_channel_read(rtc_channel* ch, uint8_t* buf, int* len, int timeout_ms)
{
    const int capacity = *len;
    *len = 0;
    stamp(ch->first_read_try_ms);
    uint64_t empty_since = 0;
    for (;;) {
        if (ravu_mbuf_queue_get_status(ch->rcvq) != 0) {
            return -13;
        }
        const int n =
            capacity > 0 ? ikcp_recv_mbufwithdata(ch->kcp, reinterpret_cast<char*>(buf), capacity) : 0;
        if (n > 0) {
            stamp(ch->first_read_ms);
            ch->read_bytes += static_cast<uint64_t>(n);
            *len = n;
            if (ch->kcp->probe.load() != 0 && !ch->flush_wanted.exchange(true)) {
                ctx_worker_wakeup(ch->owner->s->ctx); // the read made room: the peer hears it now
            }
            return 0;
        }
        if (empty_since == 0) {
            empty_since = ravu_p2p_misc_get_current_time_ms();
        }
        if (timeout_ms == 0 || (timeout_ms > 0 && expired(empty_since, timeout_ms))) {
            return -3;
        }
        wait_readable(ch, empty_since, timeout_ms);
    }
}
