// The worker thread, the only one running the event loop, and its wake-up: a
// one-byte datagram to the worker's socket on 127.0.0.1 cuts the loop's sleep
// short. Both ends repair themselves: a failed send closes the sender socket,
// a receive error makes the worker bind again.
#include "p2p/p2p_log.h"
#include "rtc/engine/rtc_engine_test.h"
#include "rtc/engine/rtc_tasks.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

struct WorkerSeams {
    std::atomic<uint32_t> loop_timer_ms{0}; // 0: none; the loop sleeps until an event or a session's timer
    std::atomic<bool> fail_send{false};
    std::atomic<bool> fail_recv{false};
    std::atomic<int> port{0};
    std::atomic<int> fd{-1};
    std::atomic<uint32_t> sockets_made{0};
};

WorkerSeams s_worker_seams;

ravu_p2p_rtc_ctx_t* ctx_of(uv_handle_t* handle)
{
    return static_cast<ravu_p2p_rtc_ctx_t*>(handle->data);
}

void on_wakeup_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    ravu_p2p_rtc_ctx_t* ctx = ctx_of(handle);
    *buf = uv_buf_init(ctx->wakeup_buf, sizeof(ctx->wakeup_buf));
}

void on_wakeup_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t*, const struct sockaddr*, unsigned)
{
    ravu_p2p_rtc_ctx_t* ctx = ctx_of(reinterpret_cast<uv_handle_t*>(handle));
    if (nread > 0 && s_worker_seams.fail_recv.exchange(false)) {
        nread = UV_EIO;
    }
    if (nread < 0) {
        ravu_p2p_log_error("pipe socket recv eof or error, %d(%s)\n", static_cast<int>(nread),
                           uv_strerror(static_cast<int>(nread)));
        ctx->wakeup_error = true;
    }
}

void on_wakeup_closed(uv_handle_t* handle)
{
    ctx_of(handle)->wakeup_open = false;
}

void bind_wakeup(ravu_p2p_rtc_ctx_t* ctx)
{
    uv_udp_t* h = &ctx->wakeup_handle;
    if (ctx->wakeup_error && ctx->wakeup_open && uv_is_closing(reinterpret_cast<uv_handle_t*>(h)) == 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(h), on_wakeup_closed);
        s_worker_seams.port = 0;
        return; // the close completes in this pass's loop run
    }
    if (ctx->wakeup_open) {
        return;
    }
    uv_udp_init(&ctx->loop, h);
    h->data = ctx;
    ctx->wakeup_open = true;
    struct sockaddr_in addr {
    };
    uv_ip4_addr("127.0.0.1", 0, &addr);
    struct sockaddr_in bound {
    };
    int len = sizeof(bound);
    if (uv_udp_bind(h, reinterpret_cast<const struct sockaddr*>(&addr), 0) != 0 ||
        uv_udp_recv_start(h, on_wakeup_alloc, on_wakeup_recv) != 0 ||
        uv_udp_getsockname(h, reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) {
        ctx->wakeup_error = true; // try again next pass
        return;
    }
    {
        std::lock_guard<std::mutex> guard(ctx->wakeup_lock);
        ctx->wakeup_addr = bound;
    }
    s_worker_seams.port = ntohs(bound.sin_port);
    ravu_p2p_log_info("pipe addr: %s:%d\n", "127.0.0.1", ntohs(bound.sin_port));
    ctx->wakeup_error = false;
}

void drain_input(ravu_p2p_rtc_ctx_t* ctx)
{
    char* buf = ctx->input_buf.data();
    for (;;) {
        uint32_t topic = 0;
        // One byte kept for the terminator; pushes are held below the buffer's size.
        int32_t size = RAVU_P2P_RTC_MAX_SIGNALING - 1;
        const int n = bc_msg_queue_pop_front_nonblocking(ctx->input_queue, &topic, buf, &size);
        if (n <= 0) {
            return;
        }
        buf[n] = '\0';
        ravu_p2p_log_debug("ctx process incomming msg: topic(%u), len(%d)\n", topic, n);
        if (topic == RAVU_P2P_RTC_TOPIC_SIGNALING) {
            ctx_process_signaling(ctx, buf, static_cast<uint32_t>(n));
        } else if (topic == RAVU_P2P_RTC_TOPIC_CONTROL) {
            ctx_process_control(ctx, buf, static_cast<uint32_t>(n));
        }
    }
}

