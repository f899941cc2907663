// What the device-core tests share: a store in a temporary device root, seeded
// and read through the Python peer; a fake of the application's Wi-Fi hardware;
// the recording hook table; and the "cmmod" runner.
#pragma once

#include "base/kv_test_util.h"
#include "base/net/wifi_types.h"
#include "device_core/gw_cntl_hooks.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace devtest
{

// --- Wi-Fi hardware fake (the hwl_wf_* functions of this binary) ---
struct WifiFake {
    std::atomic<int> mode{WWM_STATION};
    std::atomic<int> mqtt{0}; // what get_mqc_conn_stat answers through the recording hooks
    std::mutex m;
    std::string station_ip;
    std::string country;
    // The radio as enrolment drives it.
    std::atomic<int> connect_result{0}; // -1006: router not found
    std::array<unsigned char, 6> mac{};
    std::vector<std::string> connects; // SSIDs asked for
    std::string ap_ssid;               // the access point running ("" when stopped)
    int ap_auth = -1;
    int ap_starts = 0;
    int ap_stops = 0;
    // The radio as the sniffer drives it (radio_sniffer.cpp): a scripted scan,
    // the channel with a log of every set, and per-channel captures played on
    // a capture thread of the fake's own while tuned to that channel.
    int scan_result = 0;       // non-zero: the scan fails with it
    std::vector<AP_IF_S> scan; // what a scan finds
    std::atomic<int> scans{0};
    std::atomic<int> channel{1};
    std::vector<int> channel_log;
};
WifiFake& wifi();
void wifi_reset();
void set_station_ip(const std::string& ip);
// The radio's captures: the frames played on a channel, in order and in a
// loop (each pass continues the data frames' sequence numbers, as a phone that
// keeps sending would). Cleared by radio_reset, which also stops the capture.
void radio_set_capture(int channel, std::vector<std::vector<unsigned char>> frames);
// Loads every chNN.pcap of a folder; the number of channels loaded.
int radio_load_captures(const std::string& dir);
void radio_reset();
// Frames handed to the sniffer callback so far, and whether the capture thread runs.
uint64_t radio_frames_played();
bool radio_sniffing();
// A scan entry.
AP_IF_S radio_ap(const std::string& ssid, std::array<unsigned char, 6> bssid, int channel);

// --- Recording hooks ---
struct Recorded {
    std::string name;       // handler, timer callback or sequence callback name
    std::string seq_text;   // for sequence callbacks: the upload text
    std::vector<int> steps; // for sequence callbacks: the step numbers held
    int repeat = 0;
};
// Installs the recording table (also answers get_mqc_conn_stat from wifi().mqtt).
void install_recording_hooks();
std::vector<Recorded> recorded();
void clear_recorded();
// Waits until an event of that name was recorded.
bool wait_recorded(const std::string& name);
std::string tls_uuid(); // what ravu_tls_register_constant was handed

// --- Store ---
// A temporary device root holding the store; the store is opened by open().
class StoreRoot
{
public:
    // fast: in memory (a sync costs nothing), else on the disk.
    explicit StoreRoot(bool fast = true);
    ~StoreRoot();
    StoreRoot(const StoreRoot&) = delete;
    StoreRoot& operator=(const StoreRoot&) = delete;

    // Writes the records with Python's json through the independent store tool.
    bool seed(const std::vector<std::pair<std::string, std::string>>& records);
    OPERATE_RET open();
    void close();
    // Key -> [[member, type, value], ...] as Python's json sees it, "unparsable" otherwise.
    std::map<std::string, std::string> py_records();
    // Header fields of the store file (wr_count and others) as the Python tool reads them.
    std::map<std::string, std::string> py_header();
    std::string dir() const { return root_.dir(); }

private:
    kvtest::TempRoot root_;
    bool open_ = false;
};

// Starts "sys_timer" and "cmmod" once for the binary.
void start_runners();
// Moves the system clock forward and returns once the system timer has run
// every timer then due: their timer messages are queued on their modules.
void advance_clock_ms(int64_t ms);

// Members of a record as read back by Python: member -> "type:value".
std::map<std::string, std::string> members(const std::string& py_record);
std::vector<std::string> member_names(const std::string& py_record);

} // namespace devtest
