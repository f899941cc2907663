/*
 * Applies the MAC address stored in the file to eth0, or learns one from ifconfig. SetMacAddr
 * reads up to 48 bytes, and writes the zero text first when the file is missing. The zero text or
 * an empty file sends it to learn_mac, which stores the HWaddr found (or the zero text) without
 * applying it. Any other text loses one line end, must be hex digits and colons, and is passed to
 * ifconfig hw ether.
 */
#include "app/config/mac_conf.h"

#include "base/log/log.h"
#include "base/util/file_atomic.h"
#include "platform/device_path.h"
#include "platform/shell_runner.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr char kZeroMac[] = "00:00:00:00:00:00";
constexpr size_t kMacReadMax = 48;
constexpr std::string_view kHwAddr = "HWaddr ";

bool is_mac_text(std::string_view s)
{
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        // Only the characters are checked, not the length or grouping, so "ab" passes.
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':') {
            return false;
        }
    }
    return true;
}

// Reads the interface's own address from ifconfig and stores it; without one
// the zero address is stored, so the next start tries again.
OPERATE_RET learn_mac()
{
    std::string out;
    plat_shell_run({"ifconfig", "eth0"}, &out);
    std::string text = kZeroMac;
    const size_t at = out.find(kHwAddr);
    unsigned m[6] = {};
    char learnt[sizeof(kZeroMac)] = {};
    // All six groups must parse, and %2x takes up to two hex digits each. For example,
    // "0a:1b:2c:3d:4e:5f" is stored as "0A:1B:2C:3D:4E:5F".
    if (at != std::string::npos && std::sscanf(out.c_str() + at + kHwAddr.size(), "%2x:%2x:%2x:%2x:%2x:%2x",
                                               &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
        std::snprintf(learnt, sizeof(learnt), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                      m[5]);
        text = learnt;
    }
    return WriteFileAtomic(MAC_CONF_PATH, text.data(), text.size());
}

} // namespace

OPERATE_RET SetMacAddr(VOID_T)
{
    std::string text;
    FILE* f = plat_fopen(MAC_CONF_PATH, "rb");
    if (f == nullptr) {
        // For any error other than a missing file, nothing is written, so the file that is there
        // is left as it is.
        if (errno != ENOENT) {
            PR_ERR("cannot read %s: %s", MAC_CONF_PATH, std::strerror(errno));
            return OPRT_COM_ERROR;
        }
        WriteFileAtomic(MAC_CONF_PATH, kZeroMac, std::strlen(kZeroMac));
        text = kZeroMac;
    } else {
        char buf[kMacReadMax];
        // Longer content is cut to the first 48 bytes.
        text.assign(buf, std::fread(buf, 1, sizeof(buf), f));
        std::fclose(f);
    }
    // Only an exact match counts as the zero text.
    if (text == kZeroMac) {
        return learn_mac();
    }
    // "00:00:00:00:00:00\n" is not the zero text: it is applied as it stands,
    // without its line end.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    if (text.empty()) {
        PR_WARN("%s is empty, learning the address again", MAC_CONF_PATH);
        return learn_mac();
    }
    if (!is_mac_text(text)) {
        PR_ERR("%s holds no MAC address, not applied", MAC_CONF_PATH);
        return OPRT_INVALID_PARM;
    }
    return plat_shell_run({"ifconfig", "eth0", "hw", "ether", text}) == 0 ? OPRT_OK : OPRT_COM_ERROR;
}
