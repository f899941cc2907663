#include "cloud/tls/ravu_tls.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/net/uni_network.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/sync_prims.h"
#include "cloud/net_wait.h"
#include "cloud/tls/tls_random.h"
#include "platform/device_path.h"
#include "platform/mono_clock.h"
#include "platform/settings.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mbedtls/debug.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <new>
#include <poll.h>
#include <string>

namespace
{

// The suites this system offers, in order: ECDHE-RSA AES-128-CBC SHA and
// SHA-256, ECDHE-ECDSA AES-128-CBC SHA. Handed over explicitly so that the
// library adds nothing of its own (GCM) to the ClientHello.
constexpr int kCipherSuites[] = {0xC013, 0xC027, 0xC009, 0};

// mbedtls's X.509 "unknown signature algorithm" combined with "OID not found";
// the handshake step is repeated on it.
constexpr int kSigAlgOidRetry = -0x262E;

constexpr int kDebugThreshold = 1;

// A kernel clock before this (2026-01-01) was never set: a board without a
// battery-backed clock starts at 1970 after a power cut.
constexpr time_t kClockSetFloor = 1767225600;

struct ravu_tls_mgr {
    mbedtls_ssl_context ssl_ctx;
    mbedtls_ssl_config conf_ctx;
    mbedtls_x509_crt cert_ctx;
    INT_T socket_fd;
    INT_T overtime_s;
    MUTEX_HANDLE mutex;      // session lock: every mbedtls call on ssl_ctx
    MUTEX_HANDLE read_mutex; // one reader at a time; teardown waits for it
    bool ssl_ready;          // ssl_ctx/conf_ctx/cert_ctx initialised
    uint64_t deadline_ms;    // end of the handshake (monotonic)
};

struct TlsControl {
    std::atomic<int> s_load_cert{1};
    std::atomic<int> s_verify_mode{MBEDTLS_SSL_VERIFY_REQUIRED};
    std::atomic<const CHAR_T*> uuid{nullptr};
    std::atomic<const CHAR_T*> authkey{nullptr};
    std::atomic<RAVU_TLS_CA_LOOKUP_CB> ca_lookup{nullptr};
    std::atomic<RAVU_TLS_CA_REPLACE_CB> ca_replace{nullptr};
    std::atomic<RAVU_TLS_KERNEL_CLOCK_CB> kernel_clock{nullptr};
};
TlsControl s_tls;

// The TLS library's own source place stands in the line's file:line.
void tls_debug(void* /*ctx*/, int /*level*/, const char* file, int line, const char* str)
{
    PrintLogRawAt(nullptr, LOG_LEVEL_DEBUG, file, line, "%s", str != nullptr ? str : "");
}

uint64_t now_ms()
{
    return plat_monotonic_ms();
}

// The layer's own receive routine of the handshake: waits for the socket, at
// most the read time-out and never past the handshake's deadline.
int own_recv(void* ctx, unsigned char* buf, size_t len)
{
    auto* mgr = static_cast<ravu_tls_mgr*>(ctx);
    const uint64_t now = now_ms();
    int64_t wait = static_cast<int64_t>(mgr->overtime_s) * 1000;
    const int64_t left = mgr->deadline_ms > now ? static_cast<int64_t>(mgr->deadline_ms - now) : 0;
    if (left < wait) {
        wait = left;
    }
    const int ready = cloud_wait_readable(mgr->socket_fd, static_cast<int>(wait));
    if (ready <= 0) {
        PR_ERR("select fail.%d", ready);
        return -1;
    }
    const int ret = unw_recv(mgr->socket_fd, buf, static_cast<UINT_T>(len));
    if (ret < 0) {
        PR_ERR("unw_recv error ret %d, errno %d", ret, unw_get_errno());
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    return ret;
}

int own_send(void* ctx, const unsigned char* buf, size_t len)
{
    auto* mgr = static_cast<ravu_tls_mgr*>(ctx);
    const int ret = unw_send(mgr->socket_fd, buf, static_cast<UINT_T>(len));
    if (ret < 0) {
        PR_ERR("unw_send error ret %d, errno %d", ret, unw_get_errno());
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    return ret;
}

// Loads the built-in CA from the file the setting names.
int load_builtin_ca(mbedtls_x509_crt* chain)
{
    const std::string path = plat_device_path(plat_setting(RAVU_TLS_CA_SETTING, RAVU_TLS_CA_DEFAULT));
    return mbedtls_x509_crt_parse_file(chain, path.c_str());
}

// The kernel's clock judges a certificate's dates. One that was never set
// would refuse every certificate as not yet valid, and the device could not
// reach the cloud that gives it the time: until it is set the dates are left
// unjudged; the chain and the name still are.
int judge_dates_on_a_set_clock(void* /*ctx*/, mbedtls_x509_crt* /*crt*/, int /*depth*/, uint32_t* flags)
{
    constexpr uint32_t kDates = MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCERT_EXPIRED;
    if ((*flags & kDates) == 0) {
        return 0;
    }
    const RAVU_TLS_KERNEL_CLOCK_CB clock = s_tls.kernel_clock.load();
    const time_t now = clock != nullptr ? clock() : time(nullptr);
    if (now >= kClockSetFloor) {
        return 0;
    }
    PR_WARN("kernel clock not set (%lld): certificate dates not judged", static_cast<long long>(now));
    *flags &= ~kDates;
    return 0;
}

// Certificate mode: CA chain, server name and the suites.
int setup_cert_mode(ravu_tls_mgr* mgr, const CHAR_T* hostname, INT_T port_num, BOOL_T sethostname)
{
    mbedtls_debug_set_threshold(kDebugThreshold);
    int ret = load_builtin_ca(&mgr->cert_ctx);
    if (ret != 0) {
        PR_ERR("cert parse fail. ret: %x", static_cast<unsigned>(-ret));
        return ret;
    }
    const RAVU_TLS_CA_LOOKUP_CB lookup = s_tls.ca_lookup.load();
    if (lookup != nullptr && hostname != nullptr) {
        lookup(&mgr->cert_ctx, hostname, static_cast<USHORT_T>(port_num));
    }
    mbedtls_ssl_conf_ca_chain(&mgr->conf_ctx, &mgr->cert_ctx, nullptr);
    mbedtls_ssl_conf_verify(&mgr->conf_ctx, judge_dates_on_a_set_clock, nullptr);
    if (sethostname && hostname != nullptr) {
        ret = mbedtls_ssl_set_hostname(&mgr->ssl_ctx, hostname);
        if (ret != 0) {
            PR_ERR("mbedtls_ssl_set_hostname Fail. 0x%x", static_cast<unsigned>(-ret));
            return ret;
        }
    }
    mbedtls_ssl_conf_ciphersuites(&mgr->conf_ctx, kCipherSuites);
    return 0;
}

int run_handshake(ravu_tls_mgr* mgr, const CHAR_T* hostname)
{
    for (;;) {
        const int ret = mbedtls_ssl_handshake(&mgr->ssl_ctx);
        if (ret == 0) {
            return 0;
        }
        const bool again =
            ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE || ret == kSigAlgOidRetry;
        if (again && now_ms() < mgr->deadline_ms) {
            continue;
        }
        PR_ERR("mbedtls_ssl_handshake returned %x %d", static_cast<unsigned>(-ret), ret);
        if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
            // Refused on this device's own check: the flags say why (expired,
            // not yet valid, untrusted, another name), once per attempt.
            PR_ERR("certificate of %s refused: mbedtls_ssl_get_verify_result flag %x",
                   log_esc(hostname != nullptr ? hostname : "").s,
                   mbedtls_ssl_get_verify_result(&mgr->ssl_ctx));
        }
        const RAVU_TLS_CA_REPLACE_CB replace = s_tls.ca_replace.load();
        if (replace != nullptr && hostname != nullptr) {
            replace(hostname);
        }
        return ret;
    }
}

// The socket's receive time-out in ms; -1 when none is set.
int socket_recv_timeout_ms(int fd)
{
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0)) {
        return -1;
    }
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// A zeroed manager with its two locks.
OPERATE_RET new_mgr(ravu_tls_mgr** out)
{
    auto* mgr = static_cast<ravu_tls_mgr*>(Malloc(sizeof(ravu_tls_mgr)));
    if (mgr == nullptr) {
        PR_ERR("malloc fails");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(static_cast<void*>(mgr), 0, sizeof *mgr);
    OPERATE_RET ret = CreateMutexAndInit(&mgr->mutex);
    if (ret != OPRT_OK) {
        PR_ERR("mutex create Fail. %d", ret);
        Free(mgr);
        return ret;
    }
    ret = CreateMutexAndInit(&mgr->read_mutex);
    if (ret != OPRT_OK) {
        PR_ERR("read_mutex create Fail. %d", ret);
        ReleaseMutex(mgr->mutex);
        Free(mgr);
        return ret;
    }
    *out = mgr;
    return OPRT_OK;
}

// The client configuration: defaults, the verify mode in force, the CA chain
// and suites, then the session on it.
int configure_client(ravu_tls_mgr* mgr, const CHAR_T* hostname, INT_T port_num, BOOL_T sethostname,
                     int verify)
{
    mbedtls_ssl_init(&mgr->ssl_ctx);
    mbedtls_ssl_config_init(&mgr->conf_ctx);
    mbedtls_x509_crt_init(&mgr->cert_ctx);
    mgr->ssl_ready = true;
    // Allocations stay on the C heap: this mbedtls is built without
    // MBEDTLS_PLATFORM_MEMORY, so there is no allocator hook to set.
    mbedtls_ssl_conf_dbg(&mgr->conf_ctx, tls_debug, nullptr);
    mbedtls_ssl_conf_rng(&mgr->conf_ctx, tls_random, tls_random_ctx());

    int ret = mbedtls_ssl_config_defaults(&mgr->conf_ctx, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_config_defaults Fail. %x %d", static_cast<unsigned>(-ret), ret);
        return ret;
    }
    mbedtls_ssl_conf_authmode(&mgr->conf_ctx, verify);
    if (verify != MBEDTLS_SSL_VERIFY_REQUIRED) {
        PR_DEBUG("tls cert verify mode:%d", verify);
    }
    ret = setup_cert_mode(mgr, hostname, port_num, sethostname);
    if (ret != 0) {
        return ret;
    }
    ret = mbedtls_ssl_setup(&mgr->ssl_ctx, &mgr->conf_ctx);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_setup Fail. 0x%x", static_cast<unsigned>(-ret));
    }
    return ret;
}

// The handshake runs on the layer's own routines over the socket, within
// twice the time-out.
void attach_handshake_io(ravu_tls_mgr* mgr, INT_T socket_fd, INT_T overtime_s, void* p_custom_net_ctx,
                         RAVU_TLS_SEND_CB send_cb, RAVU_TLS_RECV_CB recv_cb)
{
    const int timeout_s = overtime_s > 0 ? overtime_s : 1;
    mgr->socket_fd = socket_fd;
    mgr->overtime_s = timeout_s;
    mgr->deadline_ms = now_ms() + 2ull * 1000ull * static_cast<uint64_t>(timeout_s);
    if (socket_fd >= 0) {
        unw_set_timeout(socket_fd, timeout_s * 1000, TRANS_SEND);
        mbedtls_ssl_set_bio(&mgr->ssl_ctx, mgr, own_send, own_recv, nullptr);
    } else {
        PR_ERR("IN RAVU SDK,shoule not enter here!!!!!");
        mbedtls_ssl_set_bio(&mgr->ssl_ctx, p_custom_net_ctx, send_cb, recv_cb, nullptr);
    }
}

// Logs what is wrong with the peer's certificate, also when the mode in force
// skipped the check.
void log_peer_check(ravu_tls_mgr* mgr, int verify, const CHAR_T* hostname, BOOL_T sethostname)
{
    uint32_t flags = mbedtls_ssl_get_verify_result(&mgr->ssl_ctx);
    if (verify == MBEDTLS_SSL_VERIFY_NONE) {
        // The library skipped the check: run it here so the log still tells what was wrong.
        const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&mgr->ssl_ctx);
        if (peer != nullptr) {
            mbedtls_x509_crt_verify(const_cast<mbedtls_x509_crt*>(peer), &mgr->cert_ctx, nullptr,
                                    sethostname ? hostname : nullptr, &flags, nullptr, nullptr);
        }
    }
    if (flags != 0) {
        PR_ERR("mbedtls_ssl_get_verify_result flag %x", flags);
    }
}

} // namespace

