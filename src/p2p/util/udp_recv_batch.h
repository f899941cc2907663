// The buffers of one batched receive (recvmmsg) of a polled UDP socket. One
// serves every socket of a loop (the loop is one thread): a poll reads into it
// and hands each datagram on before it returns. A poll inside another poll
// finds it taken and uses a space of the socket's own.
#pragma once

#include <array>
#include <sys/socket.h>
#include <sys/uio.h>

constexpr unsigned kUdpRecvBatch = 8; // datagrams one receive call takes

struct ravu_p2p_udp_recv_space {
    std::array<std::array<char, 2048>, kUdpRecvBatch> data;
    std::array<sockaddr_storage, kUdpRecvBatch> from;
    std::array<iovec, kUdpRecvBatch> iov;
    std::array<mmsghdr, kUdpRecvBatch> msgs;
    bool busy = false;
};
