// A deterministic lossy link with a virtual clock between two KCP blocks: seeded
// loss, burst loss, delay with jitter, reordering and duplication. It drives
// ikcp_input and ikcp_update directly, so long runs take milliseconds.
#pragma once

#include "p2p/kcp/ikcp.h"
#include "p2p/pool/mbuf.h"
#include "p2p/pool/slab_pool.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace kcpsim
{

struct Impairment {
    double loss = 0;         // independent loss per datagram
    double burst_enter = 0;  // chance per datagram of entering a loss burst
    double burst_exit = 0.3; // chance per datagram of leaving it (every datagram of a burst is lost)
    uint32_t delay_ms = 25;  // one way
    uint32_t jitter_ms = 0;  // uniform 0..jitter added
    double reorder = 0;      // chance of an extra 20..60 ms, which reorders
    double duplicate = 0;    // chance of a second copy with its own delay
};

// One direction of the link.
class Link
{
public:
    Link(const Impairment& imp, uint64_t seed) : imp_(imp), rng_(seed) {}

    void send(const char* data, int len, uint32_t now)
    {
        if (lost() || (drop_if && drop_if(data, len))) {
            return;
        }
        schedule(data, len, now);
        if (chance(imp_.duplicate)) {
            schedule(data, len, now);
        }
    }

    // Datagrams due at now, in delivery order.
    std::vector<std::vector<char>> due(uint32_t now)
    {
        std::vector<std::vector<char>> out;
        while (!queue_.empty() && static_cast<int32_t>(queue_.begin()->first.first - now) <= 0) {
            out.push_back(std::move(queue_.begin()->second));
            queue_.erase(queue_.begin());
        }
        return out;
    }

    bool idle() const { return queue_.empty(); }

    std::function<bool(const char*, int)> drop_if; // a chosen loss on top of the random ones

private:
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    bool lost()
    {
        if (in_burst_) {
            in_burst_ = !chance(imp_.burst_exit);
        } else {
            in_burst_ = chance(imp_.burst_enter);
        }
        return in_burst_ || chance(imp_.loss);
    }

    void schedule(const char* data, int len, uint32_t now)
    {
        uint32_t at = now + imp_.delay_ms;
        if (imp_.jitter_ms > 0) {
            at += std::uniform_int_distribution<uint32_t>(0, imp_.jitter_ms)(rng_);
        }
        if (chance(imp_.reorder)) {
            at += std::uniform_int_distribution<uint32_t>(20, 60)(rng_);
        }
        queue_.emplace(std::make_pair(at, seq_++), std::vector<char>(data, data + len));
    }

    Impairment imp_;
    std::mt19937_64 rng_;
    bool in_burst_ = false;
    uint64_t seq_ = 0;
    std::multimap<std::pair<uint32_t, uint64_t>, std::vector<char>> queue_;
};

struct PoolDeleter {
    void operator()(ravu_mem_pool* p) const { ravu_mem_pool_destroy(p); }
};
struct QueueDeleter {
    void operator()(ravu_mbuf_queue* q) const { ravu_mbuf_queue_destroy(q); }
};
struct KcpDeleter {
    void operator()(ikcpcb* k) const { ikcp_release(k); }
};

struct Endpoint {
    std::unique_ptr<ravu_mbuf_queue, QueueDeleter> sndq;
    std::unique_ptr<ravu_mbuf_queue, QueueDeleter> rcvq;
    std::unique_ptr<ikcpcb, KcpDeleter> kcp;
    Link* out = nullptr;
    uint32_t* clock = nullptr;
    std::map<uint32_t, int> data_sends;  // sn -> datagrams carrying it
    std::vector<std::vector<char>> sent; // every datagram, when recording
    std::vector<uint32_t> sent_at;       // and when it went out
    bool record = false;
};

inline int sim_output(const char* buf, int len, ikcpcb*, void* user)
{
    auto* ep = static_cast<Endpoint*>(user);
    if (len >= 24 && ikcp_getcmd(buf) == IKCP_CMD_PUSH) {
        ep->data_sends[ikcp_getsn(buf)]++;
    }
    if (ep->record) {
        ep->sent.emplace_back(buf, buf + len);
        ep->sent_at.push_back(*ep->clock);
    }
    ep->out->send(buf, len, *ep->clock);
    return 0;
}

// The engine's settings: nodelay(0, 10, 20, 1), MTU 1400, windows from the
// queue budgets (one segment per 1600 bytes).
struct Config {
    uint32_t conv = 1;
    int snd_wnd = 320;
    int rcv_wnd = 320;
    int32_t snd_budget = 320 * 1600;
    int32_t rcv_budget = 320 * 1600;
};

class Pair
{
public:
    Pair(const Impairment& ab, const Impairment& ba, uint64_t seed, const Config& ca = Config{},
         const Config& cb = Config{})
        : pool(ravu_mem_pool_create(RAVU_MBUF_POOL_OBJECT_SIZE, 100)), ab_(ab, seed * 2 + 1),
          ba_(ba, seed * 2 + 2)
    {
        setup(a, ca, &ab_);
        setup(b, cb, &ba_);
    }

    std::unique_ptr<ravu_mem_pool, PoolDeleter> pool; // first: outlives every mbuf
    Endpoint a;
    Endpoint b;
    uint32_t now = 1000;

    // Queues one message from a; false when a's send budget is spent.
    bool send(Endpoint& ep, const std::vector<char>& msg)
    {
        ravu_mbuf* m = ravu_mbuf_alloc(ep.sndq.get(), IKCP_MBUF_HEADROOM + static_cast<int32_t>(msg.size()),
                                       IKCP_MBUF_HEADROOM);
        if (m == nullptr) {
            return false;
        }
        if (!msg.empty()) {
            memcpy(m->data, msg.data(), msg.size());
        }
        return ikcp_send_mbuf(ep.kcp.get(), m, static_cast<int>(msg.size())) == 0;
    }

    // Advances the clock by step ms: delivers what is due, then updates both.
    void step(uint32_t ms = 5)
    {
        now += ms;
        for (auto& d : ab_.due(now)) {
            ikcp_input(b.kcp.get(), d.data(), static_cast<long>(d.size()), now);
        }
        for (auto& d : ba_.due(now)) {
            ikcp_input(a.kcp.get(), d.data(), static_cast<long>(d.size()), now);
        }
        ikcp_update(a.kcp.get(), now);
        ikcp_update(b.kcp.get(), now);
    }

private:
public:
    bool links_idle() const { return ab_.idle() && ba_.idle(); }
    Link& link_ab() { return ab_; }

private:
    void setup(Endpoint& ep, const Config& c, Link* out)
    {
        ep.sndq.reset(ravu_mbuf_queue_create(c.snd_budget, pool.get()));
        ep.rcvq.reset(ravu_mbuf_queue_create(c.rcv_budget, pool.get()));
        ep.kcp.reset(ikcp_create(c.conv, &ep, ep.sndq.get(), ep.rcvq.get()));
        ep.out = out;
        ep.clock = &now;
        ikcp_setoutput(ep.kcp.get(), sim_output);
        ikcp_wndsize(ep.kcp.get(), c.snd_wnd, c.rcv_wnd);
        ikcp_nodelay(ep.kcp.get(), 0, 10, 20, 1);
        ikcp_setmtu(ep.kcp.get(), 1400);
    }

    Link ab_;
    Link ba_;
};

struct Seg {
    uint32_t cmd, wnd, ts, sn, una, len;
};

// The segments of one datagram.
inline std::vector<Seg> segments(const std::vector<char>& d)
{
    std::vector<Seg> out;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int k = 3; k >= 0; --k) {
            v = v << 8 | static_cast<uint8_t>(d[at + static_cast<size_t>(k)]);
        }
        return v;
    };
    for (size_t off = 0; off + 24 <= d.size();) {
        Seg s{static_cast<uint8_t>(d[off + 4]),
              u32(off + 6) & 0xFFFF,
              u32(off + 8),
              u32(off + 12),
              u32(off + 16),
              u32(off + 20)};
        out.push_back(s);
        off += 24 + s.len;
    }
    return out;
}

// Message i of a run: its size cycles through sizes, its bytes depend on i.
inline std::vector<char> message(uint32_t i, uint32_t size)
{
    std::vector<char> m(size);
    for (uint32_t j = 0; j < size; ++j) {
        m[j] = static_cast<char>((i * 131u + j * 7u + (j >> 8)) & 0xFF);
    }
    return m;
}

} // namespace kcpsim
