// The transfer module's start-up sets up the real cloud-gateway streamer: the
// capability list names the gateway and its streams, the online count counts
// a gateway session, and the module's pause and resume reach the streamer.
#include "common/wait_until.h"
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

} // namespace
