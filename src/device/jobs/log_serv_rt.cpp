// The cloud's temporary log orders (protocol 55): a raised log level, raw
// log text broadcast on the LAN ("lanLog") or published on the realtime
// topic ("mqttRLog"), each until its "ts". The outputs run on every logging
// thread under the log manager's lock, so they only queue a copy; one sender
// thread does the sending.
#include "device/jobs/log_serv_rt.h"
#include "base/log/log.h"
#include "base/outside_text/json_int.h"
#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "device/jobs/log_serv.h"
#include "device/jobs/log_serv_internal.h"
#include "device/mqc/mqc_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// The names under which the outputs are added to the log manager and later deleted again.
constexpr const char* kLanTerm = "lanLog";
constexpr const char* kMqttTerm = "mqttRLog";
// The queue takes at most 128 lines or 32 KiB of text, whichever is reached first. Lines beyond
// that are counted in dropped.
constexpr size_t kQueueLines = 128;
constexpr size_t kQueueBytes = 32 * 1024;
constexpr UINT_T kReplyPro = 55;
// Returned for a request missing a required member.
constexpr INT_T kBadJson = -803;

enum class Target { lan, mqtt };

struct Line {
    Target target;
    std::string text;
};

// m guards the queue, bytes, stop, hold and the start of the sender. send_m guards the socket and
// port on their own, so closing the socket never waits on the queue.
struct RT_CTL_S {
    std::mutex m; // the queue, the flags and the sender's life
    std::condition_variable cv;
    std::deque<Line> queue;
    // The sum of the queued text sizes, terminators not included.
    size_t bytes = 0;
    bool stop = false;
    // While set, the sender waits even with lines queued. stop overrides it.
    bool hold = false;
    std::thread sender;
    std::atomic<UINT_T> dropped{0};
    std::atomic<UINT_T> sent{0};

    std::mutex send_m; // the socket while a line is sent or it is closed
    int udp_fd = -1;
    uint16_t udp_port = 0;

