// The SDK hooks the application owns: the shipped snapshot (read whole below
// 100 KiB, refused at and above) and the doorbell word map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/media/sdk_hooks.h"
#include "device_root.h"

namespace
{

// The device program runs from its root, where "./resource/..." lies.
class SdkHooks : public ::testing::Test
{
protected:
    // The hook reads a path relative to the working directory, so the test saves the old
    // directory, moves into the device root and creates the media directory there.
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_, sizeof(old_)), nullptr);
        ASSERT_EQ(chdir(root_.Path("").c_str()), 0);
        std::filesystem::create_directories("resource/media");
    }
    // Restores the saved directory so later tests run from their usual working directory.
    void TearDown() override { ASSERT_EQ(chdir(old_), 0); }
    DeviceRoot root_;
    char old_[4096] = {};
};

TEST_F(SdkHooks, SnapshotIsTheShippedFileWhenItFits)
{
    struct Case {
        long bytes; // -1: no file
        UINT_T want;
    };
    // 100 KiB is 102400 bytes: 102399 is read whole, 102400 is refused with size 0, and a missing
    // file (-1) also gives 0.
    for (const Case& c : std::vector<Case>{{30 * 1024, 30 * 1024}, {102399, 102399}, {102400, 0}, {-1, 0}}) {
        SCOPED_TRACE(c.bytes);
        std::string content;
        for (long i = 0; i < c.bytes; ++i) {
            content.push_back(static_cast<char>(i * 7));
        }
        // Removes the previous case's file; for the missing-file case nothing is written
        // afterwards.
        unlink("resource/media/demo_snapshot.jpg");
        if (c.bytes >= 0) {
            root_.Write("/resource/media/demo_snapshot.jpg", content);
        }
        // 0xEE marks untouched bytes, and the 16 spare bytes keep buf[size] inside the buffer even
        // at the maximum size.
        std::vector<BYTE_T> buf(APP_SNAPSHOT_MAX + 16, 0xEE);
        // A preset that every outcome must overwrite.
        UINT_T size = 12345;
        ravu_ipc_get_snapshot_cb(buf.data(), &size);
        EXPECT_EQ(size, c.want);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), content.substr(0, size));
        EXPECT_EQ(buf[size], 0xEE) << "nothing past the file";
    }
}

TEST(SdkWords, DoorbellWordMap)
{
    struct Case {
        const char* word;
        INT_T code;
    };
    // Stop and stopped both give 1, while heart, a shortened heartbeat, gives 0 like unknown and
    // empty words.
    for (const Case& c : std::vector<Case>{{"accept", 0},
                                           {"acceptXYZ", 0},
                                           {"stop", 1},
                                           {"stopped", 1},
                                           {"heartbeat", 2},
                                           {"heart", 0},
                                           {"", 0},
                                           {"other", 0}}) {
        EXPECT_EQ(DoorbellWordCode(c.word), c.code) << c.word;
    }
    EXPECT_EQ(DoorbellWordCode(nullptr), 0);
}

} // namespace
