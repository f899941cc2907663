/*
 * Looks up named settings in a fixed order: run-time overrides, then a RAVU_SETTING_ environment
 * variable, then a settings file under the device root, then the caller's default. The file is
 * read once, by the first look-up that reaches it, into a cache that reset clears along with the
 * overrides. One mutex guards both maps. The uint and text readers build on plat_setting and fall
 * back to the default, with an error line, when a value breaks their bounds.
 */
#include "platform/settings.h"

#include "platform/device_path.h"
#include "platform/plat_log.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace
{
struct SettingsState {
    std::mutex lock;
    // std::less<> lets find take the caller's string_view without copying it into a std::string.
    std::map<std::string, std::string, std::less<>> overrides;
    std::map<std::string, std::string, std::less<>> file_values;
    bool file_loaded = false;
};

SettingsState& settings_state()
{
    static SettingsState s;
    return s;
}

std::string trim(std::string_view v)
{
    size_t b = 0;
    size_t e = v.size();
    while (b < e && std::isspace(static_cast<unsigned char>(v[b])) != 0) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1])) != 0) {
        --e;
    }
    return std::string(v.substr(b, e - b));
}

void load_file(SettingsState& s)
{
    // Marked loaded before opening, so a missing or unreadable file is tried only once until
    // reset, and later look-ups skip straight past it.
    s.file_loaded = true;
    std::ifstream in(plat_device_path("/etc/ravu_settings.conf"));
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') {
            continue;
        }
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // Key and value are split at the first '=' and trimmed, so "a.b = x=y" stores key "a.b"
        // with value "x=y". A repeated key keeps its last line.
        s.file_values[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
    }
}

std::string env_name(std::string_view name)
{
    std::string env = "RAVU_SETTING_";
    for (char c : name) {
        // For example, "net.wifi-ssid" reads RAVU_SETTING_NET_WIFI_SSID.
        env += (c == '.' || c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return env;
}
} // namespace

std::string plat_setting(std::string_view name, std::string_view default_value)
{
    SettingsState& s = settings_state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (auto it = s.overrides.find(name); it != s.overrides.end()) {
        return it->second;
    }
    // The environment is read on every call, so a changed variable is seen at the next look-up.
    if (const char* env = std::getenv(env_name(name).c_str()); env != nullptr) {
        return env;
    }
    if (!s.file_loaded) {
        load_file(s);
    }
    if (auto it = s.file_values.find(name); it != s.file_values.end()) {
        return it->second;
    }
    return std::string(default_value);
}

int plat_setting_set(std::string_view name, std::string_view value)
{
    if (name.empty()) {
        return -2;
    }
    SettingsState& s = settings_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.overrides[std::string(name)] = std::string(value);
    return 0;
}

void plat_setting_reset()
{
    SettingsState& s = settings_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.overrides.clear();
    s.file_values.clear();
    s.file_loaded = false;
}

unsigned long plat_setting_uint(std::string_view name, unsigned long default_value, unsigned long max)
{
    const std::string text = plat_setting(name, std::to_string(default_value));
    unsigned long v = 0;
    // An empty value set at run time or in the environment is refused.
    bool ok = !text.empty();
    for (char c : text) {
        const auto d = static_cast<unsigned long>(c - '0');
        // Checks before multiplying that v*10+d stays within max. With max 255, "255" passes.
        // "256" fails at its last digit because 25 > (255-6)/10 = 24. The d > max test keeps max-d
        // from wrapping.
        if (c < '0' || c > '9' || d > max || v > (max - d) / 10) {
            ok = false;
            break;
        }
        v = v * 10 + d;
    }
    if (!ok) {
        PLAT_ERR("setting %.*s value \"%s\" refused: not a whole number from 0 to %lu; %lu taken",
                 static_cast<int>(name.size()), name.data(), plat_log_esc(text).c_str(), max, default_value);
        return default_value;
    }
    return v;
}

std::string plat_setting_text(std::string_view name, std::string_view default_value, size_t min_len,
                              size_t max_len, bool secret)
{
    std::string text = plat_setting(name, default_value);
    const char* wrong = nullptr;
    // A control byte found afterwards replaces the length reason, so the line names the control
    // byte when both apply.
    if (text.size() < min_len || text.size() > max_len) {
        wrong = "of a length outside its bounds";
    }
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            wrong = "with a control byte";
            break;
        }
    }
    if (wrong == nullptr) {
        return text;
    }
    // A secret's line names only the setting: its value, even cut, would
    // give part of it away.
    PLAT_ERR("setting %.*s value%s%s%s refused: %s (%zu to %zu bytes); its default taken",
             static_cast<int>(name.size()), name.data(), secret ? "" : " \"",
             secret ? "" : plat_log_esc(text).c_str(), secret ? "" : "\"", wrong, min_len, max_len);
    return std::string(default_value);
}
