#include "p2p/util/udp_send_batch.h"

#include "p2p/p2p_log.h"

#include <cerrno>
#include <cstring>

namespace
{

socklen_t addr_len(const sockaddr* to)
{
    return to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Held datagrams [from, to) of one socket, each offered once, in order. One
// the kernel refuses is dropped and the rest still offered, as lone sends
// would be: the sender's own protocol (KCP, NACK) repairs a loss, a retry
// here would only stall.
void send_run(ravu_p2p_udp_batch_space* s, unsigned from, unsigned to)
{
    std::array<iovec, kUdpBatchMax> iov;
    std::array<mmsghdr, kUdpBatchMax> msgs;
    const unsigned n = to - from;
    for (unsigned i = 0; i < n; ++i) {
        auto& h = s->held[from + i];
        iov[i] = {s->bytes.data() + h.offset, h.len};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &h.to;
        msgs[i].msg_hdr.msg_namelen = h.to_len;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    uv_udp_t* udp = s->held[from].udp;
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<const uv_handle_t*>(udp), &fd) != 0) {
        for (unsigned i = from; i < to; ++i) {
            ++s->held[i].owner->dropped;
        }
        ravu_p2p_log_debug("udp batch of %u dropped: socket closed\n", n);
        return;
    }
    for (unsigned i = 0; i < n;) {
        const int r = sendmmsg(fd, &msgs[i], n - i, MSG_DONTWAIT);
        if (r > 0) {
            for (int k = 0; k < r; ++k) {
                ++s->held[from + i + static_cast<unsigned>(k)].owner->taken;
            }
            i += static_cast<unsigned>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            ++s->held[from + i].owner->dropped;
            ravu_p2p_log_debug("udp batch send dropped: %s\n", strerror(r < 0 ? errno : EIO));
            ++i;
        }
    }
}

// Everything the space holds leaves, a socket's run per call.
void flush(ravu_p2p_udp_batch_space* s)
{
    const unsigned n = s->count;
    s->count = 0;
    for (unsigned from = 0; from < n;) {
        unsigned to = from + 1;
        while (to < n && s->held[to].udp == s->held[from].udp) {
            ++to;
        }
        send_run(s, from, to);
        from = to;
    }
    s->bytes.clear();
}

} // namespace

ravu_p2p_udp_batch::~ravu_p2p_udp_batch()
{
    if (space == nullptr) {
        return;
    }
    for (unsigned i = 0; i < space->count; ++i) {
        if (space->held[i].owner == this) {
            flush(space); // its socket releases before it closes: this is the exception
            break;
        }
    }
}

void ravu_p2p_udp_batch_hold(std::unique_ptr<ravu_p2p_udp_batch>* slot, ravu_p2p_udp_batch_space* shared)
{
    if (!*slot) {
        *slot = std::make_unique<ravu_p2p_udp_batch>();
    }
    ravu_p2p_udp_batch* b = slot->get();
    if (shared != nullptr) {
        b->space = shared;
    } else if (b->space == nullptr) {
        b->own = std::make_unique<ravu_p2p_udp_batch_space>();
        b->space = b->own.get();
    }
    if (b->space->bytes.capacity() < kUdpBatchBytes) {
        b->space->bytes.reserve(kUdpBatchBytes);
    }
    b->holding = true;
    b->taken = 0;
}

int ravu_p2p_udp_batch_release(ravu_p2p_udp_batch* batch, uv_udp_t* udp)
{
    (void)udp; // each held datagram names its socket
    if (batch == nullptr) {
        return 0;
    }
    batch->holding = false;
    if (batch->space != nullptr) {
        flush(batch->space);
    }
    const unsigned taken = batch->taken;
    batch->taken = 0;
    return static_cast<int>(taken);
}

int ravu_p2p_udp_batch_send(ravu_p2p_udp_batch* batch, uv_udp_t* udp, const uv_buf_t* buf, const sockaddr* to)
{
    if (batch == nullptr || batch->space == nullptr) {
        return uv_udp_try_send(udp, buf, 1, to);
    }
    ravu_p2p_udp_batch_space* s = batch->space;
    if (!batch->holding || buf->len > kUdpBatchBytes) {
        flush(s); // what was held leaves first: the order stays
        return uv_udp_try_send(udp, buf, 1, to);
    }
    if (s->count == kUdpBatchMax || s->bytes.size() + buf->len > kUdpBatchBytes) {
        flush(s);
    }
    auto& h = s->held[s->count++];
    h.owner = batch;
    h.udp = udp;
    h.offset = s->bytes.size();
    h.len = buf->len;
    h.to_len = addr_len(to);
    memcpy(&h.to, to, h.to_len);
    s->bytes.insert(s->bytes.end(), buf->base, buf->base + buf->len);
    return 0;
}
