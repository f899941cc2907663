// The transfer module started over the fake engine: a store seeded as an
// activated device with current P2P records, a recording application (its
// event callback answers the month, day and ability queries from a table),
// and a phone side that logs in and sends commands on channel 0.
#pragma once

#include "../media/log_capture.h"
#include "base/kv_test_util.h"
#include "fake_engine.h"
#include "rtc/transfer/ravu_ipc_transfer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace transfertest
{

constexpr const char* kPasswd = "rv1a2b3c";
constexpr const char* kUser = "admin";
constexpr const char* kLocalKey = "LocalKey01234567";

struct Event {
    int id;
    std::vector<uint32_t> words; // the argument record as 32-bit words
};

// A talkback frame as the audio callback got it.
struct Heard {
    int codec;
    UINT_T sample, bits, channel;
    std::vector<uint8_t> bytes;
};

// The application: every event in order.
class App
{
public:
    static App& get();
    void clear();
    std::vector<Event> events();
    std::vector<int> ids();
    bool wait_events(size_t n);
    // Fragments the day query answers with (-1: leaves alarm_arr NULL).
    std::atomic<int> day_fragments{-1};
    // The download start answered -1, as a store without the range does.
    std::atomic<bool> refuse_download{false};
    static INT_T on_event(TRANSFER_EVENT_E event, VOID_T* args);
    static VOID_T on_audio(TRANSFER_AUDIO_FRAME_S* frame, UINT_T);
    std::vector<Heard> heard();
    // Called with each event once it is recorded, on the module's thread (set
    // before the module starts, cleared after it quit).
    std::function<void(const Event&)> on_recorded;

private:
    std::mutex m_;
    std::vector<Event> events_;
    std::vector<Heard> heard_;
};

struct LoginOptions {
    std::string user = kUser;
    std::string passwd = kPasswd;    // the hash is made of this
    std::optional<std::string> hash; // given whole instead, when set
    uint32_t mark = 0x12345678;
    bool upper = false;
    size_t bytes = 104;
    bool no_nul = false;
};

Bytes login_frame(const LoginOptions& o);
Bytes command(uint16_t high, uint16_t low, const std::vector<uint32_t>& body, int32_t req_id,
              uint32_t mark = 0x12345678);
std::string md5_login_hex(const std::string& passwd, const std::string& local_key);

// A station on the network, whatever earlier tests in this process left.
void station_online();

// Points the device's MQTT channel at a test broker on 127.0.0.1 ("broker.test")
// keyed with broker_key, the cloud speaking payload version 2.2, a station
// on the network whatever earlier tests left.
void aim_channel_at_test_broker(const char* broker_key);

class ModuleEnv
{
public:
    // passwd: the stored password ("" for none); real_engine: the module
    // talks to the RTC engine instead of the fake.
    explicit ModuleEnv(const std::string& passwd = kPasswd, bool real_engine = false);
    ~ModuleEnv();
    ModuleEnv(const ModuleEnv&) = delete;
    ModuleEnv& operator=(const ModuleEnv&) = delete;

    RAVU_IPC_TRANSFER_VAR_S var(UINT_T max_clients = 6);
    OPERATE_RET start(UINT_T max_clients = 6);
    OPERATE_RET start(const RAVU_IPC_TRANSFER_VAR_S& v);
    // A session that logged in (false when it was closed instead).
    bool login(int handle, const LoginOptions& o = {});
    int logged_in_session(const LoginOptions& o = {});
    // Sends a command and reads one reply; checks mark, reqId, type 1 and
    // the echoed groups. The reply body.
    Bytes request(int handle, uint16_t high, uint16_t low, const std::vector<uint32_t>& body, int32_t req_id);
    Bytes reply(int handle, uint16_t high, uint16_t low, int32_t req_id);
    FakeEngine& engine() { return *engine_; }
    std::string log() const { return media_test::LogCapture::text(); }

private:
    kvtest::TempRoot root_;
    media_test::LogCapture log_;
    std::unique_ptr<FakeEngine> engine_;
    bool started_ = false;
};

std::vector<uint32_t> words(const Bytes& b);

// One row of tests/rtc/transfer_golden.json: a command and what it gives.
struct GoldenRow {
    std::string name;
    uint16_t high = 0, low = 0;
    std::vector<uint32_t> body, reply;
    std::vector<Event> events;
};
std::vector<GoldenRow> golden_rows();
// Waits for the row's events and checks them, in order.
void expect_row_events(const GoldenRow& r);
// The words as the little-endian bytes of the wire, in hex.
std::string hex_of(const std::vector<uint32_t>& w);

} // namespace transfertest
