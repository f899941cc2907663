// "udp_ap_v3": access-point provisioning on UDP 6669. A phone app sends the
// Wi-Fi credentials and the binding token in one datagram (type 20 under app
// key 1, or type 1 in plain text). The finish callback may stop the receiver
// from its own thread, so the thread keeps only what it co-owns.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/json_mask.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/thread_mgr.h"
#include "device/enrol/gw_enrol.h"
#include "device/lan/lan_cfg_frames.h"
#include "device/lan/lan_frame.h"
#include "device/lan/lan_keys.h"
#include "device/prov/lan_pro.h"

#include <cJSON.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int kApPort = 6669;
constexpr UINT_T kApFrameTypeEnc = 20;
constexpr UINT_T kApFrameTypePlain = 1;

// Shared by the control block and the receiver thread: whichever ends last frees it.
struct ApShared {
    std::atomic<bool> running{true};
    INT_T fd = -1; // closed by the thread when it ends
    AP_NW_CFG_FINISH_CB cb = nullptr;
};

struct AP_CFG_CNTL_S {
    std::mutex mutex;
    std::shared_ptr<ApShared> shared;
    THRD_HANDLE thread = nullptr;
};

AP_CFG_CNTL_S ap_cntl;

// The datagram's text; false when it does not decrypt (the decryption logs why).
bool text_of(const LAN_APP_FRAME_S& f, const BYTE_T* key, std::string* out)
{
    if (f.fr_type == kApFrameTypePlain) {
        out->assign(reinterpret_cast<const char*>(f.data), f.data_len);
        return true;
    }
    CHAR_T* text = nullptr;
    if (lan_decrypt_json(key, f.data, f.data_len, &text) != OPRT_OK) {
        return false;
    }
    out->assign(text);
    Free(text);
    return true;
}

// One datagram: true when the callback ran.
bool take_datagram(const BYTE_T* buf, UINT_T n, const BYTE_T* key, AP_NW_CFG_FINISH_CB cb)
{
    if (n < LAN_FRAME_MIN) {
        PR_ERR("Rev Data Too short %u %u", n, LAN_FRAME_MIN);
        return false;
    }
    LAN_APP_FRAME_S f{};
    if (lan_frame_parse_datagram(buf, n, &f) != OPRT_OK) {
        return false;
    }
    if (f.fr_type != kApFrameTypeEnc && f.fr_type != kApFrameTypePlain) {
        PR_ERR("Frame Type Cannot Parse:%u", f.fr_type);
        return false;
    }
    std::string text;
    if (!text_of(f, key, &text)) {
        return false;
    }
    CHAR_T* masked = json_mask_secrets_n(text.data(), static_cast<UINT_T>(text.size()));
    PR_DEBUG("Rev Data:%s", log_esc(masked != nullptr ? masked : "").s);
    Free(masked);
    // Refused on arrival as the LAN's Wi-Fi change is: the callback gives up
    // the access point before the credentials and token are tried, and
    // enrolment's copies would cut what is too long without a word.
    cJSON* root = lan_cfg_parse(text.data(), text.size());
    if (root == nullptr) {
        return false;
    }
    const cJSON* ssid = cJSON_GetObjectItem(root, "ssid");
    const cJSON* token = cJSON_GetObjectItem(root, "token");
    const cJSON* passwd = cJSON_GetObjectItem(root, "passwd");
    if (!cJSON_IsString(ssid) || !cJSON_IsString(token) || (passwd != nullptr && !cJSON_IsString(passwd))) {
        PR_ERR("data format error");
        cJSON_Delete(root);
        return false;
    }
    const bool has_pw = passwd != nullptr && passwd->valuestring[0] != '\0';
    if (!lan_wifi_creds_usable(ssid->valuestring, has_pw ? passwd->valuestring : nullptr) ||
        !gw_token_usable(token->valuestring)) {
        cJSON_Delete(root);
        return false;
    }
    PR_DEBUG("Parse ssid:%s token:%s", log_esc(ssid->valuestring).s, "******");
    if (has_pw) {
        PR_DEBUG("Parse passwd:%s", "******");
    }
    cb(ssid->valuestring, has_pw ? passwd->valuestring : nullptr, token->valuestring);
    cJSON_Delete(root);
    return true;
}

VOID_T udp_ap_task(void* arg)
{
    // The thread's own reference: valid whatever the callback stops.
    std::unique_ptr<std::shared_ptr<ApShared>> hold(static_cast<std::shared_ptr<ApShared>*>(arg));
    const std::shared_ptr<ApShared> shared = *hold;
    PR_DEBUG("start udp ap thread");
    BYTE_T key[LAN_KEY_LEN];
    lan_app_key(1, key);
    while (shared->running) {
        pollfd p{shared->fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        BYTE_T buf[256];
        const ssize_t n = recvfrom(shared->fd, buf, sizeof(buf), 0, nullptr, nullptr);
        if (n < 0) {
            PR_ERR("udp_ap_v3 recvfrom error:%d", errno);
            continue;
        }
        if (take_datagram(buf, static_cast<UINT_T>(n), key, shared->cb) && !shared->running) {
            PR_DEBUG("Send Parsed Result Success");
            break;
        }
    }
    close(shared->fd);
    PR_DEBUG("End While. Finish AP IN UDP Listen");
}

} // namespace

OPERATE_RET lan_ap_nw_cfg_start(AP_NW_CFG_FINISH_CB finish_cb)
{
    if (finish_cb == nullptr) {
        PR_ERR("finish_cb is NULL");
        return OPRT_MALLOC_FAILED;
    }
    std::lock_guard<std::mutex> lock(ap_cntl.mutex);
    if (ap_cntl.shared != nullptr) {
        PR_NOTICE("ap cfg is inited before");
        return OPRT_OK;
    }
    auto shared = std::make_shared<ApShared>();
    shared->cb = finish_cb;
    shared->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (shared->fd < 0) {
        PR_ERR("unw_socket_create udp errno:%d", errno);
        return OPRT_COM_ERROR;
    }
    const int on = 1;
    setsockopt(shared->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kApPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(shared->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        PR_ERR("unw_bind %d errno:%d", shared->fd, errno);
        close(shared->fd);
        return OPRT_COM_ERROR;
    }
    auto arg = std::make_unique<std::shared_ptr<ApShared>>(shared);
    const THRD_PARAM_S param{1536, 5, "udp_ap_v3"};
    PR_DEBUG("start thread to listen udp");
    const OPERATE_RET ret = CreateAndStart(&ap_cntl.thread, nullptr, nullptr, udp_ap_task, arg.get(), &param);
    if (ret != OPRT_OK) {
        PR_ERR("start thread fails %d", ret);
        close(shared->fd);
        return ret;
    }
    (void)arg.release(); // the thread owns it now
    ap_cntl.shared = shared;
    return OPRT_OK;
}

OPERATE_RET lan_ap_nw_cfg_stop(VOID_T)
{
    std::lock_guard<std::mutex> lock(ap_cntl.mutex);
    if (ap_cntl.shared == nullptr) {
        PR_NOTICE("ap cfg is NULL");
        return OPRT_OK;
    }
    // The thread sees the flag within one poll round and closes its socket.
    ap_cntl.shared->running = false;
    ap_cntl.shared.reset();
    DeleteThrdHandle(ap_cntl.thread);
    ap_cntl.thread = nullptr;
    return OPRT_OK;
}
