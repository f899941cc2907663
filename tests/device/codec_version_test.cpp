// The codec version of each link from its setting, and what each version
// means (signs, the LAN's sessions), with the report of a value that names
// no version.
#include "base/log/log.h"
#include "common/stdout_capture.h"
#include "device_core/codec_version.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace codec_version_test
{

namespace
{

// Counts matches of needle in text, searching again one character past each match, so overlapping
// matches all count: "aaa" holds "aa" twice.
size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// One row of the choice table: the link, the setting written for it, and the version, sign and
// session flags expected back, plus the single report line the choice should print.
struct ChooseRow {
    CODEC_LINK_E link;
    const char* setting; // nullptr: not set
    const char* ver;     // nullptr: no choice
    bool signs;
    bool sessions;
    const char* report; // the one error line expected, nullptr: none
};

// As the rows expect: plain MQTT falls back quietly to 2.1 for any text other than exactly "2.1"
// or "2.2", padded ones included. TLS gives 2.2 whatever is set. LAN falls back to 4.0 with one
// report, and a newline in the value is printed escaped as \x0a. Media chooses no version.
const ChooseRow kChoose[] = {
    {CODEC_LINK_MQTT_PLAIN, nullptr, "2.1", true, false, nullptr},
    {CODEC_LINK_MQTT_PLAIN, "2.1", "2.1", true, false, nullptr},
    {CODEC_LINK_MQTT_PLAIN, "2.2", "2.2", false, false, nullptr},
    // No report here: the channel's start says it, once a link.
    {CODEC_LINK_MQTT_PLAIN, "3.3", "2.1", true, false, nullptr},
    {CODEC_LINK_MQTT_PLAIN, "2.2 ", "2.1", true, false, nullptr},
    {CODEC_LINK_MQTT_PLAIN, "", "2.1", true, false, nullptr},
    {CODEC_LINK_MQTT_TLS, nullptr, "2.2", false, false, nullptr},
    {CODEC_LINK_MQTT_TLS, "2.1", "2.2", false, false, nullptr},
    {CODEC_LINK_MQTT_TLS, "2.2", "2.2", false, false, nullptr},
    {CODEC_LINK_LAN, nullptr, "4.0", true, true, nullptr},
    {CODEC_LINK_LAN, "4.0", "4.0", true, true, nullptr},
    {CODEC_LINK_LAN, "3.1", "3.1", true, false, nullptr},
    {CODEC_LINK_LAN, "3.3", "3.3", false, false, nullptr},
    // Parsed from a peer but never chosen.
    {CODEC_LINK_LAN, "3.2", "4.0", true, true, "lan.codec_version 3.2 unknown: 4.0 is used"},
    {CODEC_LINK_LAN, "2.1", "4.0", true, true, "lan.codec_version 2.1 unknown: 4.0 is used"},
    {CODEC_LINK_LAN, "", "4.0", true, true, "lan.codec_version  unknown: 4.0 is used"},
    {CODEC_LINK_LAN, "3.3\n", "4.0", true, true, "lan.codec_version 3.3\\x0a unknown: 4.0 is used"},
    {CODEC_LINK_MEDIA, nullptr, nullptr, true, false, nullptr},
    {CODEC_LINK_MEDIA, "2.2", nullptr, true, false, nullptr},
};

} // namespace

TEST(CodecVersion, ChoiceBySettingPerLink)
{
    // Logging is started so that the report of an unknown LAN value reaches the output the capture
    // reads.
    ASSERT_EQ(OPRT_OK, CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, uni_log_output));
    for (const ChooseRow& r : kChoose) {
        const std::string what = std::to_string(r.link) + " setting " + (r.setting ? r.setting : "(none)");
        // Settings are cleared for each row so that one row's value cannot leak into the next
        // choice.
        plat_setting_reset();
        if (r.setting != nullptr) {
            // LAN rows write lan.codec_version. Both MQTT links and media write
            // mqtt.codec_version, so the media rows show that this key is ignored for media.
            plat_setting_set(r.link == CODEC_LINK_LAN ? "lan.codec_version" : "mqtt.codec_version",
                             r.setting);
        }
        // The capture covers only the choose call, so output from the setup above is not counted.
        ravu_test::StdoutCapture cap;
        const CODEC_VER_S v = codec_version_choose(r.link);
        const std::string out = cap.Take();
        if (r.ver == nullptr) {
            EXPECT_EQ(nullptr, v.ver) << what;
        } else {
            EXPECT_STREQ(r.ver, v.ver) << what;
        }
        EXPECT_EQ(r.signs, v.signs == TRUE) << what;
        EXPECT_EQ(r.sessions, v.sessions == TRUE) << what;
        // A row without a report must print no "unknown" at all, and a row with one must print it
        // exactly once, so a repeated or stray report fails.
        EXPECT_EQ(r.report != nullptr ? 1u : 0u, count(out, "unknown")) << what << "\n" << out;
        if (r.report != nullptr) {
            EXPECT_EQ(1u, count(out, r.report)) << what << "\n" << out;
        }
    }
    // The table's last setting is cleared so later tests start with no setting.
    plat_setting_reset();
}

