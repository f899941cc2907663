// The client table's life in the context: a connection admitted to a slot,
// its bytes made frames and handed on, and the sweep that closes the faulty,
// the idle and those that hold a slot without talking. Sockets are the
// context's I/O: the server's, or a table test's.
#include "base/log/log.h"
#include "device/lan/lan_keyholder.h"
#include "device/lan/lan_link.h"
#include "device/lan/lan_server.h"
#include "device/lan/lan_sess_link.h"

namespace
{

// Lines about clients coming and going, per 10 s at most; the rest are counted.
constexpr int kChurnLinesPer10s = 20;

struct FrameCtx {
    LAN_PRO_CNTL_S* ctx;
    INT_T fd;
    LAN_CLIENT_S* client;
};

VOID_T on_frame(const LAN_APP_FRAME_S* f, VOID_T* arg)
{
    auto* fc = static_cast<FrameCtx*>(arg);
    LAN_PRO_CNTL_S* ctx = fc->ctx;
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        if (fc->client->fault) {
            return; // refused: nothing more of it is read
        }
        fc->client->wall_ms = lan_wall_ms(ctx);
        fc->client->last_ms = lan_mono_ms(ctx);
        fc->client->framed = TRUE;
    }
    PR_DEBUG("up_socket_time %d", fc->fd);
    if (!ctx->policy.sessions) {
        lan_pro_dispatch(ctx, fc->fd, f);
        return;
    }
    LAN_APP_FRAME_S inner{};
    if (lan_sess_receive(ctx, fc->fd, f, &inner, ctx->opened)) {
        lan_pro_dispatch(ctx, fc->fd, &inner);
    }
}

// Removes entry i from the table (mutex held), the last entry moving into it.
VOID_T drop_client_locked(LAN_PRO_CNTL_S* ctx, INT_T i)
{
    ctx->io.close(ctx->io.user, ctx->clients[i].fd);
    lan_sess_clear(&ctx->clients[i].sess);
    // The last entry takes its place: one copy, not a shift of the table
    // (order means nothing: age is since_ms), which a flood pays per accept.
    if (i != ctx->c_fd_cnt - 1) {
        ctx->clients[i] = ctx->clients[ctx->c_fd_cnt - 1];
    }
    --ctx->c_fd_cnt;
}

} // namespace

BOOL_T lan_churn_line(LAN_PRO_CNTL_S* ctx)
{
    LAN_CHURN_LOG_S& churn = ctx->churn;
    const long long now = lan_mono_ms(ctx);
    if (now - churn.window_ms >= 10000) {
        if (churn.suppressed > 0) {
            PR_NOTICE("%u lines about LAN clients left out in 10 s", churn.suppressed);
        }
        churn = LAN_CHURN_LOG_S{now, 0, 0};
    }
    if (churn.lines >= kChurnLinesPer10s) {
        ++churn.suppressed;
        return FALSE;
    }
    ++churn.lines;
    return TRUE;
}

BOOL_T lan_ctx_admit(LAN_PRO_CNTL_S* ctx, INT_T fd, UINT_T addr)
{
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ++ctx->stats.accepted;
    const INT_T give_way =
        lan_kh_slot_for_new(ctx->clients, ctx->c_fd_cnt, LAN_SLOT_MAX, addr, ctx->policy.sessions);
    if (give_way == LAN_KH_NO_SLOT) {
        ++ctx->stats.refused;
        if (lan_churn_line(ctx)) {
            PR_NOTICE("out of client limit:0x%x", addr);
        }
        ctx->io.close(ctx->io.user, fd);
        return FALSE;
    }
    if (give_way >= 0) {
        ++ctx->stats.gave_way;
        if (lan_churn_line(ctx)) {
            PR_NOTICE("client %d without the key gives way to a new one", ctx->clients[give_way].fd);
        }
        drop_client_locked(ctx, give_way);
    }
    LAN_CLIENT_S& c = ctx->clients[ctx->c_fd_cnt++];
    c.fd = fd;
    c.addr = addr;
    c.wall_ms = lan_wall_ms(ctx);
    c.fault = 0;
    c.keyed = FALSE;
    c.framed = FALSE;
    c.since_ms = lan_mono_ms(ctx);
    c.partial_ms = 0;
    c.last_ms = c.since_ms;
    lan_sess_clear(&c.sess);
    lan_rx_reset(&c.rx);
    if (lan_churn_line(ctx)) {
        PR_NOTICE("new client connect. nums:%d cfd:%d ip:0x%x", ctx->c_fd_cnt, fd, addr);
    }
    return TRUE;
}

UINT_T lan_ctx_received(LAN_PRO_CNTL_S* ctx, INT_T fd, const BYTE_T* data, UINT_T len)
{
    LAN_CLIENT_S* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(ctx->mutex);
        c = lan_find_client_locked(ctx, fd);
    }
    if (c == nullptr) {
        return 0;
    }
    // Only the receiving thread moves table entries, so c stays valid here.
    FrameCtx fc{ctx, fd, c};
    const UINT_T frames = lan_rx_feed(&c->rx, data, len, on_frame, &fc);
    std::lock_guard<std::mutex> lock(ctx->mutex);
    if (c->rx.used == 0) {
        c->partial_ms = 0;
    } else if (frames > 0 || c->partial_ms == 0) {
        c->partial_ms = lan_mono_ms(ctx); // a frame begun in this read
    }
    return frames;
}

// A gap on the wall clock of 30 days or more, or a negative one, is a clock
// change: kept.
long long lan_ctx_sweep(LAN_PRO_CNTL_S* ctx, long long limit_ms)
{
    std::lock_guard<std::mutex> lock(ctx->mutex);
    const long long now = lan_wall_ms(ctx);
    const long long now_ms = lan_mono_ms(ctx);
    long long wait = limit_ms;
    for (INT_T i = 0; i < ctx->c_fd_cnt;) {
        LAN_CLIENT_S& c = ctx->clients[i];
        const long long gap = now - c.wall_ms;
        const long long slot_in = lan_slot_deadline_in(&c, now_ms);
        if (c.fault || (gap >= ctx->policy.idle_close_ms && gap < LAN_CLOCK_JUMP_S * 1000LL) ||
            slot_in == 0) {
            if (lan_churn_line(ctx)) {
                PR_NOTICE("time out close socket:%d%s", c.fd, slot_in == 0 ? " (no whole frame in 5 s)" : "");
            }
            drop_client_locked(ctx, i);
            continue;
        }
        wait = slot_in > 0 && slot_in < wait ? slot_in : wait;
        ++i;
    }
    return wait;
}

VOID_T lan_ctx_close_all(LAN_PRO_CNTL_S* ctx)
{
    std::lock_guard<std::mutex> lock(ctx->mutex);
    for (INT_T i = 0; i < ctx->c_fd_cnt; ++i) {
        ctx->io.close(ctx->io.user, ctx->clients[i].fd);
        lan_sess_clear(&ctx->clients[i].sess);
    }
    ctx->c_fd_cnt = 0;
}
