// The capability list: the text every row builds (read back with Python's
// json once its backslashes are gone), the cut of the gateway info, and the
// upload through the device-skill call.
#include "media/skill/ipc_skill.h"

#include "common/file_util.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "encryptor_env.h"
#include "log_capture.h"
#include "media/codec/packager.h"
#include "media/ring/ring_buffer.h"
#include "py_batch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{

// The skills that take an integer value; clear_skills writes zero to each, and the "nothing
// enabled" row shows that this leaves only "sdk_version" and "video_num" in the text.
const std::vector<RAVU_IPC_SKILL_E> kValueSkills = {
    RAVU_IPC_SKILL_CLOUDSTG,    RAVU_IPC_SKILL_WEBRTC,   RAVU_IPC_SKILL_LOWPOWER,
    RAVU_IPC_SKILL_AIDETECT,    RAVU_IPC_SKILL_LOCALSTG, RAVU_IPC_SKILL_CLOUDGW,
    RAVU_IPC_SKILL_DOORBELLSTG, RAVU_IPC_SKILL_P2P,      RAVU_IPC_SKILL_PX};

// Called from both SetUp and TearDown, and before every row, so each text starts from the same
// empty state and nothing enabled here reaches another test. The gateway info is cleared
// separately with an empty text.
void clear_skills()
{
    const INT_T zero = 0;
    for (const RAVU_IPC_SKILL_E s : kValueSkills) {
        ravu_ipc_skill_enable(s, &zero);
    }
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_CLOUDGW_INFO, "");
}

// The buffer is filled with 'x' first, so only the first n characters the call reports are taken.
// A negative result becomes "<refused>", which lets the rows compare a refusal as an ordinary
// string.
std::string skill_text(UINT_T cap = RAVU_IPC_SKILL_TEXT_LEN)
{
    std::vector<CHAR_T> buf(cap, 'x');
    const INT_T n = ravu_ipc_skill_text(buf.data(), cap);
    return n < 0 ? std::string("<refused>") : std::string(buf.data(), static_cast<size_t>(n));
}

// Python's json reads each text once its backslashes are removed; one line of
// sorted "key=value" pairs per text, or "BAD".
std::vector<std::string> python_json(const std::vector<std::string>& texts)
{
    // Removing chr(92), the backslash, turns each escaped quote into a plain one. json.dumps then
    // renders the values, which is why the expected lists read "[{\"codecType\": 105, ...}]" with
    // a space after each colon and comma. Keys are sorted, so enable order never shows.
    ravu_test::TempDir dir("/tmp/ravu_skill_");
    ravu_test::write_file(dir.file("read.py"),
                          "import json,sys\n"
                          "for line in open(sys.argv[1]):\n"
                          "    try:\n"
                          "        d = json.loads(line.rstrip('\\n').replace(chr(92), ''))\n"
                          "        print(' '.join('%s=%s' % (k, json.dumps(d[k])) for k in sorted(d)))\n"
                          "    except ValueError:\n"
                          "        print('BAD')\n");
    return media_test::py_batch(dir.file("read.py"), texts, true);
}

class SkillPeer : public ::testing::Test
{
protected:
    void SetUp() override { clear_skills(); }
    void TearDown() override { clear_skills(); }
    media_test::LogCapture log_;
};