// A version text is mapped without any setting. A text the link does not know comes back with a
// null version, signing on and sessions off.
TEST(CodecVersion, WhatEachVersionMeans)
{
    struct Row {
        CODEC_LINK_E link;
        const char* ver;
        bool known;
        bool signs;
        bool sessions;
    };
    const Row rows[] = {
        {CODEC_LINK_MQTT_PLAIN, "2.1", true, true, false},
        {CODEC_LINK_MQTT_PLAIN, "2.2", true, false, false},
        {CODEC_LINK_MQTT_TLS, "2.2", true, false, false},
        {CODEC_LINK_MEDIA, "2.1", true, true, false},
        {CODEC_LINK_MEDIA, "2.2", true, false, false},
        {CODEC_LINK_LAN, "3.1", true, true, false},
        {CODEC_LINK_LAN, "3.2", true, false, false},
        {CODEC_LINK_LAN, "3.3", true, false, false},
        {CODEC_LINK_LAN, "4.0", true, true, true},
        // Unknown texts never lower the bar: they count as signing.
        {CODEC_LINK_MQTT_PLAIN, "3.3", false, true, false},
        {CODEC_LINK_MEDIA, "4.0", false, true, false},
        {CODEC_LINK_LAN, "2.2", false, true, false},
        {CODEC_LINK_LAN, "", false, true, false},
        {CODEC_LINK_LAN, "4.0 ", false, true, false},
        {CODEC_LINK_LAN, nullptr, false, true, false},
    };
    for (const Row& r : rows) {
        const std::string what = std::to_string(r.link) + " " + (r.ver ? r.ver : "(null)");
        const CODEC_VER_S v = codec_version_of(r.link, r.ver);
        if (r.known) {
            EXPECT_STREQ(r.ver, v.ver) << what;
        } else {
            EXPECT_EQ(nullptr, v.ver) << what;
        }
        EXPECT_EQ(r.signs, v.signs == TRUE) << what;
        EXPECT_EQ(r.sessions, v.sessions == TRUE) << what;
    }
}

// The main channel's version follows its URLs: TLS whenever a TLS URL is given.
TEST(CodecVersion, MainRefreshFollowsUrls)
{
    plat_setting_reset();
    GW_ACTV_IF_S ai{};
    GW_DESC_IF_S di{};
    EXPECT_EQ(CODEC_LINK_MQTT_PLAIN, codec_version_main_link(&ai));
    // The refresh returns TRUE only when it writes a new prtl_ver. The second call returns FALSE
    // because "2.1" is already stored.
    EXPECT_TRUE(codec_version_main_refresh(&di, &ai));
    EXPECT_STREQ("2.1", di.prtl_ver);
    EXPECT_FALSE(codec_version_main_refresh(&di, &ai));
    // Once a TLS URL is set beside the plain one, the main link becomes TLS and its version
    // becomes 2.2.
    std::strcpy(ai.mq_proto_url, "mqtt.example");
    std::strcpy(ai.mq_tls_url, "mqtts.example");
    EXPECT_EQ(CODEC_LINK_MQTT_TLS, codec_version_main_link(&ai));
    EXPECT_TRUE(codec_version_main_refresh(&di, &ai));
    EXPECT_STREQ("2.2", di.prtl_ver);
    // With the TLS URL removed and the setting at "2.2", plain MQTT now chooses 2.2. That equals
    // the stored "2.2", so nothing changes.
    ai.mq_tls_url[0] = '\0';
    plat_setting_set("mqtt.codec_version", "2.2");
    EXPECT_FALSE(codec_version_main_refresh(&di, &ai));
    // Clearing the setting sends plain MQTT back to its default 2.1, which differs from what is
    // stored.
    plat_setting_reset();
    EXPECT_TRUE(codec_version_main_refresh(&di, &ai));
    EXPECT_STREQ("2.1", di.prtl_ver);
}

} // namespace codec_version_test