OPERATE_RET ravu_tls_init(VOID_T)
{
    return tls_random_init();
}

VOID_T ravu_tls_register_constant(const CHAR_T* p_uuid, const CHAR_T* p_authkey)
{
    s_tls.uuid = p_uuid;
    s_tls.authkey = p_authkey;
}

VOID_T ravu_tls_set_ssl_verify(INT_T verify_mode)
{
    s_tls.s_verify_mode = verify_mode;
}

INT_T ravu_tls_get_ssl_verify(VOID_T)
{
    return s_tls.s_verify_mode.load();
}

VOID_T ravu_tls_set_ca_hooks(RAVU_TLS_CA_LOOKUP_CB lookup, RAVU_TLS_CA_REPLACE_CB replace)
{
    s_tls.ca_lookup = lookup;
    s_tls.ca_replace = replace;
}

INT_T ravu_tls_register_x509_crt_der(mbedtls_x509_crt* chain, const BYTE_T* der, UINT_T len)
{
    if (chain == nullptr || der == nullptr || len == 0) {
        return OPRT_INVALID_PARM;
    }
    return mbedtls_x509_crt_parse(chain, der, len);
}

VOID_T ravu_tls_set_kernel_clock(RAVU_TLS_KERNEL_CLOCK_CB clock)
{
    s_tls.kernel_clock = clock;
}

