// The discovery tick runs on "sys_timer": it only reads the device records,
// builds one small frame and sends one datagram, never a name look-up.
#include "device/lan/lan_discovery.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/timer/sys_timer.h"
#include "device/lan/lan_frame.h"
#include "device/lan/lan_keys.h"
#include "device/lan/lan_pro_cntl.h"
#include "device/prov/lan_pro.h"
#include "device_core/codec_version.h"
#include "device_core/gw_cntl.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cJSON.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr size_t kMsgMax = 255; // the message fits a 256-byte buffer

struct LAN_DSCVY_S {
    TIMER_ID tid = 0;
    bool started = false;
    INT_T upd_fd = -1;            // used by the tick only
    unsigned long long count = 0; // announcements signed since start; the tick only
};

LAN_DSCVY_S dscvy;

INT_T open_broadcast(const CHAR_T* ip)
{
    const INT_T fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PR_ERR("create socket err");
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const int on = 1;
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        PR_ERR("broadcast socket on %s failed errno:%d", ip, errno);
        close(fd);
        return -1;
    }
    PR_DEBUG("Create UDP Socket To Broadcast");
    return fd;
}

// The encrypted type-19 frame of the message (Malloc).
OPERATE_RET build_frame(const CHAR_T* msg, BYTE_T** frame, UINT_T* frame_len)
{
    BYTE_T key[LAN_KEY_LEN];
    lan_app_key(2, key);
    BYTE_T* enc = nullptr;
    UINT_T enc_len = 0;
    OPERATE_RET ret = lan_encrypt(key, reinterpret_cast<const BYTE_T*>(msg), static_cast<UINT_T>(strlen(msg)),
                                  &enc, &enc_len);
    if (ret != OPRT_OK) {
        return ret;
    }
    ret = lan_frame_build_gw(0, FRM_TP_DISCOVERY, 0, enc, enc_len, frame, frame_len);
    Free(enc);
    if (ret != OPRT_OK) {
        PR_ERR("mlp_gw_send_da error");
    }
    return ret;
}

VOID_T dscvy_tick(TIMER_ID, void*)
{
    // Strangers without the key give their slots away: only clients that
    // have shown it fill the link. With sessions the oldest idle one gives
    // way to a new phone, so the device is always announced.
    if (!codec_version_of(CODEC_LINK_LAN, get_gw_cntl()->gw_if.lan_prtl_ver).sessions &&
        lan_pro_cntl_get_keyed_connect_cnt() >= LAN_CLIENT_MAX) {
        PR_DEBUG("socket Num Too Many,Cannot Send Udp Broadcast");
        return;
    }
    NW_IP_S ip{};
    if (gw_get_ip(&ip) != OPRT_OK || ip.ip[0] == '\0') {
        return;
    }
    if (dscvy.upd_fd < 0) {
        dscvy.upd_fd = open_broadcast(ip.ip);
        if (dscvy.upd_fd < 0) {
            return;
        }
    }
    CHAR_T* msg = lan_dscvy_message(ip.ip, ++dscvy.count);
    if (msg == nullptr) {
        PR_ERR("Malloc Fails");
        return;
    }
    BYTE_T* frame = nullptr;
    UINT_T frame_len = 0;
    const OPERATE_RET ret = build_frame(msg, &frame, &frame_len);
    Free(msg);
    if (ret != OPRT_OK) {
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(LAN_DSCVY_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const ssize_t n = sendto(dscvy.upd_fd, frame, frame_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    Free(frame);
    if (n != static_cast<ssize_t>(frame_len)) {
        PR_ERR("sendto Failed,len:%u ret:%d,errno:%d port:%d", frame_len, static_cast<int>(n), errno,
               LAN_DSCVY_PORT);
        close(dscvy.upd_fd); // the next tick makes a new one
        dscvy.upd_fd = -1;
    }
}

} // namespace

namespace
{

// Under "4.0": "n" and, last, "sig", the hex of the first 16 bytes of
// HMAC-SHA256 under the stage key of the text up to "n" and its value and
// a closing brace. A neighbour can neither forge nor alter an
// announcement; it can send an old one again, whose "n" the phone has seen.
CHAR_T* signed_text(cJSON* o, unsigned long long count)
{
    cJSON_AddNumberToObject(o, "n", static_cast<double>(count));
    char* text = cJSON_PrintUnformatted(o);
    if (text == nullptr) {
        return nullptr;
    }
    BYTE_T key[LAN_KEY_LEN];
    lan_stage_key(key);
    BYTE_T mac[32];
    const bool ok = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, sizeof(key),
                                    reinterpret_cast<const unsigned char*>(text), strlen(text), mac) == 0;
    mbedtls_platform_zeroize(key, sizeof(key));
    cJSON_free(text);
    if (!ok) {
        return nullptr;
    }
    CHAR_T hex[2 * LAN_DSCVY_SIG_LEN + 1];
    for (UINT_T i = 0; i < LAN_DSCVY_SIG_LEN; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    }
    cJSON_AddStringToObject(o, "sig", hex);
    return cJSON_PrintUnformatted(o);
}

} // namespace

CHAR_T* lan_dscvy_message(const CHAR_T* ip, unsigned long long count)
{
    const GW_CNTL_S* gw = get_gw_cntl();
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr) {
        return nullptr;
    }
    cJSON_AddStringToObject(o, "ip", ip);
    cJSON_AddStringToObject(o, "gwId", gw->gw_if.id[0] != '\0' ? gw->gw_if.id : gw->gw_base.uuid);
    cJSON_AddNumberToObject(o, "active", get_gw_wsm_stat() == GW_ACTIVED ? 2 : 0);
    cJSON_AddNumberToObject(o, "ablilty", 0);
    cJSON_AddBoolToObject(o, "encrypt", TRUE);
    cJSON_AddStringToObject(o, "productKey", gw->gw_if.product_key);
    cJSON_AddStringToObject(o, "version", gw->gw_if.lan_prtl_ver);
    cJSON_AddBoolToObject(o, "token", TRUE);
    char* text = codec_version_of(CODEC_LINK_LAN, gw->gw_if.lan_prtl_ver).sessions
                     ? signed_text(o, count)
                     : cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (text == nullptr) {
        return nullptr;
    }
    const size_t n = strlen(text);
    CHAR_T* out = n <= kMsgMax ? static_cast<CHAR_T*>(Malloc(n + 1)) : nullptr;
    if (out != nullptr) {
        memcpy(out, text, n + 1);
    } else if (n > kMsgMax) {
        PR_ERR("discovery message of %u bytes too long", static_cast<UINT_T>(n));
    }
    cJSON_free(text);
    return out;
}

OPERATE_RET lan_dscvy_start(VOID_T)
{
    if (dscvy.started) {
        return OPRT_OK;
    }
    OPERATE_RET ret = sys_add_timer(dscvy_tick, nullptr, &dscvy.tid);
    if (ret != OPRT_OK) {
        PR_ERR("add discovery timer err:%d", ret);
        return ret;
    }
    ret = sys_start_timer(dscvy.tid, LAN_DSCVY_INTERVAL_MS, TIMER_CYCLE);
    if (ret != OPRT_OK) {
        sys_delete_timer(dscvy.tid);
        return ret;
    }
    dscvy.started = true;
    return OPRT_OK;
}

VOID_T lan_dscvy_stop(VOID_T)
{
    if (!dscvy.started) {
        return;
    }
    sys_delete_timer(dscvy.tid);
    dscvy.started = false;
    if (dscvy.upd_fd >= 0) {
        close(dscvy.upd_fd);
        dscvy.upd_fd = -1;
    }
}
