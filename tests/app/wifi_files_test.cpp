/*
 * Checks the text of the Wi-Fi station, access point and DHCP server configuration files, and how
 * those files are written to disk. The station file's PSK is compared with one that Python
 * computes in a subprocess. parse_wpa pulls out the values, so crafted SSIDs and passwords can be
 * checked for injected lines. The settings changed here are reset at the end of the access point
 * test.
 */
#include "app/net/wifi_files.h"
#include "common/hex.h"
#include "common/subprocess.h"
#include "device_root.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace
{

// PSK as Python's hashlib derives it: independent of the OpenSSL call.
std::string hashlib_psk(const std::string& pass, const std::string& ssid)
{
    // The password and SSID are passed as hex so that quotes, newlines or braces in them reach
    // Python unchanged. The output is PBKDF2-HMAC-SHA1 with 4096 iterations and 32 bytes, printed
    // as 64 hex digits.
    const std::string cmd =
        std::string(RAVU_PYTHON) +
        " -c 'import hashlib,sys;print(hashlib.pbkdf2_hmac(\"sha1\",bytes.fromhex(sys.argv[1]),"
        "bytes.fromhex(sys.argv[2]),4096,32).hex())' " +
        ravu_test::to_hex(pass.data(), pass.size()) + " " + ravu_test::to_hex(ssid.data(), ssid.size());
    std::string out = ravu_test::run_command(cmd);
    // Removes the newline that print appends.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Value of "key=" lines inside the one network block; count of blocks.
struct Parsed {
    int blocks = 0;
    std::string ssid_hex;
    std::string psk;
};

Parsed parse_wpa(const std::string& text)
{
    Parsed p;
    size_t pos = 0;
    // Splits the text on '\n', and a last line with no newline runs to the end. Only an exact
    // "network={" line counts as a block, and a later ssid= or psk= line replaces an earlier one.
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        const std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (line == "network={") {
            ++p.blocks;
        } else if (line.rfind("ssid=", 0) == 0) {
            p.ssid_hex = line.substr(5);
        } else if (line.rfind("psk=", 0) == 0) {
            p.psk = line.substr(4);
        }
    }
    return p;
}

TEST(WifiFiles, StationFileGoldenAndPsk)
{
    std::string text;
    ASSERT_EQ(wifi_wpa_conf_text("Home", "password1", &text), 0);
    const std::string psk = hashlib_psk("password1", "Home");
    ASSERT_EQ(psk.size(), 64u);
    // The SSID is written as the hex of its bytes ("Home" is 486f6d65), and the file ends with "}"
    // and no newline.
    EXPECT_EQ(text, "ctrl_interface=/tmp/wpa_supplicant\nupdate_config=1\nnetwork={\nssid=486f6d65\n"
                    "key_mgmt=WPA-PSK\nproto=RSN WPA WPA2\npairwise=TKIP CCMP\ngroup=TKIP CCMP\npsk=" +
                        psk + "\n}");
    // The plain password must never appear in the file.
    EXPECT_EQ(text.find("password1"), std::string::npos);
}

TEST(WifiFiles, StationFileTakesAnySsidBytesAndChecksPasswords)
{
    // These are 64 hex digits in mixed case, which must be written out as given rather than
    // hashed.
    const std::string hex_psk = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    const struct {
        const char* what;
        std::string ssid;
        std::string pass;
        int result;
    } cases[] = {
        {"quote", "a\"b", "12345678", 0},
        {"line end and brace", "x\n}\nnetwork={\nssid=\"evil\"", "12345678", 0},
        {"brace in password", "net", "pa\"ss}\nnetwork={", 0},
        {"32-byte SSID", std::string(32, 'S'), std::string(63, 'p'), 0},
        {"64 hex digits kept as PSK", "net", hex_psk, 0},
        {"7 characters", "net", "1234567", -1},
        {"empty password", "net", "", -1},
        {"64 characters not hex", "net", std::string(64, 'g'), -1},
        {"65 characters", "net", std::string(65, 'a'), -1},
        {"empty SSID", "", "12345678", -1},
        {"33-byte SSID", std::string(33, 'S'), "12345678", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        ASSERT_EQ(wifi_wpa_conf_text(c.ssid, c.pass, &text), c.result);
        if (c.result != 0) {
            continue;
        }
        const Parsed p = parse_wpa(text);
        // Exactly one block shows that newlines and braces in the SSID or password did not open
        // another network block.
        EXPECT_EQ(p.blocks, 1);
        const auto ssid = ravu_test::from_hex(p.ssid_hex);
        EXPECT_EQ(std::string(ssid.begin(), ssid.end()), c.ssid);
        // A 64-character password, which these cases only accept as hex, is the PSK itself. Any
        // other password is hashed with the SSID as its salt.
        EXPECT_EQ(p.psk, c.pass.size() == 64 ? c.pass : hashlib_psk(c.pass, c.ssid));
    }
}

TEST(WifiFiles, AccessPointAndDhcpFiles)
{
    std::string text;
    ASSERT_EQ(wifi_hostapd_conf_text("Door-AP 7", 2, &text), 0);
    EXPECT_EQ(text, "ctrl_interface=/var/run/hostapd\ninterface=wlan0\ndriver=rtl871xdrv\nssid=Door-AP 7\n"
                    "channel=2\nmacaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\nhw_mode=g\n");
    // A newline, carriage return, tab, empty string, 33 bytes or a DEL byte in the SSID must each
    // be refused.
    for (const std::string& bad : {std::string("a\nwpa=0"), std::string("a\rb"), std::string("tab\tx"),
                                   std::string(""), std::string(33, 'x'), std::string("n\x7f")}) {
        std::string out = "untouched";
        EXPECT_EQ(wifi_hostapd_conf_text(bad, 1, &out), -1) << bad;
        // A refused SSID leaves the output string as it was.
        EXPECT_EQ(out, "untouched");
    }

    // The second DNS setting appears as the later of the two dns lines.
    plat_setting_set(WIFI_AP_DNS2_SETTING, "192.0.2.53");
    EXPECT_EQ(
        wifi_udhcpd_conf_text(),
        "start           192.168.1.20\nend             192.168.1.254\ninterface        wlan0\n"
        "opt \tdns \t192.168.1.1\noption\tsubnet\t255.255.255.0\nopt \trouter\t192.168.1.1\n"
        "opt \twins\t192.168.1.1\nopt \tdns \t192.0.2.53\noption\tdomain\tlocal\noption\tlease\t864000\n");
    // A setting that would add a line of its own falls back to the default.
    plat_setting_set(WIFI_AP_DNS2_SETTING, "192.0.2.53\nstart 10.0.0.1");
    EXPECT_NE(wifi_udhcpd_conf_text().find("dns \t" WIFI_AP_DNS2_DEFAULT "\n"), std::string::npos);
    // The access point's /24 moves with its address; anything but an IPv4
    // address ending in .1 keeps the default.
    for (const char* bad : {"198.51.100.7", "198.51.100.1\nstart 10.0.0.1", "x.1", "198.51.100.11"}) {
        // These values fail because one does not end in .1, one carries an extra line, one is not
        // numeric, and one ends in .11.
        plat_setting_set(WIFI_AP_IP_SETTING, bad);
        EXPECT_EQ(wifi_ap_ip(), WIFI_AP_IP) << bad;
    }
    plat_setting_set(WIFI_AP_IP_SETTING, "198.51.100.1");
    EXPECT_EQ(wifi_udhcpd_conf_text().substr(0, 61),
              "start           198.51.100.20\nend             198.51.100.254\n");
    // Returns the settings to their defaults for the tests that follow.
    plat_setting_reset();
}

TEST(WifiFiles, WrittenWholeAndPrivate)
{
    DeviceRoot root;
    const std::string path = root.Path(WPA_CONF_PATH);
    // An older file readable by all is replaced by a private one.
    root.Write(WPA_CONF_PATH, "old");
    // Makes the old file readable by all before it is replaced.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(wifi_write_conf(WPA_CONF_PATH, "new content"), 0);
    EXPECT_EQ(root.Read(WPA_CONF_PATH), "new content");
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared, and they must be owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Folders are made as needed.
    ASSERT_EQ(wifi_write_conf("/new/dir/file.conf", "x"), 0);
    EXPECT_EQ(root.Read("/new/dir/file.conf"), "x");
}

} // namespace
