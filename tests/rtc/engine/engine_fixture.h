// The engine under test: initialised with the scripted session and callbacks
// that collect everything the engine sends, plus builders of signalling.
#pragma once

#include "../rtc_test_util.h"
#include "common/wait_until.h"
#include "p2p/p2p_log.h"
#include "platform/mono_clock.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "scripted_session.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rtctest
{

// One message the engine handed to a callback. For "log" records, to is empty and text is the log
// line.
struct Sent {
    std::string cb; // "mqtt", "moto", "lan" or "log"
    std::string to;
    std::string text;
    uint64_t at_ms; // library clock when the callback ran
};

// Process-wide store written by every engine callback. The callbacks run on the engine's threads
// while the test reads, so every access takes mutex_.
class Collector
{
public:
    // A function-local static built on first use and shared by every test in the process;
    // EngineTest::SetUp clears it between tests.
    static Collector& get()
    {
        static Collector c;
        return c;
    }
    void add(const char* cb, const char* to, const char* msg, uint32_t len)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // msg is copied by its length, so it need not be NUL-terminated and may hold NUL bytes. A
        // null "to" is stored as "".
        sent_.push_back({cb, to == nullptr ? "" : to, std::string(msg, len), plat_monotonic_ms()});
    }
    std::vector<Sent> all()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Returns a copy, so callers such as of() iterate without holding the lock while callbacks
        // keep adding.
        return sent_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        sent_.clear();
    }
    // Signalling messages of type (any when empty) sent through cb (any when empty).
    std::vector<Sent> of(const std::string& type, const std::string& cb = "")
    {
        std::vector<Sent> out;
        for (const Sent& s : all()) {
            // Log records are never signalling, so they are skipped even when type and cb are both
            // empty.
            if (s.cb == "log" || (!cb.empty() && s.cb != cb)) {
                continue;
            }
            JsonPtr j = parse_json(s.text);
            const cJSON* t =
                cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(j.get(), "header"), "type");
            // A text that is not JSON, or whose header has no string "type", matches only an empty
            // type, because the cJSON lookups give NULL and cJSON_IsString(NULL) is false.
            if (type.empty() || (cJSON_IsString(t) && type == t->valuestring)) {
                out.push_back(s);
            }
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

// The four callbacks only record what they are given and return 0 for every message.
inline int on_signaling(const char* to, const char* msg, uint32_t len)
{
    Collector::get().add("mqtt", to, msg, len);
    return 0;
}
inline int on_moto_signaling(const char* to, const char* msg, uint32_t len)
{
    Collector::get().add("moto", to, msg, len);
    return 0;
}
inline int on_lan_signaling(const char* to, const char* msg, uint32_t len)
{
    Collector::get().add("lan", to, msg, len);
    return 0;
}
inline int on_log(const char* msg, uint32_t len)
{
    Collector::get().add("log", "", msg, len);
    return 0;
}

// Fields not set here stay zero from the value-initialisation. snprintf cuts an id longer than
// local_id and always terminates it.
inline ravu_p2p_rtc_options_t engine_options(const char* local_id = "dev1")
{
    ravu_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof(o.local_id), "%s", local_id);
    o.cb.on_signaling = on_signaling;
    o.cb.on_moto_signaling = on_moto_signaling;
    o.cb.on_lan_signaling = on_lan_signaling;
    o.cb.on_log = on_log;
    // These limits apply to every fixture test. A test that needs a smaller session limit, such as
    // the refusal at the limit, deinits and re-inits with a changed copy.
    o.max_channel_number = 4;
    o.max_session_number = 64;
    o.video_bitrate_kbps = 1000;
    return o;
}

// The defaults describe an offer from "app1" to "dev1" for session "s1". "dev1" matches
// engine_options' default local id, so an unchanged header is addressed to the engine.
struct Header {
    std::string from = "app1";
    std::string to = "dev1";
    std::string session = "s1";
    std::string type = "offer";
    std::string path; // absent when empty
    std::string moto;
};

// Only session, type and path vary here. Tests that need another from, to or moto change them on
// the returned Header.
inline Header hdr(const std::string& session, const std::string& type = "offer", const std::string& path = "")
{
    Header h;
    h.session = session;
    h.type = type;
    h.path = path;
    return h;
}