VOID_T ravu_tls_set_load_cert(BOOL_T load)
{
    PR_TRACE("set cert loaded:%d", load);
    s_tls.s_load_cert = load;
}

OPERATE_RET ravu_tls_connect(ravu_tls_hander* tls_handler, const CHAR_T* hostname, INT_T port_num,
                             BOOL_T sethostname, void* p_custom_net_ctx, RAVU_TLS_SEND_CB send_cb,
                             RAVU_TLS_RECV_CB recv_cb, INT_T socket_fd, INT_T overtime_s)
{
    const int mode = s_tls.s_load_cert.exchange(1);
    if (tls_handler == nullptr) {
        PR_ERR("NULL Input");
        return OPRT_INVALID_PARM;
    }
    *tls_handler = nullptr;
    if (p_custom_net_ctx == nullptr) {
        PR_ERR("custom net ctx must be set");
        return OPRT_COM_ERROR;
    }
    // No pre-shared key is configured anywhere: a PSK connect would run
    // without any server authentication, so it is refused outright.
    if (mode != 1) {
        PR_ERR("pre-shared-key mode is not supported");
        return OPRT_COM_ERROR;
    }
    OPERATE_RET ret = tls_random_init();
    if (ret != 0) {
        PR_ERR("tls random seed Fail. %x", static_cast<unsigned>(-ret));
        return ret;
    }
    ravu_tls_mgr* mgr = nullptr;
    ret = new_mgr(&mgr);
    if (ret != OPRT_OK) {
        return ret;
    }
    *tls_handler = mgr;

    const uint64_t t_start = now_ms();
    const int verify = s_tls.s_verify_mode.load();
    ret = configure_client(mgr, hostname, port_num, sethostname, verify);
    if (ret != 0) {
        return ret;
    }
    attach_handshake_io(mgr, socket_fd, overtime_s, p_custom_net_ctx, send_cb, recv_cb);
    const uint64_t t_setup = now_ms();
    ret = run_handshake(mgr, hostname);
    if (ret != 0) {
        return ret;
    }
    const uint64_t t_shake = now_ms();
    mbedtls_ssl_set_bio(&mgr->ssl_ctx, p_custom_net_ctx, send_cb, recv_cb, nullptr);
    log_peer_check(mgr, verify, hostname, sethostname);
    const uint64_t t_verify = now_ms();
    PR_DEBUG("sock(%d) Suit:%s Cost:%llu(setup)%llu(shake)%llu(verify)", socket_fd,
             mbedtls_ssl_get_ciphersuite(&mgr->ssl_ctx), static_cast<unsigned long long>(t_setup - t_start),
             static_cast<unsigned long long>(t_shake - t_setup),
             static_cast<unsigned long long>(t_verify - t_shake));
    return OPRT_OK;
}

