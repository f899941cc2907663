// The LAN link's context: its start, and the device's own I/O, clock and
// policy that lan_pro_cntl_init passes in.
#include "device/lan/lan_link.h"

#include "base/time/uni_time.h"
#include "device_core/codec_version.h"
#include "platform/mono_clock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace
{

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. The user
// pointer is ignored.
ssize_t kernel_send(VOID_T*, INT_T fd, const BYTE_T* data, UINT_T len)
{
    return send(fd, data, len, MSG_NOSIGNAL);
}

ssize_t kernel_recv(VOID_T*, INT_T fd, BYTE_T* buf, UINT_T len)
{
    return recv(fd, buf, len, 0);
}

VOID_T kernel_close(VOID_T*, INT_T fd)
{
    close(fd);
}

long long device_mono_ms(VOID_T*)
{
    return static_cast<long long>(plat_monotonic_ms());
}

long long device_wall_ms(VOID_T*)
{
    return static_cast<long long>(uni_time_get_posix_ms());
}

BOOL_T device_synced(VOID_T*)
{
    return uni_time_check_time_sync() == OPRT_OK ? TRUE : FALSE;
}

} // namespace

// The user slot is null because none of the kernel functions read it.
LAN_IO_S lan_socket_io()
{
    return LAN_IO_S{kernel_send, kernel_recv, kernel_close, nullptr};
}

LAN_CLOCK_S lan_device_clock()
{
    return LAN_CLOCK_S{device_mono_ms, device_wall_ms, device_synced, nullptr};
}

LAN_POLICY_S lan_policy_of(const CHAR_T* ver)
{
    const CODEC_VER_S v = codec_version_of(CODEC_LINK_LAN, ver);
    LAN_POLICY_S p{};
    // A null ver is stored as empty text and truncated to fit p.version, while codec_version_of
    // still receives the pointer as given.
    std::snprintf(p.version, sizeof(p.version), "%s", ver != nullptr ? ver : "");
    p.sessions = v.sessions;
    p.signs = v.signs;
    p.idle_close_ms = LAN_IDLE_CLOSE_MS;
    p.accepts_per_s = LAN_ACCEPTS_PER_S;
    p.floor_record = CMD_GUARD_RECORD_LAN; // the LAN's own: the MQTT link keeps another
    return p;
}

// Copies io, clock and policy by value. The stats are zeroed under ctx->mutex, the lock
// lan_ctx_admit holds while counting.
VOID_T lan_ctx_init(LAN_PRO_CNTL_S* ctx, const LAN_IO_S* io, const LAN_CLOCK_S* clock,
                    const LAN_POLICY_S* policy)
{
    ctx->io = *io;
    ctx->clock = *clock;
    ctx->policy = *policy;
    ctx->c_fd_cnt = 0;
    ctx->gate = LAN_ACCEPT_GATE_S{};
    ctx->gate.per_s = policy->accepts_per_s;
    ctx->churn = LAN_CHURN_LOG_S{};
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        ctx->stats = LAN_SERVER_STATS_S{};
    }
    cmd_guard_init(&ctx->replay, policy->floor_record, policy->signs);
}

// The caller holds ctx->mutex. Dropping a client moves the last entry into its slot, so the
// pointer returned stays valid only until the table next changes.
LAN_CLIENT_S* lan_find_client_locked(LAN_PRO_CNTL_S* ctx, INT_T fd)
{
    for (INT_T i = 0; i < ctx->c_fd_cnt; ++i) {
        if (ctx->clients[i].fd == fd) {
            return &ctx->clients[i];
        }
    }
    return nullptr;
}
