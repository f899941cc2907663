// The provisioning sender.
#include "device/prov/thing_config.h"

#include "base/crypto/aes.h"
#include "base/crypto/crc32.h"
#include "base/log/log.h"
#include "base/net/uni_network.h"
#include "base/outside_text/json_int.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "base/queue/cmmod.h"
#include "device/prov/ez_key.h"
#include "device_core/gw_cntl.h"

#include <array>
#include <cstring>
#include <mutex>

namespace
{
// Sixty header datagrams run per cycle, cycling through the three head entries, so each is sent 20
// times before the bodies begin.
constexpr UINT_T kHeaderCount = 60;
// After each header run the bodies go out in the order SSID, password, token, five passes in all,
// and then the cycle returns to the header.
constexpr UINT_T kBodyRepeats = 5;
// thing_config_start raises any smaller requested timeout, in seconds, to this floor.
constexpr UINT_T kMinTimeout = 30;

using Body = std::array<MULTICAST_DATA_S, THING_CONFIG_MAX_PACK>;

// Holds all state of the single sender. Every field is guarded by `lock`, because the timer
// handler and the public calls reach it from different threads.
struct ThingConfig {
    std::mutex lock;
    BYTE_T sending = 0;
    // send_one creates this lazily on the first datagram and again after a failed send has closed
    // it; it is -1 while no socket is open.
    INT_T socket = -1;
    // A one-shot timer message that each tick re-arms. It is held while sending, and detach_locked
    // hands it out for release.
    TM_MSG_S* tc_tm = nullptr;
    std::array<MULTICAST_DATA_S, 3> head{};
    BYTE_T ssid_pack = 0;
    Body body_ssid{};
    BYTE_T pswd_pack = 0;
    Body body_pswd{};
    BYTE_T token_pack = 0;
    Body body_token{};
    // Holds seconds after the floor has been applied. The run ends once send_count reaches timeout
    // × 100 datagrams, e.g. 30 gives 3000.
    UINT_T timeout = 0;
    UINT_T send_repeat = 0;
    UINT_T send_count = 0;
    // Where the cycle stands: phase 0 header, 1 SSID, 2 password, 3 token.
    BYTE_T phase = 0;
    // Index within the current phase: 0..59 in the header, 0..pack-1 in a body.
    UINT_T pos = 0;
    THING_CONFIG_SOCKET_CB socket_cb = nullptr;
    // Gap between datagrams in ms; after every 500th datagram pause_ms is used instead.
    TIME_MS step_ms = 10;
    TIME_MS pause_ms = 1000;
};

ThingConfig s_tc;

VOID_T close_socket()
{
    if (s_tc.socket >= 0) {
        unw_close(s_tc.socket);
        s_tc.socket = -1;
    }
}

// The next datagram of the cycle; advances it.
MULTICAST_DATA_S next_datagram()
{
    MULTICAST_DATA_S d{};
    switch (s_tc.phase) {
    case 0:
        d = s_tc.head[s_tc.pos % 3];
        if (++s_tc.pos >= kHeaderCount) {
            s_tc.pos = 0;
            s_tc.phase = 1;
            // Leaving the header resets send_repeat, so each cycle counts five fresh body passes.
            s_tc.send_repeat = 0;
        }
        break;
    case 1:
        d = s_tc.body_ssid[s_tc.pos];
        if (++s_tc.pos >= s_tc.ssid_pack) {
            s_tc.pos = 0;
            s_tc.phase = 2;
        }
        break;
    case 2:
        d = s_tc.body_pswd[s_tc.pos];
        if (++s_tc.pos >= s_tc.pswd_pack) {
            s_tc.pos = 0;
            s_tc.phase = 3;
        }
        break;
    default:
        d = s_tc.body_token[s_tc.pos];
        if (++s_tc.pos >= s_tc.token_pack) {
            s_tc.pos = 0;
            // After the token body, the pass count picks the next phase: passes 1 to 4 go back to
            // the SSID, and the fifth goes back to the header.
            s_tc.phase = ++s_tc.send_repeat < kBodyRepeats ? 1 : 0;
        }
        break;
    }
    return d;
}

// Sends one datagram whose whole message sits in the multicast destination address; the payload is
// a single zero byte.
VOID_T send_one(const MULTICAST_DATA_S& d)
{
    if (s_tc.socket < 0) {
        const INT_T fd = unw_socket_create(PROTOCOL_UDP);
        if (fd < 0) {
            PR_ERR("thing_config socket create failed");
            return;
        }
        s_tc.socket = fd;
        // The callback sees each new socket before its first send. If it fails, the socket is
        // closed and this datagram dropped, and the next datagram tries again with a new socket.
        if (s_tc.socket_cb != nullptr) {
            const OPERATE_RET ret = s_tc.socket_cb(fd);
            if (ret != OPRT_OK) {
                PR_ERR("s_socket_cb failed... ret:%d", ret);
                close_socket();
                return;
            }
        }
    }
    // Builds the address octets 226.seq.high.low, e.g. seq 0x43, high 0x61 and low 0x62 give
    // 226.67.97.98.
    const UNW_IP_ADDR_T addr = (226U << 24) | (static_cast<UINT_T>(d.seq) << 16) |
                               (static_cast<UINT_T>(d.data_high) << 8) | d.data_low;
    const BYTE_T payload = 0;
    if (unw_send_to(s_tc.socket, &payload, 1, addr, THING_CONFIG_PORT) < 0) {
        PR_ERR("thingconfig sendto failed... errno:%d", unw_get_errno());
        // Closing after a failed send makes the next call create a fresh socket.
        close_socket();
    }
}

// Detaches the running state under the lock; what needs no lock is released after.
TM_MSG_S* detach_locked()
{
    // The caller must hold `lock`. The timer pointer and sending are cleared before the timer is
    // returned, so a tick that runs afterwards returns at its sending check.
    TM_MSG_S* tm = s_tc.tc_tm;
    s_tc.tc_tm = nullptr;
    s_tc.sending = 0;
    close_socket();
    return tm;
}

VOID_T send_tick(TM_MSG_S*)
{
    TM_MSG_S* done = nullptr;
    {
        std::lock_guard<std::mutex> g(s_tc.lock);
        if (!s_tc.sending) {
            return;
        }
        send_one(next_datagram());
        ++s_tc.send_count;
        // For example, timeout 30 with a 10 ms step gives 3000 datagrams: about 30 s of sending
        // plus one pause_ms per 500 sent.
        if (s_tc.send_count >= s_tc.timeout * 100U) {
            PR_NOTICE("send finish...");
            done = detach_locked();
        } else {
            TIME_MS next = s_tc.step_ms;
            if (s_tc.send_count % 500U == 0) {
                PR_DEBUG(">>>>>>>>>>>>>>>>>>>stop 1s<<<<<<<<<<<<<<<<<<<<<<<<");
                next = s_tc.pause_ms;
            }
            // The timer is one-shot, so failing to re-arm it ends the run here rather than leaving
            // sending set with nothing to drive it.
            if (cmmod_start_tm_msg(s_tc.tc_tm, next, TIMER_ONCE) != OPRT_OK) {
                PR_ERR("thing_config timer start failed");
                done = detach_locked();
            }
        }
    }
    if (done != nullptr) {
        cmmod_release_tm_msg(done); // from its own handler: does not wait
    }
}

const CHAR_T* json_text(cJSON* obj, const CHAR_T* name)
{
    cJSON* item = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}
} // namespace