TEST_F(SkillPeer, TextRowsCarryTheEnabledSkillsInOrderAndParseAsJson)
{
    // Taken from the ring buffer rather than written out, so the expected texts follow whatever
    // video count it reports.
    const std::string vn = std::to_string(ravu_ipc_ring_buffer_get_video_num_skill());
    // The text itself carries a backslash before every quote; the C++ escapes double that here.
    const std::string head = "{\\\"sdk_version\\\":\\\"3.8.6\\\"";
    const std::string gw_info = "\\\"videos\\\":[{\\\"streamType\\\":2,\\\"codecType\\\":2}],"
                                "\\\"audios\\\":[{\\\"codecType\\\":105,\\\"channels\\\":1}]";
    // 511 characters of sound JSON and a 512th that must be dropped.
    const std::string info511 = "\\\"pad\\\":\\\"" + std::string(499, 'p') + "\\\"";
    // The info is 10 characters of key and opening quote, 499 'p', and 2 of closing quote: 511 in
    // all. The 'Z' makes 512.
    const std::string long_info = info511 + "Z";

    struct Row {
        const char* what;
        std::vector<std::pair<RAVU_IPC_SKILL_E, INT_T>> values;
        std::string info;
        std::string want;
        std::string want_json;
    };
    // The second row enables skills in a shuffled order, yet its expected text lists them in a
    // fixed order (aiDetect, cloudGW, ... webrtc, p2p, px). This shows that the order in the text
    // does not follow the order of the calls.
    const std::vector<Row> rows = {
        {"nothing enabled",
         {},
         "",
         head + ",\\\"video_num\\\":" + vn + "}",
         "sdk_version=\"3.8.6\" video_num=" + vn},
        {"every skill, in the list's order",
         {{RAVU_IPC_SKILL_PX, 9},
          {RAVU_IPC_SKILL_P2P, 8},
          {RAVU_IPC_SKILL_WEBRTC, 51},
          {RAVU_IPC_SKILL_LOWPOWER, 2},
          {RAVU_IPC_SKILL_LOCALSTG, 4},
          {RAVU_IPC_SKILL_DOORBELLSTG, 7},
          {RAVU_IPC_SKILL_CLOUDSTG, 1},
          {RAVU_IPC_SKILL_CLOUDGW, 5},
          {RAVU_IPC_SKILL_AIDETECT, 3}},
         "",
         head +
             ",\\\"aiDetect\\\":3,\\\"cloudGW\\\":5,\\\"cloudStorage\\\":1,\\\"doorbellStorage\\\":7,"
             "\\\"localStorage\\\":4,\\\"lowPower\\\":2,\\\"webrtc\\\":51,\\\"p2p\\\":8,\\\"px\\\":9,"
             "\\\"video_num\\\":" +
             vn + "}",
         "aiDetect=3 cloudGW=5 cloudStorage=1 doorbellStorage=7 localStorage=4 lowPower=2 p2p=8 px=9 "
         "sdk_version=\"3.8.6\" video_num=" +
             vn + " webrtc=51"},
        {"gateway info",
         {{RAVU_IPC_SKILL_CLOUDGW, 1}},
         gw_info,
         head + ",\\\"cloudGW\\\":1,\\\"video_num\\\":" + vn + "," + gw_info + "}",
         "audios=[{\"codecType\": 105, \"channels\": 1}] cloudGW=1 sdk_version=\"3.8.6\" video_num=" + vn +
             " videos=[{\"streamType\": 2, \"codecType\": 2}]"},
        {"512-character info keeps 511",
         {},
         long_info,
         head + ",\\\"video_num\\\":" + vn + "," + info511 + "}",
         "pad=\"" + std::string(499, 'p') + "\" sdk_version=\"3.8.6\" video_num=" + vn},
    };
    std::vector<std::string> texts;
    for (const Row& r : rows) {
        clear_skills();
        for (const auto& [skill, value] : r.values) {
            // The value is passed by address; the binding lives for the whole iteration, so the
            // pointer is valid during the call.
            ASSERT_EQ(ravu_ipc_skill_enable(skill, &value), 0);
        }
        if (!r.info.empty()) {
            ASSERT_EQ(ravu_ipc_skill_enable(RAVU_IPC_SKILL_CLOUDGW_INFO, r.info.c_str()), 0);
        }
        texts.push_back(skill_text());
        EXPECT_EQ(texts.back(), r.want) << r.what;
    }
    // All texts go through one Python run, one output line each, so the counts must match before
    // indexing.
    const auto parsed = python_json(texts);
    ASSERT_EQ(parsed.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(parsed[i], rows[i].want_json) << rows[i].what;
    }

    // A text that does not fit its buffer is refused whole, never cut.
    const std::string full = skill_text();
    // The text needs one byte more than its length. A capacity of size + 1 returns it whole, while
    // a capacity of exactly size is refused.
    EXPECT_EQ(skill_text(static_cast<UINT_T>(full.size()) + 1), full);
    EXPECT_EQ(skill_text(static_cast<UINT_T>(full.size())), "<refused>");
}

TEST_F(SkillPeer, UnknownSkillOrMissingValueIsLoggedAndChangesNothing)
{
    const std::string before = skill_text();
    const INT_T one = 1;
    // An unknown skill still returns 0 and is only logged. A null value is the case that returns
    // an error.
    EXPECT_EQ(ravu_ipc_skill_enable(static_cast<RAVU_IPC_SKILL_E>(42), &one), 0);
    EXPECT_TRUE(log_.has("unknown skill(42)"));
    EXPECT_EQ(ravu_ipc_skill_enable(RAVU_IPC_SKILL_P2P, nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(skill_text(), before);
}

// The API double gets one "ravu.device.skill.update" for this device, whose
// "skill" is the text.
TEST(SkillUploadPeer, ReachesTheApiDoubleOnce)
{
    media_test::CloudEnv env;
    clear_skills();
    const INT_T one = 1;
    ASSERT_EQ(ravu_ipc_skill_enable(RAVU_IPC_SKILL_LOCALSTG, &one), 0);
    // The info is given with escaped quotes, in the same form as the rows above.
    ASSERT_EQ(ravu_ipc_skill_enable(RAVU_IPC_SKILL_CLOUDGW_INFO, "\\\"audios\\\":[]"), 0);
    const std::string text = skill_text();
    EXPECT_EQ(ravu_ipc_upload_skills(), 0);
    clear_skills();
    const auto uploads = env.skill_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // The double reads the JSON string value, so it sees the text without its backslashes.
    std::string unquoted = text;
    // The search resumes at the same index, not one past it, because erasing shifts the next
    // character into that position. Two adjacent backslashes are both removed this way.
    for (size_t at = unquoted.find('\\'); at != std::string::npos; at = unquoted.find('\\', at)) {
        unquoted.erase(at, 1);
    }
    EXPECT_EQ(uploads[0], unquoted);
    // The upload and the local text are compared after the same Python reading, so formatting
    // differences do not count.
    EXPECT_EQ(python_json({text})[0], python_json({uploads[0]})[0]);
    EXPECT_TRUE(media_test::LogCapture::has("upload data: " + text));
}

TEST(Packager, OneInstanceWhosePackDoesNothing)
{
    // A second request returns the same pointer. Pack returns -3 and leaves the output pointer
    // null.
    PACKAGER_S* p = GetPackagerInstance(PACK_TYPE_RAW, PACK_TYPE_RAW);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->inited);
    EXPECT_EQ(GetPackagerInstance(PACK_TYPE_RAW, PACK_TYPE_RAW), p);
    BYTE_T* out = nullptr;
    UINT_T len = 0;
    EXPECT_EQ(p->Pack(nullptr, reinterpret_cast<const BYTE_T*>("x"), 1, &out, &len), -3);
    EXPECT_EQ(out, nullptr);
}

} // namespace
