// What the provisioning tests share: the independent Python phone side
// (sniff_capture.py) and a recorder of the receivers' lock and finish calls.
#pragma once

#include "device/prov/nw_cfg_types.h"

#include <mutex>
#include <string>
#include <vector>

namespace provtest
{
// The Python side's output of `sniff_capture.py ARGS...` (each argument quoted).
std::string py(const std::vector<std::string>& args);
// Frame values of an encoding ("airkiss" or "bclen"), opts a JSON object.
std::vector<int> py_values(const std::string& enc, const std::string& ssid, const std::string& pw,
                           const std::string& third, const std::string& opts = "{}");
// The EZ MAC stream, each as six bytes.
std::vector<std::vector<unsigned char>> py_macs(const std::string& ssid, const std::string& pw,
                                                const std::string& token, const std::string& key);

struct Lock {
    int type;
    int channel;
    bool has_src;
    bool has_bssid;
};
struct Finish {
    int type;
    std::string ssid, passwd, token;
};

// The receivers' callbacks, recording every call.
struct Recorder {
    std::mutex m;
    std::vector<Lock> locks;
    std::vector<Finish> finishes;
    void clear();
};
Recorder& rec();
VOID_T lock_cb(INT_T type, const BYTE_T* src, const BYTE_T* bssid, BYTE_T channel);
VOID_T finish_cb(INT_T type, WL_CFG_COM_IF_S* wl_if);
} // namespace provtest
