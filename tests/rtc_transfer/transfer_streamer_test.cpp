// The transfer module's start-up sets up the real cloud-gateway streamer: the
// capability list names the gateway and its streams, the online count counts
// a gateway session, the module's pause and resume reach the streamer, and
// the streamer's events and talkback reach the application's callbacks
// (against tools/cloudsim/gateway.py).
#include "cloud/cloud_peers.h"
#include "common/hex.h"
#include "common/wait_until.h"
#include "media/cloud_calls/media_cloud.h"
#include "media/crypt/media_encryptor.h"
#include "media/skill/ipc_skill.h"
#include "media/streamer/tstreamer.h"
#include "module_env.h"
#include "rtc/transfer/ravu_ipc_transfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace
{

using namespace transfertest;

constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

// A gateway that takes the connection and says nothing: the streamer stays in
// its authentication wait, a session the online count must see.
class SilentGateway
{
public:
    SilentGateway()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~SilentGateway()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The gateway double knows the module environment's device and the cloud key
// the encryptor is handed here.
constexpr const char* kCloudKey = "fedcba9876543210";

OPERATE_RET cloud_key(cJSON** result)
{
    *result = cJSON_CreateObject();
    cJSON_AddStringToObject(*result, "encryptKey", kCloudKey);
    return 0;
}

OPERATE_RET no_skill_upload(const CHAR_T*, const CHAR_T*)
{
    return -1;
}

std::string gateway_fixture()
{
    return std::string(R"({"devId":"devid0a1b2c3d","localKey":")") + kLocalKey + R"(","cloudKey":")" +
           kCloudKey + R"(","user":"gwuser","password":"gwpass01","sessionId":")" + kSession +
           R"(","video":{"2":{"codec":2,"width":1280,"height":720,"fps":20}},)"
           R"("audio":{"codec":101,"sample":8000,"databits":16}})";
}

bool order(const std::string& type, int port)
{
    const std::string json = R"({"header":{"type":")" + type + R"(","sessionId":")" + kSession +
                             R"(","moto_id":"m1"},"msg":{"username":"gwuser","password":"gwpass01",)"
                             R"("streamType":3,"port":)" +
                             std::to_string(port) + R"(,"host":"127.0.0.1"}})";
    cJSON* o = cJSON_Parse(json.c_str());
    const bool ok = o != nullptr && ProcessMqttMessage(o) == OPRT_OK;
    cJSON_Delete(o);
    return ok;
}

// A hung run stops here; the conditions come true in well under a second.
template <typename Pred> bool eventually(Pred pred)
{
    return ravu_test::wait_until(pred, std::chrono::seconds(60));
}

int count(const std::vector<int>& ids, int id)
{
    return static_cast<int>(std::count(ids.begin(), ids.end(), id));
}

// The streaming events the application got, with the source each names.
std::vector<std::pair<int, uint32_t>> streamer_events()
{
    std::vector<std::pair<int, uint32_t>> out;
    for (const Event& e : App::get().events()) {
        if (e.id == TRANS_STREAMING_VIDEO_START || e.id == TRANS_STREAMING_VIDEO_STOP ||
            e.id == TRANS_SPEAKER_START || e.id == TRANS_SPEAKER_STOP) {
            out.emplace_back(e.id, e.words.empty() ? 0xFFFFFFFFu : e.words[0]);
        }
    }
    return out;
}

