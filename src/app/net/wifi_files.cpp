/*
 * Builds the text of the supplicant, hostapd and udhcpd files, and writes such text atomically
 * with mode 0600. Each builder checks its inputs and returns -1 before producing any text.
 * wifi_ap_ip reads and checks the access point's address setting, and wifi_udhcpd_conf_text uses
 * it for the pool, DNS, router and WINS lines. wifi_write_conf creates the parent folder and
 * replaces the file through file_write_atomic, using a private opener.
 */
#include "app/net/wifi_files.h"

#include "base/log/log.h"
#include "base/net/wifi_types.h"
#include "base/outside_text/log_esc.h"
#include "base/util/file_atomic.h"
#include "platform/device_path.h"
#include "platform/settings.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char kHex[] = "0123456789abcdef";

// Produces two lower-case characters per byte: {0x61, 0x62} gives "6162".
std::string to_hex(const unsigned char* p, size_t n)
{
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 0x0f]);
    }
    return s;
}

bool is_psk(std::string_view p)
{
    if (p.size() != 64) {
        return false;
    }
    for (char c : p) {
        // Either case is accepted in a 64-character PSK.
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

bool has_control(std::string_view s)
{
    for (unsigned char c : s) {
        // Bytes 0x80 and above pass, because the loop reads unsigned bytes.
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

FILE* open_private(const char* path, INT_T* err)
{
    // Mode 0600 applies only when the file is created; the fchmod below covers an existing one.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    // A temporary file left by an earlier run keeps its old mode; tighten it.
    (void)::fchmod(fd, 0600);
    FILE* f = ::fdopen(fd, "wb");
    // On fdopen failure the descriptor is closed here, since no FILE owns it.
    if (f == nullptr) {
        *err = errno;
        ::close(fd);
    }
    return f;
}

} // namespace

INT_T wifi_wpa_conf_text(std::string_view ssid, std::string_view passwd, std::string* out)
{
    if (out == nullptr || ssid.empty() || ssid.size() > WIFI_SSID_LEN) {
        PR_ERR("station SSID of %zu bytes refused", ssid.size());
        return -1;
    }
    std::string psk;
    // A 64-hex-digit password is written as given, and 8 to 63 characters is a passphrase to
    // derive from. Any other length is refused, as are 64 characters that are not all hex.
    if (is_psk(passwd)) {
        psk = std::string(passwd);
    } else if (passwd.size() >= 8 && passwd.size() <= 63) {
        std::array<unsigned char, 32> key{};
        // PBKDF2 returns 1 on success. Its 32 key bytes become 64 hex digits, the same form as a
        // given PSK.
        if (PKCS5_PBKDF2_HMAC_SHA1(passwd.data(), static_cast<int>(passwd.size()),
                                   reinterpret_cast<const unsigned char*>(ssid.data()),
                                   static_cast<int>(ssid.size()), 4096, static_cast<int>(key.size()),
                                   key.data()) != 1) {
            PR_ERR("station PSK could not be derived");
            return -1;
        }
        psk = to_hex(key.data(), key.size());
    } else {
        PR_ERR("station password of %zu characters refused (8-63, or a 64-digit PSK)", passwd.size());
        return -1;
    }
    *out = "ctrl_interface=/tmp/wpa_supplicant\n"
           "update_config=1\n"
           "network={\n"
           "ssid=" +
           to_hex(reinterpret_cast<const unsigned char*>(ssid.data()), ssid.size()) +
           "\n"
           "key_mgmt=WPA-PSK\n"
           "proto=RSN WPA WPA2\n"
           "pairwise=TKIP CCMP\n"
           "group=TKIP CCMP\n"
           "psk=" +
           psk + "\n}";
    // psk now holds 64 hex digits. The SSID is written as unquoted hex, a form wpa_supplicant
    // reads as raw bytes, so no SSID byte needs escaping.
    return 0;
}

INT_T wifi_hostapd_conf_text(std::string_view ssid, INT_T channel, std::string* out)
{
    // Bytes of 0x80 and above are allowed; only a control character or DEL could end the ssid line
    // early.
    if (out == nullptr || ssid.empty() || ssid.size() > WIFI_SSID_LEN || has_control(ssid)) {
        PR_ERR("access-point SSID refused: empty, too long or holding a control character");
        return -1;
    }
    *out = "ctrl_interface=/var/run/hostapd\n"
           "interface=wlan0\n"
           "driver=rtl871xdrv\n"
           "ssid=" +
           std::string(ssid) + "\nchannel=" + std::to_string(channel) +
           "\n"
           "macaddr_acl=0\n"
           "auth_algs=1\n"
           "ignore_broadcast_ssid=0\n"
           "hw_mode=g\n";
    return 0;
}

std::string wifi_ap_ip(VOID_T)
{
    const std::string ip = plat_setting(WIFI_AP_IP_SETTING, WIFI_AP_IP);
    struct in_addr a {
    };
    if (ip.size() < 7 || ip.compare(ip.size() - 2, 2, ".1") != 0 || inet_pton(AF_INET, ip.c_str(), &a) != 1) {
        PR_ERR("setting %s %s is not an address ending in .1, default used", WIFI_AP_IP_SETTING,
               log_esc(ip.c_str()).s);
        return WIFI_AP_IP;
    }
    return ip;
}

std::string wifi_udhcpd_conf_text(VOID_T)
{
    const std::string ap = wifi_ap_ip();
    const std::string net = ap.substr(0, ap.size() - 1); // "a.b.c."
    std::string dns2 = plat_setting(WIFI_AP_DNS2_SETTING, WIFI_AP_DNS2_DEFAULT);
    // A space or control character could split the option line, so such a value, or an empty one,
    // falls back to the default.
    if (has_control(dns2) || dns2.find(' ') != std::string::npos || dns2.empty()) {
        PR_ERR("setting %s %s is not an address, default used", WIFI_AP_DNS2_SETTING,
               log_esc(dns2.c_str()).s);
        dns2 = WIFI_AP_DNS2_DEFAULT;
    }
    // The access point's own address is the first DNS server, the router and the WINS server, and
    // the lease is 864000 seconds.
    return "start           " + net + "20\n" + "end             " + net + "254\n" +
           "interface        wlan0\n"
           "opt \tdns \t" +
           ap + "\n" + "option\tsubnet\t" WIFI_AP_MASK "\n" + "opt \trouter\t" + ap + "\n" + "opt \twins\t" +
           ap + "\n" + "opt \tdns \t" + dns2 +
           "\n"
           "option\tdomain\tlocal\n"
           "option\tlease\t864000\n";
}

INT_T wifi_write_conf(const CHAR_T* device_path, const std::string& text)
{
    if (device_path == nullptr) {
        return -1;
    }
    const std::string_view dp(device_path);
    const size_t slash = dp.rfind('/');
    // A path whose only slash is at the start lies in the root and needs no folder.
    if (slash != std::string_view::npos && slash > 0 &&
        plat_mkdirs(std::string(dp.substr(0, slash)).c_str()) != 0) {
        PR_ERR("cannot make the folder of %s", device_path);
        return -1;
    }
    FILE_ATOMIC_OPS_S ops = *file_atomic_posix_ops();
    // Only the opener is replaced, so the file file_write_atomic opens for writing is created with
    // mode 0600.
    ops.open_write = open_private;
    const std::string path = plat_device_path(device_path);
    // dir is everything before the last slash, or "/" when that is empty, as for a file directly
    // under the root.
    const std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    INT_T err = 0;
    const FILE_ATOMIC_E r = file_write_atomic(&ops, path.c_str(), dir.empty() ? "/" : dir.c_str(),
                                              text.data(), text.size(), &err);
    // A failed directory sync still counts as written. Any other result is logged with its step
    // and errno.
    if (r != FILE_ATOMIC_OK && r != FILE_ATOMIC_DIR_SYNC_FAILED) {
        PR_ERR("cannot write %s (step %d, errno %d)", device_path, static_cast<int>(r),
               static_cast<int>(err));
        return -1;
    }
    return 0;
}
