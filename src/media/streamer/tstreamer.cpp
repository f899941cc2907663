// The streamer's singleton, its orders and its thread.
#include "media/streamer/tstreamer.h"

#include "base/log/log.h"
#include "base/net/connect_domain.h"
#include "base/outside_text/json_int.h"
#include "base/sys/sys_calls.h"
#include "device/ipc/moto_mqtt.h"
#include "device_core/gw_cntl.h"
#include "media/skill/ipc_skill.h"
#include "media/streamer/streamer_key_check.h"
#include "platform/device_path.h"
#include "platform/thread_name.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/crypto.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr INT_T kChannels[4] = {E_CHANNEL_AUDIO, E_CHANNEL_VIDEO_MAIN, E_CHANNEL_VIDEO_SUB,
                                E_CHANNEL_VIDEO_3RD};
constexpr const char* kLocalFile = "/tmp/testStreamer.bin";
// The wait before a reconnect: 100 ms after a healthy session, doubled after
// each connection that ended before streaming, so a gateway that keeps
// refusing is not hammered; the wait is cut short by a new order or a stop.
constexpr UINT_T kReconnectFirstMs = 100;
constexpr UINT_T kReconnectCapMs = 10000;
// The longest sleep of an idle thread with nothing asked of it.
constexpr UINT_T kIdleCapMs = 60000;

// What an order names; copied into the session by the thread when it connects.
struct Order {
    CHAR_T host[256];
    UINT_T port;
    CHAR_T user[33];
    CHAR_T password[33];
    CHAR_T session[33];
    UINT_T streamType;
};

struct SendMgt {
    SEND_STAGE_E stage = E_SEND_FINISH;
    UINT_T offset = 0;
    UINT_T left = 0;
    INT_T streamIndex = 0;
};

Ring_Buffer_Node_S* ring_get(INT_T channel, BOOL_T audio, BOOL_T isRetry)
{
    return audio ? ravu_ipc_ring_buffer_get_audio_frame(channel, E_USER_TSTREAMER, isRetry)
                 : ravu_ipc_ring_buffer_get_video_frame(channel, E_USER_TSTREAMER, isRetry);
}

VOID_T ring_clean(INT_T channel)
{
    ravu_ipc_ring_buffer_clean_user_state(channel, E_USER_TSTREAMER);
}

const STREAMER_FRAME_SOURCE_S kRingSource = {ring_get, ring_clean, ravu_ipc_ring_buffer_frame_intact};

// The one control block of the service.
struct Ctl {
    std::mutex createLock;
    std::mutex orderLock; // the order fields and media description
    TSTREAMER_S s{};
    Order order{};
    STREAMER_MEDIA_INFO_S media{};
    std::vector<BYTE_T> sendBuffer;         // held while connected only
    std::atomic<UINT_T> sendBufferBytes{0}; // its size, for other threads
    SendMgt send;
    BOOL_T retry[4] = {};
    UINT64_T newestPts = 0;
    UINT_T reconnects = 0; // connections ended since the last one that streamed
    bool local = false;
    std::atomic<const STREAMER_FRAME_SOURCE_S*> source{&kRingSource};
    MOTO_MQTT_T* moto = nullptr;
    std::atomic<bool> quit{false}; // the process is exiting
    StreamerKeyCheck keyCheck;
    std::thread worker;
    // An idle thread sleeps on this until an order, a stop, a pause or the exit.
    std::mutex waitLock;
    std::condition_variable wake;
    std::atomic<uint64_t> turns{0};
};

Ctl& streamer_ctl()
{
    static Ctl c;
    return c;
}

STREAMER_LINK_S& link()
{
    return streamer_ctl().s.link;
}

const cJSON* member(const cJSON* obj, const char* name, bool (*is)(const cJSON*))
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
    return m != nullptr && is(m) ? m : nullptr;
}
bool is_str(const cJSON* m)
{
    return cJSON_IsString(m) != 0;
}
bool is_num(const cJSON* m)
{
    return cJSON_IsNumber(m) != 0;
}
bool is_obj(const cJSON* m)
{
    return cJSON_IsObject(m) != 0;
}

void raise(TRANSFER_EVENT_E event)
{
    if (link().eventCb != nullptr) {
        UINT_T source = TRANSFER_SOURCE_TYPE_STREAMER;
        link().eventCb(event, &source);
    }
}