    // A process may end with an output on: the sender is stopped, not left
    // running into the end of the program.
    ~RT_CTL_S()
    {
        {
            // Stops and joins the sender so it does not keep running at the end of the program.
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        if (sender.joinable()) {
            sender.join();
        }
    }
};

RT_CTL_S& rt()
{
    static RT_CTL_S c;
    return c;
}

// True only on the sender thread. Anything it logs while sending, such as publish errors, would
// otherwise be queued again and sent in a loop.
thread_local bool t_sender = false;

void enqueue(Target target, const char* str)
{
    // The sender's own lines never come back round.
    if (t_sender || str == nullptr) {
        return;
    }
    RT_CTL_S& c = rt();
    const size_t len = std::strlen(str);
    {
        std::lock_guard<std::mutex> lock(c.m);
        // Example: 100 lines holding 32000 bytes cannot take a 1000-byte line (33000 > 32768), so
        // it is dropped and counted.
        if (c.stop || c.queue.size() >= kQueueLines || c.bytes + len > kQueueBytes) {
            ++c.dropped;
            return;
        }
        // A copy, because the string belongs to the logging caller.
        c.queue.push_back({target, std::string(str, len)});
        c.bytes += len;
    }
    c.cv.notify_one();
}

void lan_term(const char* str, FILE*)
{
    enqueue(Target::lan, str);
}

void mqtt_term(const char* str, FILE*)
{
    enqueue(Target::mqtt, str);
}

// A LAN line is sent under send_m, so close_udp cannot close the socket mid-send. MSG_DONTWAIT
// means a full socket buffer loses the line instead of blocking. sent counts attempts, since
// neither result is checked.
void send_line(const Line& l)
{
    RT_CTL_S& c = rt();
    if (l.target == Target::lan) {
        std::lock_guard<std::mutex> lock(c.send_m);
        if (c.udp_fd < 0) {
            return;
        }
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(c.udp_port);
        // Sent to the broadcast address on the ordered port, which SO_BROADCAST from open_udp
        // allows.
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        // The line goes with its terminator.
        sendto(c.udp_fd, l.text.c_str(), l.text.size() + 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    } else {
        log_serv_upload_custom_realtime_log(l.text.c_str());
    }
    ++c.sent;
}

// Waits for stop, or for a line while not held. Queued lines are abandoned once stop is set. Each
// line is sent outside m, so loggers are never blocked by the network.
void sender_loop()
{
    t_sender = true;
    RT_CTL_S& c = rt();
    for (;;) {
        Line l;
        {
            std::unique_lock<std::mutex> lock(c.m);
            c.cv.wait(lock, [&] { return c.stop || (!c.hold && !c.queue.empty()); });
            if (c.stop) {
                return;
            }
            l = std::move(c.queue.front());
            c.queue.pop_front();
            c.bytes -= l.text.size();
        }
        send_line(l);
    }
}

void start_sender()
{
    RT_CTL_S& c = rt();
    std::lock_guard<std::mutex> lock(c.m);
    // After rt_uninit has joined the thread it is no longer joinable. A later order then resets
    // stop and starts a new sender.
    if (!c.sender.joinable()) {
        c.stop = false;
        c.sender = std::thread(sender_loop);
    }
}

void close_udp()
{
    RT_CTL_S& c = rt();
    std::lock_guard<std::mutex> lock(c.send_m);
    if (c.udp_fd >= 0) {
        close(c.udp_fd);
        c.udp_fd = -1;
    }
}

// Restores the level saved by the first raise. default_log_level is kept, so a later order still
// restores the same original level.
VOID_T local_log_timeout(TM_MSG_S*)
{
    LOG_SERV_CTX& s = log_serv_ctx();
    const INT_T level = s.default_log_level;
    if (level >= 0) {
        PR_NOTICE("timeout. restore log level:%d", level);
        SetLogManageAttr(level);
    }
    s.new_log_level = -1;
}

// The output is removed before the socket is closed. LAN lines still queued then find no socket
// and are skipped.
VOID_T lan_log_timeout(TM_MSG_S*)
{
    DelOutputTerm(kLanTerm);
    close_udp();
    PR_NOTICE("timeout. close udp log");
}

VOID_T mqtt_rlog_timeout(TM_MSG_S*)
{
    DelOutputTerm(kMqttTerm);
    PR_NOTICE("timeout. close mqtt log");
}

// Example: {"reqType":"lanLog","data":{"ret":true}}. It is called only after the type has matched
// one of the three names.
void reply(const std::string& req, bool ok)
{
    const std::string text =
        "{\"reqType\":\"" + req + "\",\"data\":{\"ret\":" + (ok ? "true" : "false") + "}}";
    const OPERATE_RET rc = mqc_prot_data_rept_seq(kReplyPro, text.c_str(), 1, 10, nullptr, nullptr);
    if (rc != OPRT_OK) {
        PR_ERR("log serv reply fails %d", rc);
    }
}

// The member only when it is a number, otherwise nullptr, which counts as missing.
const cJSON* number(const cJSON* o, const char* name)
{
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsNumber(m) ? m : nullptr;
}

// The port is updated even when the socket is already open, so a new "lanLog" order redirects the
// broadcasts to the new port.
OPERATE_RET open_udp(uint16_t port)
{
    RT_CTL_S& c = rt();
    std::lock_guard<std::mutex> lock(c.send_m);
    c.udp_port = port;
    if (c.udp_fd >= 0) {
        return OPRT_OK;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        PR_ERR("open udp log fd fails");
        return OPRT_COM_ERROR;
    }
    c.udp_fd = fd;
    PR_NOTICE("open udp log fd:%d", fd);
    return OPRT_OK;
}

} // namespace

namespace logserv
{

// Timers created before a failure stay set and are released by rt_uninit through release_log_serv.
OPERATE_RET rt_init()
{
    LOG_SERV_CTX& s = log_serv_ctx();
    OPERATE_RET rc = cmmod_cr_tm_msg_hand(local_log_timeout, nullptr, &s.tmm_local_log_timeout);
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(lan_log_timeout, nullptr, &s.tmm_lan_log_timeout);
    }
    if (rc == OPRT_OK) {
        rc = cmmod_cr_tm_msg_hand(mqtt_rlog_timeout, nullptr, &s.tmm_mqtt_rlog_timeout);
    }
    return rc;
}

// The outputs are removed first so no more lines arrive. Then the original level is restored, the
// sender is stopped and joined, and the socket is closed only after the sender can no longer use
// it.
VOID_T rt_uninit()
{
    LOG_SERV_CTX& s = log_serv_ctx();
    DelOutputTerm(kLanTerm);
    DelOutputTerm(kMqttTerm);
    for (TM_MSG_S** tm : {&s.tmm_local_log_timeout, &s.tmm_lan_log_timeout, &s.tmm_mqtt_rlog_timeout}) {
        if (*tm != nullptr) {
            cmmod_stop_tm_msg(*tm);
            cmmod_release_tm_msg(*tm);
            *tm = nullptr;
        }
    }
    const INT_T level = s.default_log_level;
    if (level >= 0) {
        SetLogManageAttr(level);
    }
    s.default_log_level = -1;
    s.new_log_level = -1;
    RT_CTL_S& c = rt();
    {
        std::lock_guard<std::mutex> lock(c.m);
        c.stop = true;
        c.queue.clear();
        c.bytes = 0;
    }
    c.cv.notify_all();
    // The sender sees stop when it next wakes. A line already being sent is finished first.
    if (c.sender.joinable()) {
        c.sender.join();
    }
    close_udp();
}

} // namespace logserv