INT_T ravu_tls_write(ravu_tls_hander tls_handler, const BYTE_T* buf, UINT_T len)
{
    if (tls_handler == nullptr || buf == nullptr || len == 0) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    auto* mgr = static_cast<ravu_tls_mgr*>(tls_handler);
    MutexGuard lock(mgr->mutex);
    UINT_T done = 0;
    while (done < len) {
        const int ret = mbedtls_ssl_write(&mgr->ssl_ctx, buf + done, len - done);
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
            continue;
        }
        if (ret <= 0) {
            PR_ERR("mbedtls_ssl_write returned %d", ret);
            return ret;
        }
        done += static_cast<UINT_T>(ret);
    }
    return static_cast<INT_T>(len);
}

INT_T ravu_tls_read(ravu_tls_hander tls_handler, BYTE_T* buf, UINT_T len)
{
    if (tls_handler == nullptr || buf == nullptr || len == 0) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    auto* mgr = static_cast<ravu_tls_mgr*>(tls_handler);
    MutexGuard reader(mgr->read_mutex);
    if (mgr->socket_fd < 0) {
        MutexGuard lock(mgr->mutex);
        return mbedtls_ssl_read(&mgr->ssl_ctx, buf, len);
    }
    const int wait_ms = socket_recv_timeout_ms(mgr->socket_fd);
    for (;;) {
        bool pending = false;
        {
            MutexGuard lock(mgr->mutex);
            pending =
                mbedtls_ssl_get_bytes_avail(&mgr->ssl_ctx) > 0 || mbedtls_ssl_check_pending(&mgr->ssl_ctx);
        }
        // The wait happens outside the session lock so that writers go on.
        if (!pending) {
            const int ready = cloud_wait_readable(mgr->socket_fd, wait_ms);
            if (ready == 0) {
                return MBEDTLS_ERR_SSL_WANT_READ;
            }
            if (ready < 0) {
                return MBEDTLS_ERR_NET_RECV_FAILED;
            }
        }
        int ret = 0;
        {
            MutexGuard lock(mgr->mutex);
            ret = mbedtls_ssl_read(&mgr->ssl_ctx, buf, len);
        }
        if (ret != MBEDTLS_ERR_SSL_WANT_READ) {
            return ret;
        }
    }
}

OPERATE_RET ravu_tls_disconnect(ravu_tls_hander tls_handler)
{
    if (tls_handler == nullptr) {
        PR_ERR("Input Invalid");
        return OPRT_INVALID_PARM;
    }
    auto* mgr = static_cast<ravu_tls_mgr*>(tls_handler);
    const OPERATE_RET ret = MutexLock(mgr->read_mutex);
    if (ret != OPRT_OK) {
        PR_ERR("read_mutex lock err %d", ret);
        return ret;
    }
    MutexLock(mgr->mutex);
    if (mgr->ssl_ready) {
        mbedtls_x509_crt_free(&mgr->cert_ctx);
        mbedtls_ssl_free(&mgr->ssl_ctx);
        mbedtls_ssl_config_free(&mgr->conf_ctx);
    }
    MutexUnLock(mgr->mutex);
    MutexUnLock(mgr->read_mutex);
    ReleaseMutex(mgr->mutex);
    ReleaseMutex(mgr->read_mutex);
    Free(mgr);
    PR_TRACE("RAVU_TLS Disconnect Success");
    return OPRT_OK;
}