// A terminated text into a field of the same size.
template <size_t N> void copy_text(CHAR_T (&dst)[N], const CHAR_T (&src)[N])
{
    memcpy(dst, src, N);
    dst[N - 1] = '\0';
}

// The frame buffer is taken for a connection and given back, wiped, when it
// ends: an idle streamer (no gateway order) holds none of it.
void take_send_buffer()
{
    Ctl& c = streamer_ctl();
    STREAMER_LINK_S& l = link();
    const INT_T maxFrame = ravu_ipc_ring_buffer_get_max_frame_size();
    c.sendBuffer.resize(static_cast<size_t>(maxFrame > 0 ? maxFrame : STREAMER_DEFAULT_MAX_FRAME) +
                        STREAMER_SEND_OVERHEAD);
    l.pSendBuffer = c.sendBuffer.data();
    l.sendBufferLen = static_cast<UINT_T>(c.sendBuffer.size());
    c.sendBufferBytes = l.sendBufferLen;
}

void give_back_send_buffer()
{
    Ctl& c = streamer_ctl();
    STREAMER_LINK_S& l = link();
    std::fill(c.sendBuffer.begin(), c.sendBuffer.end(), 0);
    std::vector<BYTE_T>().swap(c.sendBuffer);
    l.pSendBuffer = nullptr;
    l.sendBufferLen = 0;
    c.sendBufferBytes = 0;
}

void disconnect()
{
    PR_NOTICE("disconnect");
    STREAMER_LINK_S& l = link();
    if (l.sessionInfo.fd >= 0) {
        close(l.sessionInfo.fd);
        l.sessionInfo.fd = -1;
    }
    give_back_send_buffer();
    streamer_link_reset(&l);
    streamer_ctl().send = SendMgt{};
    // Only a speaker the gateway switched on is switched off: the application
    // answers a stop with the doors' call states, which a refusal loop would
    // otherwise report several times a second.
    if (l.speaker.enable) {
        l.speaker.enable = FALSE;
        PR_NOTICE("stop speaker...");
        raise(TRANS_SPEAKER_STOP);
    }
    if (l.eventCb != nullptr) {
        // The application counts viewers by starts and stops: a connection
        // that never streamed (refused, closed during authentication) must not
        // take a phone's place in that count.
        if (l.startRaised) {
            raise(TRANS_STREAMING_VIDEO_STOP);
        }
    }
    l.startRaised = FALSE;
    l.status = E_STREAMING_DISCONNECT;
}

// Something new was asked of the thread: what it waits for is given up.
bool asked_again()
{
    const Ctl& c = streamer_ctl();
    return c.quit || c.s.paused || c.s.requestPending != E_STREAMING_REQUEST_NULL;
}

// Called after each change the thread waits for (taken under the wait's lock,
// so a change between the thread's look and its sleep is not missed).
void wake_streamer()
{
    Ctl& c = streamer_ctl();
    const std::lock_guard<std::mutex> lock(c.waitLock);
    c.wake.notify_all();
}

// Sleeps at most `ms` until `done()` holds.
template <typename Done> void wait_until_asked(UINT_T ms, Done done)
{
    Ctl& c = streamer_ctl();
    std::unique_lock<std::mutex> lock(c.waitLock);
    c.wake.wait_for(lock, std::chrono::milliseconds(ms), done);
}

// Disconnected with nothing to do: sleeps until an order, a stop, the exit or
// a change of pause. The cap only bounds a wake-up lost to a change made
// without wake_streamer().
void idle_until_asked()
{
    const bool paused = streamer_ctl().s.paused;
    wait_until_asked(kIdleCapMs, [paused] {
        const Ctl& c = streamer_ctl();
        return c.quit || (c.s.paused != FALSE) != paused || c.s.requestPending != E_STREAMING_REQUEST_NULL;
    });
}

