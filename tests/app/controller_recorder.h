// Recording doubles of the controller hook record: every data-point report
// (id, type, value as text), every doorbell notification (picture bytes), and
// the reset, audio, Wi-Fi and SD calls, with whether NetDetlock was held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct DpReport {
    int id;
    int type;
    std::string value;
    std::chrono::steady_clock::time_point at;
    bool operator==(const DpReport& o) const { return id == o.id && type == o.type && value == o.value; }
};

struct ControllerRecorder {
    std::mutex mu;
    std::vector<DpReport> reports;
    std::vector<std::string> pictures;
    std::vector<int> resets;
    std::vector<int> audio;
    struct WifiCall {
        int mode;
        bool lock_held;
    };
    std::vector<WifiCall> wifi;
    std::vector<int> sd_write_modes;
    int sd_formats = 0;

    // Clears the record and registers every entry (all = false: none).
    void Install(bool all = true);
    // Copies taken under the lock (the loop's threads write meanwhile).
    std::vector<DpReport> Reports();
    std::vector<std::string> Pictures();
    std::vector<int> Resets();
    std::vector<int> Audio();
    std::vector<WifiCall> Wifi();
    std::vector<int> SdWriteModes();
};

ControllerRecorder& Recorder();

std::ostream& operator<<(std::ostream& os, const DpReport& r);
