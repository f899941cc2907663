// The async task (certificate kept ready, log records to on_log) and the two
// signalling senders (MQTT, LAN), which add "path" and call the application.
#include "rtc/engine/rtc_tasks.h"
#include "p2p/p2p_log.h"
#include "p2p/util/dtls_cert.h"
#include "platform/thread_name.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <vector>

namespace
{

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using TextPtr = std::unique_ptr<char, decltype(&cJSON_free)>;

// A certificate record on the heap: its private key is wiped before the
// memory goes back.
class HeapCert
{
public:
    HeapCert() : cert_(std::make_unique<ravu_p2p_rtc_dtls_cert_t>()) {}
    // Only the key field is wiped. The destructor runs on every way out of the owner's scope,
    // early returns included.
    ~HeapCert() { mbedtls_platform_zeroize(cert_->key, sizeof(cert_->key)); }
    HeapCert(const HeapCert&) = delete;
    HeapCert& operator=(const HeapCert&) = delete;
    ravu_p2p_rtc_dtls_cert_t* get() const { return cert_.get(); }
    ravu_p2p_rtc_dtls_cert_t& operator*() const { return *cert_; }

private:
    std::unique_ptr<ravu_p2p_rtc_dtls_cert_t> cert_;
};

// A non-empty moto_id always routes to on_moto_signaling, even when that callback is unset, and
// "to" is then ignored. Otherwise a non-empty "to" goes to on_signaling. Messages with neither are
// dropped.
void send_mqtt(const ravu_p2p_rtc_cb_t& cb, cJSON* header, const char* text)
{
    const char* moto = ctx_json_string(header, "moto_id");
    const char* to = ctx_json_string(header, "to");
    if (moto != nullptr && moto[0] != '\0') {
        if (cb.on_moto_signaling != nullptr) {
            cb.on_moto_signaling(moto, text, static_cast<uint32_t>(strlen(text)));
        }
    } else if (to != nullptr && to[0] != '\0' && cb.on_signaling != nullptr) {
        cb.on_signaling(to, text, static_cast<uint32_t>(strlen(text)));
    }
}

void send_lan(const ravu_p2p_rtc_cb_t& cb, cJSON* header, const char* text)
{
    const char* to = ctx_json_string(header, "to");
    if (to != nullptr && to[0] != '\0' && cb.on_lan_signaling != nullptr) {
        cb.on_lan_signaling(to, text, static_cast<uint32_t>(strlen(text)));
    }
}

// Blocks on the path's queue, and a negative pop ends the thread. Each message gets "path" set to
// this sender's path text, replacing any existing one, before the application sees it. Messages
// without a header object, or that fail to print, are dropped.
void sender_loop(ravu_p2p_rtc_ctx_t* ctx, bc_msg_queue* queue, uint32_t path)
{
    std::vector<char> buf(RAVU_P2P_RTC_MAX_SIGNALING);
    for (;;) {
        uint32_t topic = 0;
        // One byte is kept for the terminator; ctx_queue_signaling keeps pushes below
        // RAVU_P2P_RTC_MAX_SIGNALING.
        int32_t size = RAVU_P2P_RTC_MAX_SIGNALING - 1;
        const int n = bc_msg_queue_pop_front(queue, &topic, buf.data(), &size);
        if (n < 0) {
            ravu_p2p_log_info(path == RAVU_P2P_RTC_PATH_LAN ? "lan task quit\n" : "mqtt task quit\n");
            return;
        }
        buf[n] = '\0';
        JsonPtr msg(cJSON_ParseWithLength(buf.data(), static_cast<size_t>(n)), &cJSON_Delete);
        cJSON* header = cJSON_GetObjectItemCaseSensitive(msg.get(), "header");
        if (!cJSON_IsObject(header)) {
            continue;
        }
        cJSON_DeleteItemFromObjectCaseSensitive(header, "path");
        cJSON_AddStringToObject(header, "path", ctx_path_text(path));
        TextPtr text(cJSON_PrintUnformatted(msg.get()), &cJSON_free);
        if (text == nullptr) {
            continue;
        }
        if (path == RAVU_P2P_RTC_PATH_LAN) {
            send_lan(ctx->options.cb, header, text.get());
        } else {
            send_mqtt(ctx->options.cb, header, text.get());
        }
    }
}

// Keeps one ready certificate in cert_queue, making a new one only when the queue is empty. A
// failed generation leaves the queue empty, to be tried again on the async thread's next pass.
void push_cert_when_missing(ravu_p2p_rtc_ctx_t* ctx)
{
    if (bc_msg_queue_get_length(ctx->cert_queue) != 0) {
        return;
    }
    HeapCert cert;
    if (ctx_make_dtls_cert(cert.get()) == 0) {
        // HeapCert wipes this key on return, whether or not the push succeeded.
        bc_msg_queue_push_back(ctx->cert_queue, RAVU_P2P_RTC_TOPIC_CERT, cert.get(), sizeof(*cert));
    }
}

} // namespace

// The key and certificate lengths go in as the buffers' capacities. A failing key or certificate
// step returns -1, and the fingerprint step's result is returned as it stands.
int ctx_make_dtls_cert(ravu_p2p_rtc_dtls_cert_t* cert)
{
    memset(cert, 0, sizeof(*cert));
    cert->key_len = sizeof(cert->key);
    if (ravu_p2p_misc_generate_pkey(cert->key, &cert->key_len) != 0) {
        return -1;
    }
    cert->cert_len = sizeof(cert->cert);
    if (ravu_p2p_misc_generate_cert(cert->key, cert->key_len, cert->cert, &cert->cert_len) != 0) {
        return -1;
    }
    return ravu_p2p_misc_calculate_cert_fingerprint("sha-256", cert->cert, cert->cert_len, cert->fingerprint,
                                                    sizeof(cert->fingerprint));
}

