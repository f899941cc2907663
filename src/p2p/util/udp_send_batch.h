// The datagrams UDP sockets send during a held stretch (a loop pass), handed
// to the kernel together: one sendmmsg for up to kUdpBatchMax of one socket's
// datagrams, in the order they were sent. Outside a hold every datagram
// leaves at once. Loop thread only.
//
// The copies wait in a copy space. One space serves every socket of a loop
// (the loop is one thread and a release empties it), so a loop with many
// sessions holds one space, not one a session.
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

struct ravu_p2p_udp_batch;

struct ravu_p2p_udp_batch_space {
    struct Held {
        ravu_p2p_udp_batch* owner; // its counts
        uv_udp_t* udp;
        size_t offset;
        size_t len;
        sockaddr_storage to;
        socklen_t to_len;
    };
    unsigned count = 0;
    std::vector<char> bytes; // reserved at the first hold: copies never move
    std::array<Held, kUdpBatchMax> held;
};

// One socket's record; the record lives in its socket's record.
struct ravu_p2p_udp_batch {
    bool holding = false;
    ravu_p2p_udp_batch_space* space = nullptr; // the loop's, or `own`
    std::unique_ptr<ravu_p2p_udp_batch_space> own;
    unsigned taken = 0;   // held datagrams the kernel took since the hold
    uint64_t dropped = 0; // datagrams the kernel refused, each dropped as a lone send would be
    ravu_p2p_udp_batch() = default;
    ravu_p2p_udp_batch(const ravu_p2p_udp_batch&) = delete;
    ravu_p2p_udp_batch& operator=(const ravu_p2p_udp_batch&) = delete;
    ~ravu_p2p_udp_batch(); // nothing of it stays in the space
};

// Starts holding a socket's datagrams in `shared` (the loop's space; null:
// a space of the socket's own). The record is made at the first hold: a
// socket that never holds carries only the empty pointer.
void ravu_p2p_udp_batch_hold(std::unique_ptr<ravu_p2p_udp_batch>* slot,
                             ravu_p2p_udp_batch_space* shared = nullptr);
// Hands what is held to the kernel and stops holding: the count of held
// datagrams it took since the hold (some may have left at a call's bound).
int ravu_p2p_udp_batch_release(ravu_p2p_udp_batch* batch, uv_udp_t* udp);
// One datagram to `to`: held while holding (0), else sent now (libuv's
// uv_udp_try_send result). A refused datagram is dropped, never retried.
// batch may be null: the datagram is sent now.
int ravu_p2p_udp_batch_send(ravu_p2p_udp_batch* batch, uv_udp_t* udp, const uv_buf_t* buf,
                            const sockaddr* to);