void connect_gateway()
{
    Ctl& c = streamer_ctl();
    STREAMER_LINK_S& l = link();
    CHAR_T keyMd5[sizeof(c.s.cloudKeyMd5)];
    {
        const std::lock_guard<std::mutex> lock(c.orderLock);
        copy_text(c.s.serverInfo.address, c.order.host);
        c.s.serverInfo.port = c.order.port;
        copy_text(l.sessionInfo.userName, c.order.user);
        copy_text(l.sessionInfo.passWord, c.order.password);
        copy_text(l.sessionInfo.sessionID, c.order.session);
        l.sessionInfo.streamType = c.order.streamType;
        memcpy(keyMd5, c.s.cloudKeyMd5, sizeof(keyMd5));
    }
    // Outside the order lock, and left to finish alone when a stop or a new
    // order comes: a key refetch waits on the network.
    if (keyMd5[0] != '\0' && l.pEncryptor != nullptr && !c.keyCheck.run(l.pEncryptor, keyMd5, asked_again)) {
        return;
    }
    PR_NOTICE("connect to %s:%u", c.s.serverInfo.address, c.s.serverInfo.port);
    streamer_link_reset(&l);
    c.send = SendMgt{};
    c.local = strcmp(c.s.serverInfo.address, "local") == 0;
    INT_T fd = -1;
    if (c.local) {
        char path[512];
        if (plat_device_path_c(kLocalFile, path, sizeof(path)) != 0 ||
            (fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
            PR_ERR("fail to open %s, errno %d", kLocalFile, errno);
            l.status = E_STREAMING_DISCONNECT;
            return;
        }
    } else {
        const OPERATE_RET rc = unw_connect_to_domain(&fd, c.s.serverInfo.address,
                                                     static_cast<USHORT_T>(c.s.serverInfo.port), 2, 10000);
        if (rc != OPRT_OK || fd < 0) {
            PR_ERR("fail to connect to server, ret %d", rc);
            l.status = E_STREAMING_DISCONNECT;
            return;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    l.sessionInfo.fd = fd;
    take_send_buffer();
    l.status = E_STREAMING_AUTH_REQUEST;
    PR_NOTICE("connect success, ready to start auth");
}

// Sends what is left of the frame in the buffer: 0 done, 1 not done, -909 failed.
INT_T send_rest()
{
    Ctl& c = streamer_ctl();
    STREAMER_LINK_S& l = link();
    while (c.send.left > 0) {
        const ssize_t n = c.local ? write(l.sessionInfo.fd, l.pSendBuffer + c.send.offset, c.send.left)
                                  : send(l.sessionInfo.fd, l.pSendBuffer + c.send.offset, c.send.left,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            PR_DEBUG("send undone, %u of %u bytes left", c.send.left, c.send.offset + c.send.left);
            c.send.stage = E_SEND_UNDONE;
            return 1;
        }
        if (n <= 0) {
            PR_ERR("send failed: ret(%d) status(%d)", static_cast<int>(n), static_cast<int>(l.status.load()));
            c.send = SendMgt{E_SEND_FINISH, 0, 0, c.send.streamIndex};
            return OPRT_STREAMER_SEND_FAIL;
        }
        c.send.offset += static_cast<UINT_T>(n);
        c.send.left -= static_cast<UINT_T>(n);
    }
    c.send.stage = E_SEND_FINISH;
    return 0;
}

INT_T send_frame(UINT_T len)
{
    streamer_ctl().send.offset = 0;
    streamer_ctl().send.left = len;
    return send_rest();
}

// One pass over the stream kinds; a kind that lags is served again until its
// pts passes the newest sent.
INT_T send_media()
{
    Ctl& c = streamer_ctl();
    STREAMER_LINK_S& l = link();
    for (INT_T idx = (c.send.streamIndex + 1) % 4; idx < 4;) {
        const UINT_T bit = 1u << idx;
        if ((l.sessionInfo.streamType & bit) == 0) {
            c.send.streamIndex = idx++;
            continue;
        }
        const STREAMER_FRAME_SOURCE_S* source = c.source.load();
        if (l.needPreRecord[idx]) {
            source->clean(kChannels[idx]);
        }
        const Ring_Buffer_Node_S* node = source->get(kChannels[idx], idx == 0 ? TRUE : FALSE, c.retry[idx]);
        if (node == nullptr) {
            ++idx;
            continue;
        }
        if (idx != 0 && node->type != E_VIDEO_PB_FRAME && node->type != E_VIDEO_I_FRAME) {
            PR_ERR("node type wrong");
            SystemSleep(20);
            ++idx;
            continue;
        }
        STREAMER_CHANNEL_INFO_S info;
        {
            const std::lock_guard<std::mutex> lock(c.orderLock);
            info = c.media.kind[idx];
        }
        const UINT_T len = streamer_build_media_frame(&l, bit, node, &info);
        if (len == 0) {
            ++idx;
            continue;
        }
        l.needPreRecord[idx] = FALSE;
        c.retry[idx] = FALSE;
        const bool ahead = node->pts > c.newestPts;
        if (ahead) {
            c.newestPts = node->pts;
        }
        c.send.streamIndex = idx;
        const INT_T rc = send_frame(len);
        if (rc == 1) {
            return 0;
        }
        if (rc < 0) {
            PR_ERR("channel[%u] send data fail ret %d", bit, rc);
            c.retry[idx] = TRUE;
            return rc;
        }
        if (ahead) {
            ++idx;
        }
    }
    return 0;
}

INT_T send_step()
{
    Ctl& c = streamer_ctl();
    STREAMER_LINK_S& l = link();
    if (c.send.stage == E_SEND_UNDONE) {
        const INT_T rc = send_rest();
        if (rc != 0) {
            return rc < 0 ? rc : 0;
        }
    }
    if (l.status == E_STREAMING_AUTH_REQUEST || l.status == E_STREAMING_AUTH_ACK) {
        const bool req = l.status == E_STREAMING_AUTH_REQUEST;
        const UINT_T len = PrepareAuthBuffer(&l, req ? E_CMD_REQUEST : E_CMD_ACK, E_STATUS_OK);
        l.status = E_STREAMING_AUTH_WAIT;
        return len > 0 ? (send_frame(len) < 0 ? OPRT_STREAMER_SEND_FAIL : 0) : 0;
    }
    if (l.status == E_STREAMING_ONGOING) {
        return send_media();
    }
    return 0;
}

void reconnect_later()
{
    disconnect();
    link().status = E_STREAMING_START;
    Ctl& c = streamer_ctl();
    const UINT_T wait = streamer_reconnect_delay_ms(c.reconnects);
    ++c.reconnects;
    PR_NOTICE("reconnect in %u ms", wait);
    wait_until_asked(wait, asked_again);
}

void serve_connection()
{
    STREAMER_LINK_S& l = link();
    Ctl& c = streamer_ctl();
    const INT_T fd = l.sessionInfo.fd;
    fd_set rd;
    fd_set wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    if (!c.local) {
        FD_SET(fd, &rd);
    }
    FD_SET(fd, &wr);
    timeval tv{10, 0};
    const int n = select(fd + 1, &rd, &wr, nullptr, &tv);
    if (n < 0) {
        PR_ERR("Select failed,errno:%d", errno);
        reconnect_later();
        return;
    }
    if (n == 0) {
        PR_DEBUG("select timeout");
        return;
    }
    if (FD_ISSET(fd, &rd)) {
        const OPERATE_RET rc = streamer_recv_step(&l, fd);
        if (rc != OPRT_OK) {
            PR_ERR("recv failed: ret(%d) status(%d)", rc, static_cast<int>(l.status.load()));
            reconnect_later();
            return;
        }
        if (l.status == E_STREAMING_START) { // COMPLETE 401
            reconnect_later();
            return;
        }
        if (l.status == E_STREAMING_ONGOING) {
            c.reconnects = 0;
        }
        if (l.status == E_STREAMING_STOP) {
            return;
        }
    }
    if (FD_ISSET(fd, &wr) && send_step() < 0) {
        reconnect_later();
        return;
    }
    SystemSleep(20);
}

// Takes the request read as req, unless another came meanwhile (then false:
// the caller looks again, so a Stop racing an order is never lost).
bool take_request(E_STREAMING_REQUEST_TYPE_E req)
{
    return streamer_ctl().s.requestPending.compare_exchange_strong(req, E_STREAMING_REQUEST_NULL);
}

void streamer_thread_main()
{
    plat_thread_name("tstreamer");
    PR_NOTICE("ThreadStreaming thread start");
    Ctl& c = streamer_ctl();
    STREAMER_LINK_S& l = link();
    while (!c.quit) {
        const GW_CNTL_S* gw = get_gw_cntl();
        if (gw != nullptr && gw->gw_if.id[0] != '\0' && gw->gw_actv.local_key[0] != '\0') {
            snprintf(l.devId, sizeof(l.devId), "%s", gw->gw_if.id);
            snprintf(l.localKey, sizeof(l.localKey), "%s", gw->gw_actv.local_key);
            break;
        }
        PR_DEBUG("wait gw init ...");
        SystemSleep(200);
    }
    while (!c.quit && c.moto != nullptr && c.moto->BookTopic() != OPRT_OK) {
        SystemSleep(2000);
    }
    while (!c.quit) {
        ++c.turns;
        const E_STREAMING_REQUEST_TYPE_E req = c.s.requestPending;
        if (c.s.paused || req == E_STREAMING_REQUEST_STOP) {
            if (req != E_STREAMING_REQUEST_NULL && !take_request(req)) {
                continue;
            }
            if (l.status == E_STREAMING_DISCONNECT) {
                if (req == E_STREAMING_REQUEST_NULL) {
                    idle_until_asked();
                }
            } else {
                l.status = E_STREAMING_STOP;
                disconnect();
            }
            continue;
        }
        if (req == E_STREAMING_REQUEST_START) {
            if (l.status != E_STREAMING_DISCONNECT) {
                l.status = E_STREAMING_STOP;
                disconnect();
            } else if (take_request(req)) {
                c.reconnects = 0;
                l.status = E_STREAMING_START;
                connect_gateway();
            }
            continue;
        }
        switch (l.status) {
        case E_STREAMING_DISCONNECT:
            idle_until_asked();
            break;
        case E_STREAMING_STOP:
            disconnect();
            break;
        case E_STREAMING_START:
            connect_gateway();
            break;
        default:
            serve_connection();
            break;
        }
    }
    // Leaving with the process: the socket goes, no events (their receivers may be gone).
    if (l.sessionInfo.fd >= 0) {
        close(l.sessionInfo.fd);
        l.sessionInfo.fd = -1;
    }
}

// At exit the thread is stopped and joined before the service's block and
// what it uses are destroyed. Its ring reads may be waiting for a frame that
// never comes: they are ended first.
void stop_worker()
{
    streamer_ctl().quit = true;
    wake_streamer();
    for (const INT_T channel : kChannels) {
        ravu_ipc_ring_buffer_stop_user(channel, E_USER_TSTREAMER);
    }
    if (!streamer_ctl().worker.joinable()) {
        return;
    }
    if (streamer_ctl().worker.get_id() == std::this_thread::get_id()) {
        streamer_ctl().worker.detach(); // exit called on the thread itself
        return;
    }
    streamer_ctl().worker.join();
    // A key refetch still running uses the encryptor and the cloud client:
    // it ends within the client's time-outs.
    streamer_ctl().keyCheck.join();
}

void on_moto_msg(cJSON* data)
{
    ProcessMqttMessage(data);
}

} // namespace

OPERATE_RET ProcessMqttMessage(const cJSON* data)
{
    Ctl& c = streamer_ctl();
    if (c.s.paused) {
        PR_NOTICE("streamer is paused!");
        return OPRT_OK;
    }
    if (data == nullptr) {
        PR_ERR("null mqtt message");
        return OPRT_STREAMER_BAD_ORDER;
    }
    const cJSON* header = member(data, "header", is_obj);
    const cJSON* msg = member(data, "msg", is_obj);
    if (header == nullptr || msg == nullptr) {
        PR_ERR("No header or msg in message");
        return OPRT_STREAMER_BAD_ORDER;
    }
    const cJSON* type = member(header, "type", is_str);
    const cJSON* sid = member(header, "sessionId", is_str);
    if (type != nullptr && strcmp(type->valuestring, "stop") == 0 && sid != nullptr) {
        bool ours = false;
        {
            // The thread copies the session id under this lock.
            const std::lock_guard<std::mutex> lock(c.orderLock);
            ours = strncmp(sid->valuestring, link().sessionInfo.sessionID, 32) == 0;
        }
        if (ours) {
            PR_NOTICE("receive session stop request: %.32s", sid->valuestring);
            c.s.requestPending = E_STREAMING_REQUEST_STOP;
            wake_streamer();
        } else {
            PR_NOTICE("receive invalid stop, ignore: %.32s", sid->valuestring);
        }
        return OPRT_OK;
    }
    // The digest is checked whole before anything is copied: cut to its
    // field, a longer one would be compared as its first 32 characters.
    const cJSON* md5 = member(msg, "encKeyMd5", is_str);
    if (md5 != nullptr && strnlen(md5->valuestring, sizeof(c.s.cloudKeyMd5)) >= sizeof(c.s.cloudKeyMd5)) {
        PR_ERR("encKeyMd5 longer than %zu characters, order refused", sizeof(c.s.cloudKeyMd5) - 1);
        return OPRT_STREAMER_BAD_ORDER;
    }
    const std::lock_guard<std::mutex> lock(c.orderLock);
    if (const cJSON* moto = member(header, "moto_id", is_str)) {
        snprintf(c.s.motoId, sizeof(c.s.motoId), "%s", moto->valuestring);
    }
    if (md5 != nullptr) {
        snprintf(c.s.cloudKeyMd5, sizeof(c.s.cloudKeyMd5), "%s", md5->valuestring);
        PR_DEBUG("get encKeyMd5:%s", c.s.cloudKeyMd5);
    }
    const cJSON* host = member(msg, "host", is_str);
    const cJSON* port = member(msg, "port", is_num);
    const cJSON* user = member(msg, "username", is_str);
    const cJSON* pass = member(msg, "password", is_str);
    const cJSON* st = member(msg, "streamType", is_num);
    UINT_T port_value = 0;
    if (host == nullptr || user == nullptr || pass == nullptr || st == nullptr || sid == nullptr ||
        !json_int_as<UINT_T>(port, 1, 65535, &port_value) || host->valuestring[0] == '\0') {
        PR_ERR("mqtt message format error");
        return OPRT_STREAMER_BAD_ORDER;
    }
    Order& o = c.order;
    snprintf(o.host, sizeof(o.host), "%s", host->valuestring);
    o.port = port_value;
    snprintf(o.user, sizeof(o.user), "%.31s", user->valuestring);
    snprintf(o.password, sizeof(o.password), "%.31s", pass->valuestring);
    snprintf(o.session, sizeof(o.session), "%.32s", sid->valuestring);
    o.streamType = static_cast<UINT_T>(st->valueint) & E_STREAM_MAX;
    // The password is never logged.
    PR_NOTICE("address %s:%u, auth %s:%s, sessionID %.32s, stream type %u", o.host, o.port, o.user, "******",
              o.session, o.streamType);
    PR_NOTICE("new mqtt request pending");
    c.s.requestPending = E_STREAMING_REQUEST_START;
    wake_streamer();
    return OPRT_OK;
}

UINT_T streamer_reconnect_delay_ms(UINT_T reconnects)
{
    UINT_T wait = kReconnectFirstMs;
    for (UINT_T i = 0; i < reconnects && wait < kReconnectCapMs; ++i) {
        wait *= 2;
    }
    return wait < kReconnectCapMs ? wait : kReconnectCapMs;
}

OPERATE_RET PushStreamingStatus(INT_T* stream_flag)
{
    if (stream_flag != nullptr) {
        *stream_flag = link().status != E_STREAMING_DISCONNECT ? 1 : 0;
    }
    return OPRT_OK;
}

OPERATE_RET SetMediaSetting(const STREAMER_MEDIA_INFO_S* info)
{
    if (info == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const std::lock_guard<std::mutex> lock(streamer_ctl().orderLock);
    streamer_ctl().media = *info;
    return OPRT_OK;
}

OPERATE_RET FillCloudGwSkills(VOID_T)
{
    const INT_T on = 1;
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_CLOUDGW, &on);
    STREAMER_MEDIA_INFO_S m;
    {
        const std::lock_guard<std::mutex> lock(streamer_ctl().orderLock);
        m = streamer_ctl().media;
    }
    char text[512];
    snprintf(
        text, sizeof(text),
        "\\\"videos\\\":[{\\\"streamType\\\":2,\\\"codecType\\\":%u,\\\"sampleRate\\\":%u,\\\"profileId\\\":"
        "\\\"\\\",\\\"width\\\":%u,\\\"height\\\":%u},{\\\"streamType\\\":4,\\\"codecType\\\":%u,"
        "\\\"sampleRate\\\":%u,\\\"width\\\":%u,\\\"height\\\":%u}],\\\"audios\\\":[{\\\"codecType\\\":%u,"
        "\\\"sampleRate\\\":%u,\\\"dataBit\\\":%u,\\\"channels\\\":1}]",
        m.kind[1].codec, m.videoFreq, m.kind[1].width, m.kind[1].height, m.kind[2].codec, m.videoFreq,
        m.kind[2].width, m.kind[2].height, m.kind[0].codec, m.kind[0].sample, m.kind[0].databits);
    PR_DEBUG("CLOUD GW skill info:%s", text);
    return ravu_ipc_skill_enable(RAVU_IPC_SKILL_CLOUDGW_INFO, text);
}

OPERATE_RET SetServerAddress(const CHAR_T* addr, UINT_T port)
{
    if (addr == nullptr) {
        return OPRT_OK;
    }
    const std::lock_guard<std::mutex> lock(streamer_ctl().orderLock);
    snprintf(streamer_ctl().order.host, sizeof(streamer_ctl().order.host), "%s", addr);
    streamer_ctl().order.port = port;
    return OPRT_OK;
}

OPERATE_RET StartStreaming(VOID_T)
{
    PR_NOTICE("start streaming");
    if (link().status != E_STREAMING_DISCONNECT) {
        PR_NOTICE("already streaming %d", static_cast<int>(link().status.load()));
        return OPRT_STREAMER_BUSY;
    }
    PR_NOTICE("start streaming done");
    return OPRT_OK;
}

OPERATE_RET StopStreaming(VOID_T)
{
    streamer_ctl().s.requestPending = E_STREAMING_REQUEST_STOP;
    wake_streamer();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Until the thread took the request and closed: it may have been connecting for an order.
    while ((streamer_ctl().s.requestPending == E_STREAMING_REQUEST_STOP ||
            link().status != E_STREAMING_DISCONNECT) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return OPRT_OK;
}

OPERATE_RET PauseStreaming(VOID_T)
{
    streamer_ctl().s.paused = TRUE;
    wake_streamer();
    return OPRT_OK;
}

OPERATE_RET ResumeStreaming(VOID_T)
{
    streamer_ctl().s.paused = FALSE;
    wake_streamer();
    return OPRT_OK;
}

OPERATE_RET RegisterCallBack(TRANSFER_EVENT_CB eventCallback, TRANSFER_REV_AUDIO_CB audioCallback)
{
    link().eventCb = eventCallback;
    link().audioDataCb = audioCallback;
    return OPRT_OK;
}

OPERATE_RET MotoSendMqttMessage(const CHAR_T* p_data)
{
    Ctl& c = streamer_ctl();
    if (c.moto == nullptr || p_data == nullptr) {
        return OPRT_INVALID_PARM;
    }
    CHAR_T motoId[sizeof(c.s.motoId)];
    {
        const std::lock_guard<std::mutex> lock(c.orderLock);
        memcpy(motoId, c.s.motoId, sizeof(motoId));
    }
    return c.moto->PublishMqttMsg(motoId, 312, p_data);
}

VOID_T tstreamer_set_frame_source(const STREAMER_FRAME_SOURCE_S* source)
{
    const STREAMER_FRAME_SOURCE_S* s = source != nullptr ? source : &kRingSource;
    link().frameIntact = s->intact;
    streamer_ctl().source = s;
}

uint64_t tstreamer_thread_turns(VOID_T)
{
    return streamer_ctl().turns;
}

UINT_T tstreamer_send_buffer_bytes(VOID_T)
{
    return streamer_ctl().sendBufferBytes;
}

TSTREAMER_S* GetTStreamerInstance(VOID_T)
{
    Ctl& c = streamer_ctl();
    const std::lock_guard<std::mutex> lock(c.createLock);
    if (c.s.inited) {
        return &c.s;
    }
    PR_NOTICE("tstream init start");
    STREAMER_LINK_S& l = c.s.link;
    l.sessionInfo.fd = -1;
    c.s.pPackager = GetPackagerInstance(PACK_TYPE_RAW, PACK_TYPE_RAW);
    l.pEncryptor = GetEncryptorInstance();
    c.moto = GetMotoMqttInstance();
    streamer_link_reset(&l);
    c.s.SetMediaSetting = SetMediaSetting;
    c.s.FillSkills = FillCloudGwSkills;
    c.s.SetServerAddr = SetServerAddress;
    c.s.Start = StartStreaming;
    c.s.Stop = StopStreaming;
    c.s.Pause = PauseStreaming;
    c.s.Resume = ResumeStreaming;
    c.s.RegisterCb = RegisterCallBack;
    c.s.SendMqttMsg = MotoSendMqttMessage;
    if (c.moto != nullptr) {
        c.moto->RegistMotoMsgCb("wg", on_moto_msg);
    }
    // OpenSSL starts on the thread that first uses it, and what that start
    // leaves in the thread's error state is not freed when the thread ends:
    // start it here rather than on the streamer thread.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    c.worker = std::thread(streamer_thread_main);
    std::atexit(stop_worker);
    c.s.inited = TRUE;
    PR_NOTICE("tstream init done");
    return &c.s;
}
