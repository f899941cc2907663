/*
 * Runs the Python phone side script as a subprocess and turns its JSON array output into integers
 * or six-byte MAC addresses. The lock and finish callbacks append what they receive to one shared
 * recorder, each under the recorder's mutex, so tests call clear before feeding a receiver and
 * read the recorded calls afterwards.
 */
#include "prov_peer.h"

#include "common/subprocess.h"

#include <cjson/cJSON.h>

namespace provtest
{
namespace
{
std::string quote(const std::string& s)
{
    // Wraps the argument in single quotes for the shell; each embedded quote closes, escapes and
    // reopens, so it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}
} // namespace

std::string py(const std::vector<std::string>& args)
{
    std::string cmd = std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tests/device/sniff_capture.py";
    for (const auto& a : args) {
        cmd += " " + quote(a);
    }
    return ravu_test::run_command(cmd);
}

std::vector<int> py_values(const std::string& enc, const std::string& ssid, const std::string& pw,
                           const std::string& third, const std::string& opts)
{
    std::vector<int> out;
    cJSON* arr = cJSON_Parse(py({"values", enc, ssid, pw, third, opts}).c_str());
    // Unparsable output leaves arr null, and the loop then yields an empty vector.
    for (cJSON* it = arr != nullptr ? arr->child : nullptr; it != nullptr; it = it->next) {
        out.push_back(it->valueint);
    }
    cJSON_Delete(arr);
    return out;
}

std::vector<std::vector<unsigned char>> py_macs(const std::string& ssid, const std::string& pw,
                                                const std::string& token, const std::string& key)
{
    std::vector<std::vector<unsigned char>> out;
    cJSON* arr = cJSON_Parse(py({"macs", ssid, pw, token, key}).c_str());
    for (cJSON* it = arr != nullptr ? arr->child : nullptr; it != nullptr; it = it->next) {
        std::vector<unsigned char> mac;
        unsigned v[6] = {};
        // Entries that do not give six hex fields are skipped rather than stored short.
        if (sscanf(it->valuestring, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
            mac.assign(v, v + 6);
            out.push_back(mac);
        }
    }
    cJSON_Delete(arr);
    return out;
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> g(m);
    locks.clear();
    finishes.clear();
}

Recorder& rec()
{
    // One function-local recorder, built on first use and shared by every test and callback.
    static Recorder r;
    return r;
}

VOID_T lock_cb(INT_T type, const BYTE_T* src, const BYTE_T* bssid, BYTE_T channel)
{
    std::lock_guard<std::mutex> g(rec().m);
    rec().locks.push_back({type, channel, src != nullptr, bssid != nullptr});
}

VOID_T finish_cb(INT_T type, WL_CFG_COM_IF_S* w)
{
    std::lock_guard<std::mutex> g(rec().m);
    // Copies exactly the stated lengths, so the strings need no terminator and may hold zero
    // bytes.
    rec().finishes.push_back({type, std::string(w->ssid, w->s_len), std::string(w->passwd, w->p_len),
                              std::string(w->token, w->t_len)});
}
} // namespace provtest