// A missing reqType, inner data or required member gives -803 with no reply. An unknown type gives
// -1 with no reply. A bad "ts" or an out-of-range member gets a false reply and -1.
INT_T log_serv_handle_mqtt_req(cJSON* root)
{
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
    const cJSON* req = cJSON_GetObjectItemCaseSensitive(data, "reqType");
    if (!cJSON_IsString(req)) {
        PR_ERR("reqType not in json");
        return kBadJson;
    }
    const cJSON* inner = cJSON_GetObjectItemCaseSensitive(data, "data");
    if (!cJSON_IsObject(inner)) {
        PR_ERR("data not in json");
        return kBadJson;
    }
    const std::string type = req->valuestring;
    const cJSON* ts = number(inner, "ts");
    const cJSON* level = number(inner, "level");
    const cJSON* port = number(inner, "port");
    if (type == "localLog" && (ts == nullptr || level == nullptr)) {
        PR_ERR("level ts not in json");
        return kBadJson;
    }
    if (type == "lanLog" && (ts == nullptr || port == nullptr)) {
        PR_ERR("port ts not in json");
        return kBadJson;
    }
    if (type == "mqttRLog" && ts == nullptr) {
        PR_ERR("ts not in json");
        return kBadJson;
    }
    // Checked after the member checks, so an unknown type is never answered.
    if (type != "localLog" && type != "lanLog" && type != "mqttRLog") {
        PR_ERR("not support");
        return OPRT_COM_ERROR;
    }
    LOG_SERV_CTX& s = log_serv_ctx();
    const TIME_T now = uni_time_get_posix();
    // "ts" is a 32-bit time after now; anything else is refused unconverted.
    TIME_T eff = 0;
    if (!json_int_as<TIME_T>(ts, 0, UINT32_MAX, &eff)) {
        PR_ERR("eff:%g curr:%u . time invalid", ts->valuedouble, now);
        reply(type, false);
        return OPRT_COM_ERROR;
    }
    // "ts" must lie strictly in the future. A "ts" equal to now is refused.
    if (eff <= now) {
        PR_ERR("eff:%u <= curr:%u . time invalid", eff, now);
        reply(type, false);
        return OPRT_COM_ERROR;
    }
    // Out-of-range members are refused like a past "ts".
    INT_T new_level = 0;
    uint16_t udp_port = 0;
    // The level must lie from LOG_LEVEL_ERR to LOG_LEVEL_TRACE, and the port from 1 to 65535.
    if ((type == "localLog" && !json_int_as<INT_T>(level, LOG_LEVEL_ERR, LOG_LEVEL_TRACE, &new_level)) ||
        (type == "lanLog" && !json_int_as<uint16_t>(port, 1, 65535, &udp_port))) {
        PR_ERR("%s member out of range", type.c_str());
        reply(type, false);
        return OPRT_COM_ERROR;
    }
    // Example: eff = now + 600 gives 600000 ms. The difference is widened to 64 bits before the
    // multiplication.
    const TIME_MS span = static_cast<TIME_MS>((static_cast<uint64_t>(eff) - now) * 1000);
    if (type == "localLog") {
        // The current level is saved only when none is saved yet, so repeated orders keep the
        // first original level. Each order restarts the timer with its own span.
        if (s.default_log_level < 0) {
            LOG_LEVEL cur = LOG_LEVEL_DEBUG;
            GetLogManageAttr(&cur);
            s.default_log_level = cur;
            PR_NOTICE("get default log level:%d", cur);
        }
        s.new_log_level = new_level;
        PR_NOTICE("set log level:%d eff:%u curr:%u", new_level, eff, now);
        SetLogManageAttr(new_level);
        cmmod_start_tm_msg(s.tmm_local_log_timeout, span, TIMER_ONCE);
    } else if (type == "lanLog") {
        // The socket is opened and the sender started before the output is added, so the first
        // lines already have somewhere to go.
        if (open_udp(udp_port) != OPRT_OK) {
            reply(type, false);
            return OPRT_COM_ERROR;
        }
        start_sender();
        AddOutputTerm(kLanTerm, lan_term);
        cmmod_start_tm_msg(s.tmm_lan_log_timeout, span, TIMER_ONCE);
    } else {
        start_sender();
        AddOutputTerm(kMqttTerm, mqtt_term);
        cmmod_start_tm_msg(s.tmm_mqtt_rlog_timeout, span, TIMER_ONCE);
    }
    reply(type, true);
    return OPRT_OK;
}

// The notify lets a released sender resume at once.
VOID_T log_serv_rt_hold(BOOL_T hold)
{
    RT_CTL_S& c = rt();
    {
        std::lock_guard<std::mutex> lock(c.m);
        c.hold = hold != FALSE;
    }
    c.cv.notify_all();
}

// Both counters are atomic and read without the lock. They only ever grow.
UINT_T log_serv_rt_dropped(VOID_T)
{
    return rt().dropped;
}

UINT_T log_serv_rt_sent(VOID_T)
{
    return rt().sent;
}