// A signalling text: header members as given, msg from a JSON text.
inline std::string signaling(const Header& h, const std::string& msg_json)
{
    JsonPtr root(cJSON_CreateObject(), &cJSON_Delete);
    cJSON* header = cJSON_AddObjectToObject(root.get(), "header");
    cJSON_AddStringToObject(header, "from", h.from.c_str());
    cJSON_AddStringToObject(header, "to", h.to.c_str());
    // sub_dev_id is always empty and trace_id is always "trace-1". The refusal test checks that
    // this trace_id comes back in the disconnect.
    cJSON_AddStringToObject(header, "sub_dev_id", "");
    cJSON_AddStringToObject(header, "sessionid", h.session.c_str());
    // moto_id is written even when empty, so every text built here carries the member.
    cJSON_AddStringToObject(header, "moto_id", h.moto.c_str());
    cJSON_AddStringToObject(header, "type", h.type.c_str());
    cJSON_AddStringToObject(header, "trace_id", "trace-1");
    if (!h.path.empty()) {
        cJSON_AddStringToObject(header, "path", h.path.c_str());
    }
    // A msg_json that does not parse gives cJSON_Parse NULL, which cJSON_AddItemToObject refuses,
    // so the text then has no "msg" member.
    cJSON_AddItemToObject(root.get(), "msg", cJSON_Parse(msg_json.c_str()));
    char* text = cJSON_PrintUnformatted(root.get());
    std::string out(text);
    cJSON_free(text);
    return out;
}

// An offer body: the given sdp plus a "token" holding a one-entry ICE server array. Tests that
// need other tokens replace this member.
inline std::string offer_msg(const std::string& sdp = "v=0\r\n")
{
    JsonPtr m(cJSON_CreateObject(), &cJSON_Delete);
    cJSON_AddStringToObject(m.get(), "sdp", sdp.c_str());
    cJSON_AddItemToObject(m.get(), "token", cJSON_Parse(R"([{"urls":"stun:192.0.2.10:3478"}])"));
    char* text = cJSON_PrintUnformatted(m.get());
    std::string out(text);
    cJSON_free(text);
    return out;
}

// Every text is set as coming from remote "app1". The engine's return is passed through; tests
// expect -1 after deinit and for an oversized text.
inline int set_signaling(const std::string& text)
{
    return ravu_p2p_rtc_set_signaling("app1", text.c_str(), static_cast<int>(text.size()));
}

// Checks every collected message with tests/rtc/engine/signaling_reader.py
// (Python's json alone) and returns its summary array; secrets must not
// appear in log records.
inline JsonPtr python_check(const std::vector<Sent>& sent, const std::vector<std::string>& secrets = {})
{
    // Each Sent becomes one JSON line {cb, to, text} in sent.jsonl, and the script reads the whole
    // file on its stdin.
    ravu_test::TempDir dir("/tmp/ravu_rtc_engine_");
    const std::string in = dir.path() + "/sent.jsonl";
    FILE* f = fopen(in.c_str(), "w");
    for (const Sent& s : sent) {
        JsonPtr line(cJSON_CreateObject(), &cJSON_Delete);
        cJSON_AddStringToObject(line.get(), "cb", s.cb.c_str());
        cJSON_AddStringToObject(line.get(), "to", s.to.c_str());
        cJSON_AddStringToObject(line.get(), "text", s.text.c_str());
        char* t = cJSON_PrintUnformatted(line.get());
        fprintf(f, "%s\n", t);
        cJSON_free(t);
    }
    fclose(f);
    std::string cmd = std::string(RAVU_PYTHON) + " " + source_path("tests/rtc/engine/signaling_reader.py");
    for (const std::string& s : secrets) {
        // Each secret is passed as its own --secret argument in single quotes.
        cmd += " --secret '" + s + "'";
    }
    int rc = 0;
    const std::string out = ravu_test::run_command(cmd + " < " + in, &rc);
    // A failing script or output that is not JSON fails the test, but the parsed value is still
    // returned and may be null.
    EXPECT_EQ(rc, 0) << out;
    JsonPtr json = parse_json(out);
    EXPECT_NE(json, nullptr) << out;
    return json;
}

