// links: base platform
// Exact-size receives from a peer that splits, pauses and closes at will: the
// receiver must hand back exactly the first nd_size bytes the peer sent, or -2
// when the peer closed before sending them, and never write or read past
// nd_size.
//
// Input: nd_size (2 bytes, little-endian, taken mod 4096), then records of a
// control byte and its bytes: the low six bits + 1 bytes follow and are sent
// in one call, after a pause of the high two bits in tenths of a millisecond
// (at most kPauseBudgetUs in all: a pause only has to split the arrivals, and
// runs stay short). The peer closes after the last
// record, so no input waits out the stall deadline. One peer thread serves
// every input (a thread made per input cost more than the input itself).
#include "base/net/uni_network.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

constexpr size_t kMaxInput = 8192; // keeps a run short
constexpr uint8_t kGuard = 0xA5;
constexpr unsigned kPauseBudgetUs = 1000;

struct Record {
    size_t off;
    size_t len;
    unsigned pause_us;
};

// The sending end: sends an input's records on fd, then closes its writing
// side and reports the input done.
class Peer
{
public:
    Peer() : thread_([this] { serve(); }) {}
    ~Peer()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void start(int fd, const std::vector<uint8_t>* stream, const std::vector<Record>* records)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            fd_ = fd;
            stream_ = stream;
            records_ = records;
            busy_ = true;
        }
        cv_.notify_all();
    }

    void wait_done()
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !busy_; });
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return busy_ || quit_; });
            if (quit_) {
                return;
            }
            lock.unlock();
            send_all();
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    void send_all()
    {
        for (const Record& r : *records_) {
            std::this_thread::sleep_for(std::chrono::microseconds(r.pause_us));
            if (r.len > 0 &&
                send(fd_, stream_->data() + r.off, r.len, MSG_NOSIGNAL) != static_cast<ssize_t>(r.len)) {
                std::abort();
            }
        }
        shutdown(fd_, SHUT_WR);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
    bool quit_ = false;
    int fd_ = -1;
    const std::vector<uint8_t>* stream_ = nullptr;
    const std::vector<Record>* records_ = nullptr;
    std::thread thread_; // last: starts once the members above are set
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > kMaxInput) {
        return 0;
    }
    const auto nd_size = static_cast<UINT_T>((data[0] | (data[1] << 8)) % 4096);
    std::vector<uint8_t> stream;
    std::vector<Record> records;
    unsigned budget = kPauseBudgetUs;
    for (size_t i = 2; i < size;) {
        const uint8_t ctl = data[i++];
        const size_t len = std::min<size_t>((ctl & 0x3Fu) + 1, size - i);
        const unsigned pause = std::min<unsigned>((ctl >> 6) * 100u, budget);
        budget -= pause;
        records.push_back({stream.size(), len, pause});
        stream.insert(stream.end(), data + i, data + i + len);
        i += len;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        std::abort();
    }
    static Peer peer;
    peer.start(sv[1], &stream, &records);

    std::vector<uint8_t> buf(nd_size + 16, kGuard);
    const INT_T n = unw_recv_nd_size(sv[0], buf.data(), nd_size, nd_size);
    // Read what is left up to the peer's close: many small sends fill the
    // socket's budget long before their bytes do, and the peer must not block.
    std::vector<uint8_t> rest;
    uint8_t chunk[512];
    for (ssize_t got; (got = recv(sv[0], chunk, sizeof(chunk), 0)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::abort();
        }
        rest.insert(rest.end(), chunk, chunk + got);
    }
    peer.wait_done();
    close(sv[0]);
    close(sv[1]);

    if (stream.size() >= nd_size) {
        // An empty stream has no data pointer; memcmp must not see it even for 0 bytes.
        if (n != static_cast<INT_T>(nd_size) ||
            (nd_size != 0 && std::memcmp(buf.data(), stream.data(), nd_size) != 0)) {
            std::abort();
        }
        // Nothing past nd_size was taken from the stream.
        if (rest.size() != stream.size() - nd_size ||
            !std::equal(rest.begin(), rest.end(), stream.begin() + static_cast<std::ptrdiff_t>(nd_size))) {
            std::abort();
        }
    } else if (n != -2) {
        std::abort();
    }
    for (size_t i = nd_size; i < buf.size(); ++i) {
        if (buf[i] != kGuard) {
            std::abort();
        }
    }
    return 0;
}