void ctx_take_dtls_cert(ravu_p2p_rtc_ctx_t* ctx, ravu_p2p_rtc_dtls_cert_t* out)
{
    uint32_t topic = 0;
    int32_t size = sizeof(ravu_p2p_rtc_dtls_cert_t);
    HeapCert ready;
    // Only a pop of exactly one whole record counts. Otherwise the previously taken ctx->dtls_cert
    // is handed out again, so sessions share it until a new one is ready.
    if (bc_msg_queue_pop_front_nonblocking(ctx->cert_queue, &topic, ready.get(), &size) ==
        static_cast<int>(sizeof(ravu_p2p_rtc_dtls_cert_t))) {
        ctx->dtls_cert = *ready;
        // The async task sleeps until a record comes: this one has it make the next.
        bc_msg_queue_push_back(ctx->log_queue, RAVU_P2P_RTC_TOPIC_CERT_TAKEN, "", 0);
    }
    *out = ctx->dtls_cert;
}

void* ctx_async_thread(void* arg)
{
    auto* ctx = static_cast<ravu_p2p_rtc_ctx_t*>(arg);
    plat_thread_name("ravu_p2p_async_task");
    char version[128];
    const int vlen = snprintf(version, sizeof(version), "{\"ravu_p2p_sdk_version\":\"%s, %s %s\"}",
                              "ravu_p2p_sdk_v3.3.1", "Nov 20 2020", "16:07:20");
    ctx_queue_log(ctx, version, static_cast<uint32_t>(vlen));
    std::vector<char> buf(RAVU_P2P_RTC_LOG_LIMIT);
    // Each pass first refills the certificate, then blocks on log_queue. Only
    // RAVU_P2P_RTC_TOPIC_LOG records reach on_log; other records only wake the loop.
    while (!ctx->stop) {
        push_cert_when_missing(ctx);
        uint32_t topic = 0;
        // One byte is kept for the terminator; ctx_queue_log keeps pushes below
        // RAVU_P2P_RTC_LOG_LIMIT.
        int32_t size = RAVU_P2P_RTC_LOG_LIMIT - 1;
        const int n = bc_msg_queue_pop_front(ctx->log_queue, &topic, buf.data(), &size);
        if (n <= 0) {
            continue; // a taken certificate (made again above), or closed (the stop flag follows)
        }
        buf[n] = '\0';
        if (topic == RAVU_P2P_RTC_TOPIC_LOG && ctx->options.cb.on_log != nullptr) {
            ravu_p2p_log_debug("ctx process async task: topic(%u), len(%d)\n", topic, n);
            ctx->options.cb.on_log(buf.data(), static_cast<uint32_t>(n));
        }
    }
    return nullptr;
}

void* ctx_mqtt_thread(void* arg)
{
    auto* ctx = static_cast<ravu_p2p_rtc_ctx_t*>(arg);
    plat_thread_name("ravu_p2p_mqtt_task");
    sender_loop(ctx, ctx->mqtt_queue, RAVU_P2P_RTC_PATH_MQTT);
    return nullptr;
}

void* ctx_lan_thread(void* arg)
{
    auto* ctx = static_cast<ravu_p2p_rtc_ctx_t*>(arg);
    plat_thread_name("ravu_p2p_lan_task");
    sender_loop(ctx, ctx->lan_queue, RAVU_P2P_RTC_PATH_LAN);
    return nullptr;
}

int ctx_queue_signaling(ravu_p2p_rtc_ctx_t* ctx, uint32_t path, const char* text, uint32_t len)
{
    // The relay path has no queue here, because send_inband carries it.
    if (path == RAVU_P2P_RTC_PATH_RELAY) {
        return -1;
    }
    const bool lan = path == RAVU_P2P_RTC_PATH_LAN;
    // The sender reads whole messages only; a longer one would reach it in pieces.
    if (len >= RAVU_P2P_RTC_MAX_SIGNALING) {
        ravu_p2p_log_error(lan ? "lan msg too large: %d\n" : "mqtt msg too large: %d\n",
                           static_cast<int>(len));
        return -1;
    }
    bc_msg_queue* q = lan ? ctx->lan_queue : ctx->mqtt_queue;
    // A full queue drops the message with -1 instead of blocking the event loop.
    if (bc_msg_queue_get_length(q) >= static_cast<int32_t>(RAVU_P2P_RTC_QUEUE_LIMIT)) {
        return -1;
    }
    return bc_msg_queue_push_back(q, RAVU_P2P_RTC_TOPIC_SIGNALING, text, static_cast<int32_t>(len)) > 0 ? 0
                                                                                                        : -1;
}

int ctx_queue_log(ravu_p2p_rtc_ctx_t* ctx, const char* text, uint32_t len)
{
    // The async thread reads into a RAVU_P2P_RTC_LOG_LIMIT buffer with one byte kept for the
    // terminator, so longer records are refused.
    if (len >= RAVU_P2P_RTC_LOG_LIMIT) {
        ravu_p2p_log_error("ctx process async task: log size >= 8KB, drop...\n");
        return -1;
    }
    if (bc_msg_queue_get_length(ctx->log_queue) >= static_cast<int32_t>(RAVU_P2P_RTC_QUEUE_LIMIT)) {
        return -1;
    }
    return bc_msg_queue_push_back(ctx->log_queue, RAVU_P2P_RTC_TOPIC_LOG, text, static_cast<int32_t>(len)) > 0
               ? 0
               : -1;
}
