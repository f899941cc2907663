/*
 * Tests the channel-name store: defaults written when the file is missing, names of 0 to 31
 * characters surviving a save and reload, tolerant parsing of short or malformed files, rename
 * limits, the firmware version file, and concurrent saves. Each test or case builds its own
 * DeviceRoot and reads and writes the configuration files through it, so no file carries over from
 * one case to the next.
 */
#include "app/config/channel_info.h"
#include "app/config/fw_conf.h"
#include "device_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Failure is recorded with EXPECT, so the caller still gets a string and the test goes on.
std::string Name(INT_T i)
{
    char buf[CHANNEL_NAME_SIZE];
    EXPECT_EQ(ChannelInfoGetName(i, buf, sizeof(buf)), OPRT_OK);
    return buf;
}

TEST(ChannelInfo, MissingFileGetsTheDefaults)
{
    DeviceRoot root;
    ASSERT_EQ(ChannelInfoInit(), OPRT_OK);
    EXPECT_EQ(root.Read(CHANNEL_CONF_PATH), "DOOR 1\nDOOR 2\nCCTV 1\nCCTV 2\n");
    EXPECT_EQ(Name(0), "DOOR 1");
    EXPECT_EQ(Name(3), "CCTV 2");
}

TEST(ChannelInfo, NamesOf0To31CharactersSurviveAWriteAndARead)
{
    DeviceRoot root;
    // Lengths 0, 29, 30 and 31, one per channel; 31 is the longest a rename keeps.
    const std::string names[CHANNEL_CNT] = {"", std::string(29, 'a'), std::string(30, 'b'),
                                            std::string(31, 'c')};
    for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
        ASSERT_EQ(ChannelInfoSetName(i, names[i].c_str()), OPRT_OK);
    }
    ASSERT_EQ(ChannelInfoSave(), OPRT_OK);
    // As after a reboot: other names in memory, then the file read back.
    for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
        // Overwrites memory only, so the following Init can bring the names back only from the
        // saved file.
        ASSERT_EQ(ChannelInfoSetName(i, "stale"), OPRT_OK);
    }
    ASSERT_EQ(ChannelInfoInit(), OPRT_OK);
    for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
        EXPECT_EQ(Name(i), names[i]) << "channel " << i;
    }
    // The save leaves no file at the configuration path with ".tmp" appended.
    EXPECT_FALSE(std::filesystem::exists(root.Path(CHANNEL_CONF_PATH ".tmp")));
}

TEST(ChannelInfo, FileEdgeCases)
{
    const struct {
        const char* what;
        std::string file;
        std::string names[CHANNEL_CNT];
    } cases[] = {
        {"two lines: two names and two empty ones", "Front\nBack\n", {"Front", "Back", "", ""}},
        {"last line without a newline", "A\nB\nC\nD", {"A", "B", "C", "D"}},
        {"CRLF line ends", "A\r\nB\r\nC\r\nD\r\n", {"A", "B", "C", "D"}},
        {"a line longer than a name is cut, the next name stays in place",
         std::string(40, 'x') + "\nSecond\n\nFourth\n",
         {std::string(31, 'x'), "Second", "", "Fourth"}},
        {"empty file", "", {"", "", "", ""}},
    };
    for (const auto& c : cases) {
        DeviceRoot root;
        // A fresh root for each case, so one case's file never reaches the next.
        root.Write(CHANNEL_CONF_PATH, c.file);
        ASSERT_EQ(ChannelInfoInit(), OPRT_OK) << c.what;
        for (INT_T i = 0; i < CHANNEL_CNT; ++i) {
            EXPECT_EQ(Name(i), c.names[i]) << c.what << ", channel " << i;
        }
        // Init never rewrites an existing file, even a short or damaged one; defaults are written
        // only when the file is missing.
        EXPECT_EQ(root.Read(CHANNEL_CONF_PATH), c.file) << c.what << ": the file is only read";
    }
}

TEST(ChannelInfo, RenameIsCutTo31AndRefusesLineEnds)
{
    DeviceRoot root;
    ASSERT_EQ(ChannelInfoInit(), OPRT_OK);
    // A 40-character name is accepted and stored as its first 31 characters.
    ASSERT_EQ(ChannelInfoSetName(1, std::string(40, 'n').c_str()), OPRT_OK);
    EXPECT_EQ(Name(1), std::string(31, 'n'));
    EXPECT_EQ(ChannelInfoSetName(2, "Gate\nDOOR 9"), OPRT_INVALID_PARM);
    EXPECT_EQ(ChannelInfoSetName(2, "Gate\r"), OPRT_INVALID_PARM);
    // Refused renames leave channel 2 with its default name.
    EXPECT_EQ(Name(2), "CCTV 1");
    EXPECT_EQ(ChannelInfoSetName(4, "x"), OPRT_INVALID_PARM);
    EXPECT_EQ(ChannelInfoSetName(-1, "x"), OPRT_INVALID_PARM);
    // A 4-byte buffer holds 3 characters and the terminator, so the 31-character name comes back
    // as "nnn".
    char buf[4];
    EXPECT_EQ(ChannelInfoGetName(1, buf, sizeof(buf)), OPRT_OK);
    EXPECT_STREQ(buf, "nnn");
}

TEST(FwConf, SevenBytesWithTheTerminatingZero)
{
    DeviceRoot root;
    root.Write(FW_CONF_PATH, "older and longer content");
    ASSERT_EQ(SetFwVersion(), OPRT_OK);
    // Exactly seven bytes, the terminating zero included; the older, longer content is gone rather
    // than partly overwritten.
    EXPECT_EQ(root.Read(FW_CONF_PATH), std::string("2.0.15\0", 7));

    // With "/etc" gone the write fails, and DeviceRoot reads the absent file as "<missing>".
    std::filesystem::remove_all(root.Path("/etc"));
    EXPECT_NE(SetFwVersion(), OPRT_OK);
    EXPECT_EQ(root.Read(FW_CONF_PATH), "<missing>");
}

} // namespace

namespace
{

// The cloud's rename and the start-up's default write may save at once: each
// save succeeds and the file ends up holding the names in memory.
TEST(ChannelInfoConcurrency, ConcurrentSavesLeaveTheLatestNames)
{
    DeviceRoot root;
    ASSERT_EQ(ChannelInfoInit(), OPRT_OK);
    constexpr int kRounds = 100;
    std::atomic<int> failed{0};
    std::vector<std::thread> savers;
    // Two threads each rename only their own channel, 0 or 1, and save after every rename, 100
    // rounds each.
    for (INT_T ch = 0; ch < 2; ++ch) {
        savers.emplace_back([ch, &failed] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = "ch" + std::to_string(ch) + "-" + std::to_string(i);
                failed += ChannelInfoSetName(ch, name.c_str()) != OPRT_OK;
                failed += ChannelInfoSave() != OPRT_OK;
            }
        });
    }
    for (auto& t : savers) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    const std::string last = std::to_string(kRounds - 1);
    // Each thread's last name, then channels 2 and 3 with their untouched defaults.
    EXPECT_EQ(root.Read(CHANNEL_CONF_PATH), "ch0-" + last + "\nch1-" + last + "\nCCTV 1\nCCTV 2\n");
}

} // namespace