// The P2P library's log lines, copied into a file while it lives, and the
// number of records written (the logger takes its lock once per record).
class LogCapture
{
public:
    // count_record is installed as the logger's lock hook before the file and level are set, so
    // the first record written into file_ is already counted. records_ is reset because it is
    // static and survives earlier captures.
    explicit LogCapture(int level) : file_(tmpfile())
    {
        records_ = 0;
        ravu_p2p_log_set_lock(count_record);
        ravu_p2p_log_set_fp(file_);
        ravu_p2p_log_set_level(level);
    }
    // The logger is detached from file_ (fp null, INFO level, no lock hook) before file_ is
    // closed, so nothing writes into a closed stream.
    ~LogCapture()
    {
        ravu_p2p_log_set_fp(nullptr);
        ravu_p2p_log_set_level(RAVU_P2P_LOG_INFO);
        ravu_p2p_log_set_lock(nullptr);
        fclose(file_);
    }
    // Where the log stands (its length and records so far), and what came
    // after such a mark with the number of records in it, each taken under
    // the logger's lock.
    std::pair<size_t, long> mark()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return {read_all().size(), records_};
    }
    std::string text_since(std::pair<size_t, long> mark, long* records)
    {
        std::lock_guard<std::mutex> guard(lock_);
        *records = records_ - mark.second;
        const std::string all = read_all();
        // A mark beyond the current length gives an empty text instead of a substr that would
        // throw.
        return mark.first < all.size() ? all.substr(mark.first) : std::string();
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return read_all();
    }
    size_t count(const std::string& needle)
    {
        const std::string all = text();
        size_t n = 0;
        // The search restarts at pos + 1, so overlapping hits count: "aa" in "aaa" counts 2.
        for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }

private:
    // The logger calls this with lock nonzero before writing a record and with zero after it.
    // Holding lock_ across the write means read_all under lock_ never sees half a record, and
    // records_ rises by exactly one per record.
    static void count_record(void*, int lock)
    {
        if (lock != 0) {
            lock_.lock();
            ++records_;
        } else {
            lock_.unlock();
        }
    }
    // Callers hold lock_. The text is flushed, then read from the start, and the position is put
    // back at the end so later records append.
    std::string read_all()
    {
        fflush(file_);
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) {
            out.append(buf, n);
        }
        fseek(file_, 0, SEEK_END);
        return out;
    }

    // static inline, because count_record is a static hook whose void* argument is not used, so it
    // can reach only class-wide state. Every LogCapture shares these two.
    static inline std::mutex lock_;
    static inline long records_ = 0;
    FILE* file_;
};

class EngineTest : public ::testing::Test
{
protected:
    // The script and collector are reset and the scripted ops are set before init, so the engine
    // starts on the scripted session with nothing left from an earlier test.
    void SetUp() override
    {
        SessionScript::get().reset();
        Collector::get().clear();
        ravu_p2p_rtc_set_session_ops(scripted_session_ops());
        ravu_p2p_rtc_options_t o = engine_options();
        ASSERT_EQ(ravu_p2p_rtc_init(&o), 0);
    }
    void TearDown() override
    {
        // The deinit result is not checked, so tests that already deinited or re-inited the engine
        // still tear down. The log level goes back to INFO for tests that raised it.
        ravu_p2p_rtc_deinit();
        ravu_p2p_log_set_level(RAVU_P2P_LOG_INFO);
    }

    static SessionScript& script() { return SessionScript::get(); }
    static Collector& sent() { return Collector::get(); }

    // Waits until n scripted sessions exist and the n-th has ticked (handle known).
    static int32_t wait_session(size_t n = 1)
    {
        int32_t handle = 0;
        ravu_test::wait_until([&] {
            auto recs = script().snapshot();
            if (recs.size() < n || recs[n - 1].handle == 0) {
                return false;
            }
            handle = recs[n - 1].handle;
            return true;
        });
        return handle;
    }
};

} // namespace rtctest