void apply_pending_local_id(ravu_p2p_rtc_ctx_t* ctx)
{
    if (ctx->pending_local_id[0] == '\0' || ctx_session_alive(ctx) != 0) {
        return;
    }
    ctx_copy(ctx->options.local_id, sizeof(ctx->options.local_id), ctx->pending_local_id);
    ctx->pending_local_id[0] = '\0';
}

void on_loop_timer(uv_timer_t*) {}

} // namespace

void* ctx_worker_thread(void* arg)
{
    auto* ctx = static_cast<ravu_p2p_rtc_ctx_t*>(arg);
    pthread_setname_np(pthread_self(), "ravu_p2p");
    uv_timer_init(&ctx->loop, &ctx->loop_timer);
    const uint32_t repeat = s_worker_seams.loop_timer_ms;
    if (repeat != 0) {
        uv_timer_start(&ctx->loop_timer, on_loop_timer, 0, repeat);
    }
    while (!ctx->stop) {
        bind_wakeup(ctx);
        drain_input(ctx);
        ctx_sessions_tick(ctx);
        apply_pending_local_id(ctx);
        if (ctx->stop) {
            break; // a stop's wake-up may have come before the socket was bound
        }
        if (uv_run(&ctx->loop, UV_RUN_ONCE) == 0) {
            usleep(100 * 1000);
        }
    }
    uv_timer_stop(&ctx->loop_timer);
    return nullptr;
}

void ctx_worker_wakeup(ravu_p2p_rtc_ctx_t* ctx)
{
    std::lock_guard<std::mutex> guard(ctx->wakeup_lock);
    if (ctx->wakeup_fd < 0) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ravu_p2p_log_error("ctx_worker_thread_wakeup: create socket failed\n");
            return;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        ctx->wakeup_fd = fd;
        s_worker_seams.fd = fd;
        ++s_worker_seams.sockets_made;
        ravu_p2p_log_debug("ctx_worker_thread_wakeup: create pipe ofd = %ld\n", static_cast<long>(fd));
    }
    if (ctx->wakeup_addr.sin_port == 0) {
        return; // the worker has not bound yet; it drains the queue on its first pass
    }
    const char zero = 0;
    ssize_t rc =
        sendto(ctx->wakeup_fd, &zero, 1, 0, reinterpret_cast<const struct sockaddr*>(&ctx->wakeup_addr),
               sizeof(ctx->wakeup_addr));
    int err = errno;
    if (s_worker_seams.fail_send.exchange(false)) {
        rc = -1;
        err = EBADF;
    }
    if (rc < 0 && err != EAGAIN) {
        ravu_p2p_log_error("send to pipe failed, errno (%d), errstr (%s)\n", err, strerror(err));
        close(ctx->wakeup_fd);
        ctx->wakeup_fd = -1;
        s_worker_seams.fd = -1;
    }
}

void ravu_p2p_rtc_test_set_loop_timer_ms(uint32_t ms)
{
    s_worker_seams.loop_timer_ms = ms;
}

void ravu_p2p_rtc_test_fail_next_wakeup_send()
{
    s_worker_seams.fail_send = true;
}

void ravu_p2p_rtc_test_fail_next_wakeup_recv()
{
    s_worker_seams.fail_recv = true;
}

int ravu_p2p_rtc_test_wakeup_port()
{
    return s_worker_seams.port;
}

int ravu_p2p_rtc_test_wakeup_fd()
{
    return s_worker_seams.fd;
}

uint32_t ravu_p2p_rtc_test_wakeup_sockets_made()
{
    return s_worker_seams.sockets_made;
}
