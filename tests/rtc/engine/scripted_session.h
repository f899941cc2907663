// A scripted session behind the engine's session interface: it records what it
// was created with and what reached it, answers an offer through the engine's
// writers, and streams, fails or refuses creation on the test's command.
#pragma once

#include "rtc/engine/rtc_session.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtctest
{

struct ScriptedRecord {
    ravu_p2p_rtc_session_params_t params{};
    int32_t handle = 0;
    std::string sdp_type;
    std::string sdp;
    int sdp_media = -1; // media sections the remote SDP decoded into
    std::vector<std::string> candidates;
    std::vector<std::vector<uint8_t>> inband;
    int32_t close_reason = 0;
    int32_t close_reason_local = 0;
    int closed_local = 0;
    int closed_remote = 0;
    bool destroyed = false;
    int command = 0; // 1 stream, 2 fail
};

// One script per test; every entry runs on the engine's event-loop thread,
// so a test reads the records through snapshot().
class SessionScript
{
public:
    static SessionScript& get();
    void reset();

    // create() answers this (0: accept).
    std::atomic<int> refuse_reason{0};
    // Sessions keep ICE "trying" and run the P2P_CONNECT resend schedule.
    std::atomic<bool> resend_schedule{false};
    std::atomic<int> inband_result{0};
    std::atomic<bool> recv_closed{false};
    // Sessions stay alive with a close reason set (no FAILED until cleared).
    std::atomic<bool> sticky{false};
    // Ticks of the worker's passes over scripted sessions.
    std::atomic<uint64_t> ticks{0};

    void command(int32_t handle, int cmd);
    std::vector<ScriptedRecord> snapshot();
    size_t count();

    std::mutex mutex;
    std::vector<std::unique_ptr<ScriptedRecord>> records;
    std::string answer_sdp; // the local SDP a callee answers with (empty: a short one)
};

const ravu_p2p_rtc_session_ops_t* scripted_session_ops();

} // namespace rtctest
