// The datagrams one UDP socket sends during a held stretch (a loop pass),
// handed to the kernel together: one sendmmsg for up to kUdpBatchMax of them,
// in the order they were sent. Outside a hold every datagram leaves at once.
// Loop thread only; the record lives in its socket's record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <uv.h>
#include <vector>

constexpr unsigned kUdpBatchMax = 32;                  // datagrams a system call takes
constexpr size_t kUdpBatchBytes = kUdpBatchMax * 1500; // copies held at most

struct ravu_p2p_udp_batch {
    struct Held {
        size_t offset;
        size_t len;
        sockaddr_storage to;
        socklen_t to_len;
    };
    bool holding = false;
    unsigned count = 0;
    std::vector<char> bytes; // reserved once: copies never move
    std::array<Held, kUdpBatchMax> held;
    unsigned taken = 0;   // held datagrams the kernel took since the hold
    uint64_t dropped = 0; // datagrams the kernel refused, each dropped as a lone send would be
};

// Starts holding a socket's datagrams. The record is made at the first hold:
// a socket that never holds carries only the empty pointer.
void ravu_p2p_udp_batch_hold(std::unique_ptr<ravu_p2p_udp_batch>* slot);
// Hands what is held to the kernel and stops holding: the count of held
// datagrams it took since the hold (some may have left at a call's bound).
int ravu_p2p_udp_batch_release(ravu_p2p_udp_batch* batch, uv_udp_t* udp);
// One datagram to `to`: held while holding (0), else sent now (libuv's
// uv_udp_try_send result). A refused datagram is dropped, never retried.
// batch may be null: the datagram is sent now.
int ravu_p2p_udp_batch_send(ravu_p2p_udp_batch* batch, uv_udp_t* udp, const uv_buf_t* buf,
                            const sockaddr* to);