OPERATE_RET thing_config_multicast_encode_data(INT_T type, const BYTE_T* data, UINT_T len, UINT_T crc32,
                                               MULTICAST_DATA_S* out, BYTE_T* n)
{
    // Only types 0..2 (password, token, SSID) are accepted, and the type becomes the top 3 bits of
    // each seq.
    if (type < TYPE_PSWD || type > TYPE_SSID) {
        PR_ERR("type invalid...");
        return OPRT_INVALID_PARM;
    }
    // Three header datagrams plus one per pair of bytes, with an odd length rounding up: len 5
    // gives 3 + 3 = 6.
    const UINT_T packs = len / 2 + len % 2 + 3;
    if ((data == nullptr && len != 0) || out == nullptr || n == nullptr || packs > THING_CONFIG_MAX_PACK) {
        return OPRT_INVALID_PARM;
    }
    // seq = type << 5 | index, so index 0..31 fits in the low 5 bits.
    const BYTE_T grp = static_cast<BYTE_T>(type << 5);
    // Index 0 carries the length in both bytes (truncated to 8 bits), index 1 the CRC's low 16
    // bits and index 2 its high 16 bits.
    out[0] = {grp, static_cast<BYTE_T>(len), static_cast<BYTE_T>(len)};
    out[1] = {static_cast<BYTE_T>(grp | 1), static_cast<BYTE_T>(crc32 >> 8), static_cast<BYTE_T>(crc32)};
    out[2] = {static_cast<BYTE_T>(grp | 2), static_cast<BYTE_T>(crc32 >> 24),
              static_cast<BYTE_T>(crc32 >> 16)};
    for (UINT_T i = 3; i < packs; ++i) {
        const UINT_T off = 2 * (i - 3);
        // Datagram i carries byte 2(i-3) as low and byte 2(i-3)+1 as high; an odd last byte gets a
        // zero high byte.
        const BYTE_T high = off + 1 < len ? data[off + 1] : 0;
        out[i] = {static_cast<BYTE_T>(grp | i), high, data[off]};
    }
    *n = static_cast<BYTE_T>(packs);
    return OPRT_OK;
}

