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

// Every held datagram is offered once, in order. One the kernel refuses is
// dropped and the rest still offered, as lone sends would be: the sender's
// own protocol (KCP, NACK) repairs a loss, a retry here would only stall.
void flush(ravu_p2p_udp_batch* b, uv_udp_t* udp)
{
    const unsigned n = b->count;
    b->count = 0;
    if (n == 0) {
        return;
    }
    std::array<iovec, kUdpBatchMax> iov;
    std::array<mmsghdr, kUdpBatchMax> msgs;
    for (unsigned i = 0; i < n; ++i) {
        iov[i] = {b->bytes.data() + b->held[i].offset, b->held[i].len};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &b->held[i].to;
        msgs[i].msg_hdr.msg_namelen = b->held[i].to_len;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<const uv_handle_t*>(udp), &fd) != 0) {
        b->bytes.clear();
        b->dropped += n;
        ravu_p2p_log_debug("udp batch of %u dropped: socket closed\n", n);
        return;
    }
    for (unsigned i = 0; i < n;) {
        const int r = sendmmsg(fd, &msgs[i], n - i, MSG_DONTWAIT);
        if (r > 0) {
            i += static_cast<unsigned>(r);
            b->taken += static_cast<unsigned>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            ++b->dropped;
            ravu_p2p_log_debug("udp batch send dropped: %s\n", strerror(r < 0 ? errno : EIO));
            ++i;
        }
    }
    b->bytes.clear();
}

} // namespace

void ravu_p2p_udp_batch_hold(std::unique_ptr<ravu_p2p_udp_batch>* slot)
{
    if (!*slot) {
        *slot = std::make_unique<ravu_p2p_udp_batch>();
        (*slot)->bytes.reserve(kUdpBatchBytes);
    }
    (*slot)->holding = true;
    (*slot)->taken = 0;
}

int ravu_p2p_udp_batch_release(ravu_p2p_udp_batch* batch, uv_udp_t* udp)
{
    if (batch == nullptr) {
        return 0;
    }
    batch->holding = false;
    flush(batch, udp);
    const unsigned taken = batch->taken;
    batch->taken = 0;
    return static_cast<int>(taken);
}

int ravu_p2p_udp_batch_send(ravu_p2p_udp_batch* batch, uv_udp_t* udp, const uv_buf_t* buf, const sockaddr* to)
{
    if (batch == nullptr) {
        return uv_udp_try_send(udp, buf, 1, to);
    }
    if (!batch->holding || buf->len > kUdpBatchBytes) {
        flush(batch, udp); // what was held leaves first: the order stays
        return uv_udp_try_send(udp, buf, 1, to);
    }
    if (batch->count == kUdpBatchMax || batch->bytes.size() + buf->len > kUdpBatchBytes) {
        flush(batch, udp);
    }
    auto& h = batch->held[batch->count++];
    h.offset = batch->bytes.size();
    h.len = buf->len;
    h.to_len = addr_len(to);
    memcpy(&h.to, to, h.to_len);
    batch->bytes.insert(batch->bytes.end(), buf->base, buf->base + buf->len);
    return 0;
}
