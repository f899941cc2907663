/*
 * Plays the engine's session calls over in-memory byte streams. The constructor points the static
 * self_ at this object and installs the static s_ functions as the engine's ops, so a second
 * FakeEngine would take self_ over from the first. All session state lives in sessions_ under m_,
 * and one condition variable, cv_, wakes every waiter whenever an offer, write, disconnect, send,
 * close or listen break changes it. The waiters are the listener, the module's blocking receive
 * and the test's read. The test's methods and the module's s_ calls meet only through that map and
 * the offered_ queue.
 */
#include "fake_engine.h"

#include "common/wait_until.h"

#include <chrono>
#include <cstring>

namespace transfertest
{

FakeEngine* FakeEngine::self_ = nullptr;

FakeEngine::FakeEngine()
{
    // Every op except s_wake dereferences self_ unchecked, so self_ is set before the table is
    // handed over.
    self_ = this;
    // Aggregate initialisation: the entries follow the member order of TRANSFER_ENGINE_OPS_S.
    const TRANSFER_ENGINE_OPS_S ops = {s_init, s_listen, s_listen_break, s_info,
                                       s_recv, s_send,   s_close,        s_wake};
    transfer_set_engine_ops(&ops);
}

FakeEngine::~FakeEngine()
{
    // The ops are withdrawn first, then the pass driver is destroyed, and self_ is cleared last,
    // because s_wake reads both self_ and loop_.
    transfer_set_engine_ops(nullptr);
    loop_.reset();
    self_ = nullptr;
}

int FakeEngine::offer(bool browser)
{
    std::lock_guard<std::mutex> lock(m_);
    // Handles start at next_ (100) and only grow, so a forgotten handle is never handed out again.
    // Using sessions_[h] creates the record with its defaults.
    const int h = next_++;
    sessions_[h].browser = browser;
    offered_.push_back(h);
    cv_.notify_all();
    return h;
}

int FakeEngine::open_unoffered()
{
    std::lock_guard<std::mutex> lock(m_);
    const int h = next_++;
    // Creates the record so s_recv finds it. It is never queued in offered_, so s_listen never
    // returns it.
    sessions_[h];
    return h;
}

void FakeEngine::write(int handle, const Bytes& bytes)
{
    std::lock_guard<std::mutex> lock(m_);
    // Writing to an unknown handle creates its record.
    Session& s = sessions_[handle];
    s.in.insert(s.in.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
}

void FakeEngine::disconnect(int handle)
{
    std::lock_guard<std::mutex> lock(m_);
    sessions_[handle].client_gone = true;
    cv_.notify_all();
}

Bytes FakeEngine::read(int handle, size_t n)
{
    std::unique_lock<std::mutex> lock(m_);
    Session& s = sessions_[handle];
    // Waits at most 10 s for n bytes. On time-out nothing is taken out and an empty vector comes
    // back, so a partial reply stays for a later read or for pending.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return s.out.size() >= n; })) {
        return {};
    }
    Bytes got(s.out.begin(), s.out.begin() + static_cast<long>(n));
    s.out.erase(s.out.begin(), s.out.begin() + static_cast<long>(n));
    return got;
}

size_t FakeEngine::pending(int handle)
{
    std::lock_guard<std::mutex> lock(m_);
    return sessions_[handle].out.size();
}

int FakeEngine::close_reason(int handle)
{
    std::lock_guard<std::mutex> lock(m_);
    return sessions_[handle].reason;
}

bool FakeEngine::wait_closed(int handle)
{
    // A close with reason 0 never counts here, since 0 is the value for "not closed".
    return ravu_test::wait_until([&] { return close_reason(handle) != 0; }, std::chrono::seconds(15));
}

void FakeEngine::cut_sends(int handle, int bytes)
{
    std::lock_guard<std::mutex> lock(m_);
    sessions_[handle].cut = bytes;
}

void FakeEngine::piece_size(int handle, int n)
{
    std::lock_guard<std::mutex> lock(m_);
    sessions_[handle].piece = n;
}

bool FakeEngine::listening()
{
    std::lock_guard<std::mutex> lock(m_);
    // True only while a listener is blocked and no offer is waiting, that is, while the module
    // idles in listen.
    return in_listen_ && offered_.empty();
}

void FakeEngine::forget(int handle)
{
    std::lock_guard<std::mutex> lock(m_);
    sessions_.erase(handle);
}

int FakeEngine::s_init(const ravu_p2p_rtc_options_t* o)
{
    self_->options_ = *o;
    ++self_->inits_;
    // Only the first init that brings an on_pass creates the driver. Later inits replace options_
    // but keep that driver.
    if (!self_->loop_ && o->cb.on_pass != nullptr) {
        self_->loop_ = std::make_unique<ravu_test::WebrtcPassDriver>(o->cb.on_pass, false);
    }
    return 0;
}

void FakeEngine::s_wake()
{
    if (self_ != nullptr && self_->loop_) {
        self_->loop_->poke();
    }
}

int FakeEngine::s_listen()
{
    FakeEngine& e = *self_;
    std::unique_lock<std::mutex> lock(e.m_);
    e.in_listen_ = true;
    e.cv_.notify_all();
    // A break wins even when offers are queued. It is consumed, so the next listen blocks again. A
    // break requested before listen begins still ends that listen with -16.
    e.cv_.wait(lock, [&] { return e.break_ || !e.offered_.empty(); });
    e.in_listen_ = false;
    if (e.break_) {
        e.break_ = false;
        return -16;
    }
    const int h = e.offered_.front();
    e.offered_.pop_front();
    return h;
}

int FakeEngine::s_listen_break()
{
    FakeEngine& e = *self_;
    std::lock_guard<std::mutex> lock(e.m_);
    ++e.listen_breaks_;
    e.break_ = true;
    e.cv_.notify_all();
    return 0;
}

int FakeEngine::s_info(int handle, ravu_p2p_rtc_session_info_t* info)
{
    FakeEngine& e = *self_;
    std::lock_guard<std::mutex> lock(e.m_);
    // The record is zeroed before filling. session_id becomes "sess-" followed by the handle, e.g.
    // "sess-100". Only sessions offered as browser report the webrtc type.
    std::memset(info, 0, sizeof *info);
    info->handle = handle;
    info->connection_type =
        e.sessions_[handle].browser ? ravu_p2p_rtc_connection_type_webrtc : ravu_p2p_rtc_connection_type_p2p;
    std::snprintf(info->session_id, sizeof info->session_id, "sess-%d", handle);
    return 0;
}

int FakeEngine::s_recv(int handle, int channel, void* buf, int* len, int timeout_ms)
{
    FakeEngine& e = *self_;
    std::unique_lock<std::mutex> lock(e.m_);
    const auto it = e.sessions_.find(handle);
    // Error codes: -11 for an unknown handle, -5 for any channel but 0, -13 for closed or gone
    // with nothing buffered, -3 for a time-out. Buffered input is still delivered after a close or
    // disconnect, because emptiness is checked first.
    if (it == e.sessions_.end()) {
        *len = 0;
        return -11;
    }
    if (channel != 0) {
        *len = 0;
        return -5;
    }
    Session& s = it->second;
    const auto ready = [&] { return s.closed || s.client_gone || !s.in.empty(); };
    // A negative timeout waits an hour.
    e.cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 3600000 : timeout_ms), ready);
    if (s.in.empty()) {
        *len = 0;
        return s.closed || s.client_gone ? -13 : -3;
    }
    // n is the smallest of the caller's capacity, the buffered bytes and the piece limit. With
    // *len 4096, 10 bytes buffered and piece 3, 3 bytes are copied and 7 remain.
    size_t n = std::min(static_cast<size_t>(*len), s.in.size());
    if (s.piece > 0) {
        n = std::min(n, static_cast<size_t>(s.piece));
    }
    std::copy(s.in.begin(), s.in.begin() + static_cast<long>(n), static_cast<uint8_t*>(buf));
    s.in.erase(s.in.begin(), s.in.begin() + static_cast<long>(n));
    *len = static_cast<int>(n);
    return 0;
}

int FakeEngine::s_send(int handle, int, const void* buf, int len, int)
{
    FakeEngine& e = *self_;
    std::lock_guard<std::mutex> lock(e.m_);
    Session& s = e.sessions_[handle];
    if (s.closed || s.client_gone || s.send_closed) {
        return -13;
    }
    int take = len;
    // With cut 5, a send of 8 returns 5 and marks send_closed, and every later send returns -13.
    // With cut 0, the send returns 0.
    if (s.cut >= 0) {
        // The sending side closed under this send; what the client sends
        // still arrives.
        take = std::min(len, s.cut);
        s.send_closed = true;
    }
    const auto* p = static_cast<const uint8_t*>(buf);
    s.out.insert(s.out.end(), p, p + take);
    e.cv_.notify_all();
    return take;
}

int FakeEngine::s_close(int handle, int reason)
{
    FakeEngine& e = *self_;
    std::lock_guard<std::mutex> lock(e.m_);
    Session& s = e.sessions_[handle];
    // Only the first nonzero reason is kept. A close with reason 0 marks the session closed but
    // leaves close_reason at 0.
    if (s.reason == 0) {
        s.reason = reason;
    }
    s.closed = true;
    e.cv_.notify_all();
    return 0;
}

} // namespace transfertest