OPERATE_RET thing_config_init(THING_CONFIG_SOCKET_CB socket_cb)
{
    std::lock_guard<std::mutex> g(s_tc.lock);
    // Only stores the callback, so it applies to sockets created after this call.
    s_tc.socket_cb = socket_cb;
    return OPRT_OK;
}

VOID_T thing_config_set_pacing(TIME_MS step_ms, TIME_MS pause_ms)
{
    std::lock_guard<std::mutex> g(s_tc.lock);
    s_tc.step_ms = step_ms;
    s_tc.pause_ms = pause_ms;
}

OPERATE_RET thing_config_start(const CHAR_T* ssid, const CHAR_T* passwd, const CHAR_T* token, UINT_T timeout)
{
    if (ssid == nullptr || token == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> g(s_tc.lock);
    // A start while already sending keeps the running cycle and its encoded fields; the new
    // arguments are ignored.
    if (s_tc.sending) {
        return OPRT_OK;
    }
    PR_NOTICE("thing_config_start");
    PR_DEBUG("ssid:%s", log_esc(ssid).s);
    // The three header datagrams use seq 'x', 'y' and 'z', each taking a pair of kEzPattern bytes
    // with the second byte of the pair as high.
    for (BYTE_T s = 0; s < 3; ++s) {
        s_tc.head[s] = {static_cast<BYTE_T>('x' + s), static_cast<BYTE_T>(kEzPattern[2U * s + 1]),
                        static_cast<BYTE_T>(kEzPattern[2U * s])};
    }
    // strnlen bounds the reads at 64 bytes (65 for the password), and encode then rejects any
    // field needing more than THING_CONFIG_MAX_PACK datagrams.
    const UINT_T s_len = static_cast<UINT_T>(strnlen(ssid, 64));
    const UINT_T t_len = static_cast<UINT_T>(strnlen(token, 64));
    const UINT_T p_len = passwd == nullptr ? 0 : static_cast<UINT_T>(strnlen(passwd, 65));
    const auto* s_bytes = reinterpret_cast<const BYTE_T*>(ssid);
    const auto* t_bytes = reinterpret_cast<const BYTE_T*>(token);
    if (thing_config_multicast_encode_data(TYPE_SSID, s_bytes, s_len, hash_crc32i_total(s_bytes, s_len),
                                           s_tc.body_ssid.data(), &s_tc.ssid_pack) != OPRT_OK ||
        thing_config_multicast_encode_data(TYPE_TOKEN, t_bytes, t_len, hash_crc32i_total(t_bytes, t_len),
                                           s_tc.body_token.data(), &s_tc.token_pack) != OPRT_OK) {
        return OPRT_INVALID_PARM;
    }
    OPERATE_RET ret = OPRT_OK;
    if (p_len == 0) {
        ret = thing_config_multicast_encode_data(TYPE_PSWD, nullptr, 0, 0, s_tc.body_pswd.data(),
                                                 &s_tc.pswd_pack);
    } else {
        // Zero-padded to the next whole block (a whole block of zeros when it already is one).
        const UINT_T padded = (p_len / 16 + 1) * 16;
        // Worked examples: p_len 20 pads to 32 and needs 19 datagrams, and p_len 16 also pads to
        // 32; from p_len 48 the padding reaches 64 and needs 35 datagrams, over the limit, so only
        // passwords of at most 47 bytes fit.
        if (padded / 2 + 3 > THING_CONFIG_MAX_PACK) {
            PR_ERR("password too long for the encoding: %u", p_len);
            return OPRT_INVALID_PARM;
        }
        std::array<BYTE_T, 80> plain{};
        std::array<BYTE_T, 80> ct{};
        // AES-128-CBC with an all-zero IV and the key from ez_key_get.
        std::array<BYTE_T, 16> iv{};
        std::memcpy(plain.data(), passwd, p_len);
        const auto key = ez_key_get();
        ret = aes128_cbc_encode_raw(plain.data(), padded, key.data(), iv.data(), ct.data());
        if (ret != OPRT_OK) {
            PR_ERR("aes128_cbc_encode_raw error...:%d", ret);
            return ret;
        }
        // The body carries the ciphertext at its padded length, while the CRC covers only the
        // p_len bytes of the plain password.
        ret = thing_config_multicast_encode_data(TYPE_PSWD, ct.data(), padded,
                                                 hash_crc32i_total(plain.data(), p_len),
                                                 s_tc.body_pswd.data(), &s_tc.pswd_pack);
    }
    if (ret != OPRT_OK) {
        return ret;
    }
    // Each start gets a fresh timer message, released on stop, on completion or when a re-arm
    // fails.
    if (cmmod_cr_tm_msg_hand(send_tick, nullptr, &s_tc.tc_tm) != OPRT_OK) {
        PR_ERR("thing_config->tc_tm create failed");
        s_tc.tc_tm = nullptr;
        return OPRT_COM_ERROR;
    }
    // The cycle position is reset only after every body is encoded, so a started run always begins
    // at the header's first datagram.
    s_tc.timeout = timeout < kMinTimeout ? kMinTimeout : timeout;
    s_tc.send_repeat = 0;
    s_tc.send_count = 0;
    s_tc.phase = 0;
    s_tc.pos = 0;
    s_tc.sending = 1;
    if (cmmod_start_tm_msg(s_tc.tc_tm, s_tc.step_ms, TIMER_ONCE) != OPRT_OK) {
        PR_ERR("thing_config->tc_tm start failed");
        TM_MSG_S* tm = detach_locked();
        cmmod_release_tm_msg(tm);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

OPERATE_RET thing_config_stop(VOID_T)
{
    PR_NOTICE("thing_config_stop");
    TM_MSG_S* tm = nullptr;
    {
        std::lock_guard<std::mutex> g(s_tc.lock);
        // Stopping while idle does nothing and returns 0.
        if (!s_tc.sending) {
            return OPRT_OK;
        }
        tm = detach_locked();
    }
    // Outside the lock: releasing waits for a handler in progress, which takes it.
    cmmod_release_tm_msg(tm);
    return OPRT_OK;
}

BOOL_T thing_config_is_sending(VOID_T)
{
    std::lock_guard<std::mutex> g(s_tc.lock);
    return s_tc.sending;
}

INT_T thing_config_mqc_handle(cJSON* root)
{
    cJSON* data = cJSON_GetObjectItem(root, "data");
    const CHAR_T* stat = json_text(data, "stat");
    if (!cJSON_IsObject(data) || stat == nullptr) {
        PR_ERR("thing config order without data or stat: refused");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("stat:%s", log_esc(stat).s);
    // "stop" needs no token or timeout; a stat other than "stop" or "start" is refused.
    if (std::strcmp(stat, "stop") == 0) {
        PR_NOTICE("mq thingconfig stop");
        return thing_config_stop();
    }
    if (std::strcmp(stat, "start") != 0) {
        PR_ERR("thing config stat unknown: %s", log_esc(stat).s);
        return OPRT_INVALID_PARM;
    }
    const CHAR_T* token = json_text(data, "token");
    UINT_T timeout = 0;
    // The timeout must be an integer in 0..86400; values below 30 are raised later by
    // thing_config_start.
    if (token == nullptr || !json_int_as<UINT_T>(cJSON_GetObjectItem(data, "timeout"), 0, 86400, &timeout)) {
        PR_ERR("thing config start without token or timeout: refused");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("token:%s", log_secret_text(token));
    PR_DEBUG("timeout:%u", timeout);
    PR_NOTICE("mq thingconfig start");
    const GW_CNTL_S* gw = get_gw_cntl();
    if (gw == nullptr) {
        return OPRT_COM_ERROR;
    }
    // Sends the device's own stored network name and password from the gateway control; only the
    // token comes from the order.
    const OPERATE_RET ret = thing_config_start(gw->gw_wsm.ssid, gw->gw_wsm.passwd, token, timeout);
    if (ret != OPRT_OK) {
        PR_ERR("thing config start failed: %d", ret);
    }
    return ret;
}
