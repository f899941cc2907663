/*
 * Tests GetProfileString on a table of INI texts and on a missing file, and ReadDeviceCredentials:
 * built-in defaults when nothing is stored, file values first and settings after, and a check that
 * the AUTHKEY never reaches stdout. Every case writes its text into a fresh DeviceRoot, which
 * keeps the cases apart.
 */
#include "app/config/config_ini.h"
#include "app/config/device_conf.h"
#include "common/log_lines.h"
#include "device_root.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr char kConf[] = "/DeviceInfo/device.conf";

struct IniCase {
    const char* what;
    std::string text;
    const char* key;
    // nullptr means the lookup must return -1; the value is then not checked.
    const char* value; // nullptr: not found
};

TEST(ConfigIni, Table)
{
    // Rules pinned down: the key ends at a blank, a tab or '|', and is compared exactly. A section
    // header matches by prefix, but "[Ravu2]" is another section. Lines starting with '#' are
    // skipped and the search ends at the next section. The 120-character comment is '#', 98 x's,
    // then "UUID=evil": if the reader cut it at 99 characters, the tail would start with
    // "UUID=evil", so the case shows the tail is not read as a line. The 115 a's come back as 25,
    // sizeof(value) minus the terminator.
    const IniCase cases[] = {
        {"blanks around the value", "[Ravu]\nUUID = abc \n", "UUID", "abc"},
        {"blank lines and indented lines", "\n  \n\t[Ravu]\n\n   UUID=abc\n", "UUID", "abc"},
        {"tab ends the key", "[Ravu]\nUUID\t= abc\n", "UUID", "abc"},
        {"'|' ends the key", "[Ravu]\nUUID|x=abc\n", "UUID", "abc"},
        {"key compared exactly", "[Ravu]\nUUIDX=1\nuuid=2\nUUID=3\n", "UUID", "3"},
        {"empty value", "[Ravu]\nUUID=\n", "UUID", ""},
        {"value holds blanks and '='", "[Ravu]\nUUID = a b=c\n", "UUID", "a b=c"},
        {"key under another section", "[Other]\nUUID=x\n[Ravu]\nAUTHKEY=k\n", "UUID", nullptr},
        {"search stops at the next section", "[Ravu]\nAUTHKEY=k\n[Other]\nUUID=x\n", "UUID", nullptr},
        {"section header compared as a prefix", "[Ravu] main\nUUID=abc\n", "UUID", "abc"},
        {"longer section name is another section", "[Ravu2]\nUUID=abc\n", "UUID", nullptr},
        {"#UUID= is a comment", "[Ravu]\n#UUID=evil\n  # UUID=evil\nUUID=good\n", "UUID", "good"},
        {"only a comment", "[Ravu]\n#UUID=evil\n", "UUID", nullptr},
        {"line without '='", "[Ravu]\nUUID\nUUID=abc\n", "UUID", "abc"},
        {"CRLF line ends", "[Ravu]\r\nUUID = abc\r\nAUTHKEY=k\r\n", "UUID", "abc"},
        {"no newline at the end", "[Ravu]\nUUID=abc", "UUID", "abc"},
        {"120-character comment: its tail is no line of its own",
         "[Ravu]\n#" + std::string(98, 'x') + "UUID=evil" + std::string(12, 'y') + "\n", "UUID", nullptr},
        {"120-character line: value from its first 99 characters, cut to the field",
         "[Ravu]\nUUID=" + std::string(115, 'a') + "\n", "UUID", "aaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"empty file", "", "UUID", nullptr},
    };
    for (const IniCase& c : cases) {
        DeviceRoot root;
        root.Write(kConf, c.text);
        // Preset so a not-found case shows whether the buffer was touched, although only rc is
        // checked there.
        char value[DEVICE_UUID_SIZE] = "unchanged";
        const INT_T rc = GetProfileString(kConf, "Ravu", c.key, value, sizeof(value));
        if (c.value == nullptr) {
            EXPECT_EQ(rc, -1) << c.what;
        } else {
            ASSERT_EQ(rc, 0) << c.what;
            EXPECT_STREQ(value, c.value) << c.what;
        }
    }
}

TEST(ConfigIni, MissingFileIsReported)
{
    DeviceRoot root;
    char value[8];
    // GetProfileString reports a missing file on stdout with the path in brackets.
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetProfileString(kConf, "Ravu", "UUID", value, sizeof(value)), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("openfile [/DeviceInfo/device.conf] error ["),
              std::string::npos);
}

TEST(DeviceConf, FileValuesThenSettingsWithTheBuiltInDefaults)
{
    DeviceRoot root;
    // Clears stored settings so the first read falls back to the built-in defaults.
    plat_setting_reset();
    char uuid[DEVICE_UUID_SIZE];
    char key[DEVICE_AUTHKEY_SIZE];

    testing::internal::CaptureStdout();
    ReadDeviceCredentials(uuid, key);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(uuid, "ravu5c09e1b7d4a2f836");
    EXPECT_STREQ(key, "Qw7Rt2Lm9Zx4Vb6Np1Hs8Kd3Fg5Jc0Ae");
    EXPECT_TRUE(ravu_test::log_has_line(out, "UUID is ravu5c09e1b7d4a2f836", "Notice")) << out;
    // The UUID is logged at Notice, but the AUTHKEY must not appear anywhere in the output.
    EXPECT_EQ(out.find("Qw7Rt2Lm9Zx4Vb6Np1Hs8Kd3Fg5Jc0Ae"), std::string::npos) << "AUTHKEY printed";

    // Only UUID in the file; the AUTHKEY comes from its setting.
    root.Write(kConf, "[Ravu]\nUUID=" + std::string(30, 'u') + "\n");
    ASSERT_EQ(plat_setting_set("authkey", "SettingKey0123456789012345678901"), 0);
    testing::internal::CaptureStdout();
    ReadDeviceCredentials(uuid, key);
    out = testing::internal::GetCapturedStdout();
    // A 30-character file UUID is cut to 25 characters, the same as the table's long-line case.
    EXPECT_EQ(std::string(uuid), std::string(25, 'u')) << "cut to 25 characters";
    EXPECT_STREQ(key, "SettingKey0123456789012345678901");
    EXPECT_EQ(out.find("SettingKey"), std::string::npos) << "AUTHKEY printed";

    // The authkey setting is still stored from the step before, so this shows that a file value
    // wins over a setting.
    root.Write(kConf, "[Ravu]\nAUTHKEY = FileKey\n");
    testing::internal::CaptureStdout();
    ReadDeviceCredentials(uuid, key);
    out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(key, "FileKey");
    EXPECT_EQ(out.find("FileKey"), std::string::npos) << "AUTHKEY printed";
    // Cleared again, so later tests start with no stored authkey.
    plat_setting_reset();
}

} // namespace
