// links: p2p
// The ICE-server list arrives from the cloud as JSON: whatever the text, the
// agent is made and destroyed (or refused) without reading past it. Only
// documentation addresses are in the seeds; the first tick (which would open
// sockets) is not run.
#include "p2p/ice/ice_session.h"
#include "p2p/p2p_log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <uv.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int quiet = ravu_p2p_log_set_quiet(1);
    (void)quiet;
    uv_loop_t loop;
    uv_loop_init(&loop);
    ravu_p2p_ice_session_cfg cfg{};
    cfg.loop = &loop;
    cfg.role = RAVU_P2P_ICE_ROLE_CONTROLLED;
    const size_t n = std::min(size, sizeof(cfg.ice_servers) - 1);
    if (n > 0) {
        memcpy(cfg.ice_servers, data, n);
    }
    ravu_p2p_ice_session* session = nullptr;
    if (ravu_p2p_ice_session_create(&cfg, &session) == 0) {
        ravu_p2p_ice_session_destroy(session);
    }
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
    return 0;
}