TEST(TransferStreamer, StartUpSetsUpTheStreamerAndPauseReachesIt)
{
    ModuleEnv env;
    ASSERT_EQ(env.start(2), 0);
    std::string skills(4096, '\0');
    const INT_T n = ravu_ipc_skill_text(skills.data(), static_cast<UINT_T>(skills.size()));
    ASSERT_GT(n, 0);
    skills.resize(static_cast<size_t>(n));
    EXPECT_NE(skills.find(R"(\"cloudGW\":1)"), std::string::npos) << skills;
    // The gateway's stream list from the module's media description.
    EXPECT_NE(skills.find(R"(\"streamType\":2,\"codecType\":2,)"), std::string::npos) << skills;
    EXPECT_NE(skills.find(R"(\"width\":1280,\"height\":720)"), std::string::npos) << skills;
    EXPECT_NE(skills.find(R"(\"audios\":[{\"codecType\":105,\"sampleRate\":8000,\"dataBit\":16)"),
              std::string::npos)
        << skills;
    EXPECT_EQ(ravu_ipc_get_client_online_num(), 0);

    SilentGateway gw;
    // A gateway session counts as one client online; stopping it ends it with
    // neither a speaker stop (the gateway never switched the speaker on) nor
    // a streaming stop (the silent gateway never let it stream).
    ASSERT_TRUE(order("start", gw.port()));
    ASSERT_TRUE(eventually([] { return ravu_ipc_get_client_online_num() == 1; }));
    ASSERT_TRUE(order("stop", gw.port()));
    ASSERT_TRUE(eventually([] { return ravu_ipc_get_client_online_num() == 0; }));
    EXPECT_EQ(count(App::get().ids(), TRANS_SPEAKER_STOP), 0);
    EXPECT_EQ(count(App::get().ids(), TRANS_STREAMING_VIDEO_STOP), 0);

    // Paused, a running session ends and new orders are refused until resumed.
    ASSERT_TRUE(order("start", gw.port()));
    ASSERT_TRUE(eventually([] { return ravu_ipc_get_client_online_num() == 1; }));
    ASSERT_EQ(ravu_ipc_media_service_pause(), 0);
    ASSERT_TRUE(eventually([] { return ravu_ipc_get_client_online_num() == 0; }));
    media_test::LogCapture::clear();
    ASSERT_TRUE(order("start", gw.port()));
    EXPECT_TRUE(media_test::LogCapture::has("streamer is paused!"));
    ASSERT_EQ(ravu_ipc_media_service_resume(), 0);
    ASSERT_TRUE(order("start", gw.port()));
    ASSERT_TRUE(eventually([] { return ravu_ipc_get_client_online_num() == 1; }));
    ASSERT_TRUE(order("stop", gw.port()));
    ASSERT_TRUE(eventually([] { return ravu_ipc_get_client_online_num() == 0; }));
}

// Start-up hands the streamer the application's callbacks: a gateway session
// that authenticates raises the streaming start, the gateway's talkback comes
// to the audio callback, and the end raises the stops, each naming the
// streamer as its source (3).
TEST(TransferStreamerPeer, StartUpHandsTheStreamerTheApplicationsCallbacks)
{
    static const MEDIA_CLOUD_CALLS_S kCalls = {cloud_key, no_skill_upload};
    media_cloud_set_calls(&kCalls);
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    enc->inited = FALSE;
    enc->encryptKeyUpdated = FALSE;
    ASSERT_TRUE(GetEncryptorInstance()->inited);
    cloudtest::Gateway gw(gateway_fixture());
    ASSERT_TRUE(gw.ok());
    ModuleEnv env;
    ASSERT_EQ(env.start(2), 0);

    ASSERT_TRUE(order("start", gw.port()));
    ASSERT_TRUE(eventually([] { return count(App::get().ids(), TRANS_STREAMING_VIDEO_START) == 1; }))
        << gw.lines().size();
    gw.command(
        R"({"op":"audio_ctrl","status":1,"codec":{"codecType":105,"sample":8000,"dateBit":16,"channels":0}})");
    ASSERT_TRUE(eventually([] { return count(App::get().ids(), TRANS_SPEAKER_START) == 1; }));
    std::vector<uint8_t> pcm(1280);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    gw.command(R"({"op":"talkback","chunk":640,"hex":")" + ravu_test::to_hex(pcm) + "\"}");
    ASSERT_TRUE(eventually([] { return App::get().heard().size() == 2; }));
    std::vector<uint8_t> heard;
    for (const Heard& h : App::get().heard()) {
        heard.insert(heard.end(), h.bytes.begin(), h.bytes.end());
        EXPECT_EQ(h.codec, 105);
    }
    EXPECT_EQ(heard, pcm);
    ASSERT_TRUE(order("stop", gw.port()));
    ASSERT_TRUE(eventually([] { return count(App::get().ids(), TRANS_STREAMING_VIDEO_STOP) == 1; }));
    const std::vector<std::pair<int, uint32_t>> want = {{TRANS_STREAMING_VIDEO_START, 3u},
                                                        {TRANS_SPEAKER_START, 3u},
                                                        {TRANS_SPEAKER_STOP, 3u},
                                                        {TRANS_STREAMING_VIDEO_STOP, 3u}};
    EXPECT_EQ(streamer_events(), want);
    media_cloud_set_calls(nullptr);
}

} // namespace
