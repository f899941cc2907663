// links: p2p
// Candidate lines come from the peer through outside signalling: whatever the
// text, the agent refuses or takes it without reading past it. One input holds
// several lines (split at newlines) so updates of known addresses, relay lines
// over peer-reflexive ones and the end marker meet each other.
#include "p2p/ice/ice_session.h"
#include "p2p/p2p_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <uv.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    uv_loop_t loop;
    uv_loop_init(&loop);
    ravu_p2p_ice_session_cfg cfg{};
    cfg.loop = &loop;
    cfg.role = RAVU_P2P_ICE_ROLE_CONTROLLING;
    snprintf(cfg.ufrag, sizeof(cfg.ufrag), "fuzz");
    snprintf(cfg.pwd, sizeof(cfg.pwd), "fuzzpassword0123456789");
    snprintf(cfg.ice_servers, sizeof(cfg.ice_servers), "[]");
    ravu_p2p_ice_session* session = nullptr;
    if (ravu_p2p_ice_session_create(&cfg, &session) == 0) {
        ravu_p2p_ice_session_add_remote_userinfo(session, "peer", "peerpassword0123456789");
        const std::string text(reinterpret_cast<const char*>(data), size);
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find('\n', start), text.size());
            // An exact-size copy of each line, terminated.
            const std::string line = text.substr(start, end - start);
            ravu_p2p_ice_session_add_remote_candidate(session, line.c_str());
            start = end + 1;
        }
        uv_run(&loop, UV_RUN_NOWAIT); // a tick over whatever was added
        ravu_p2p_ice_session_destroy(session);
    }
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
    return 0;
}
