// A stand-in for the engine's session calls, for the transfer module's tests
// and fuzz-like tables: sessions are byte streams on channel 0 that the test
// writes (as the phone) and reads back (the device's replies); listen hands
// out the sessions the test offers; close records its first reason. As the
// engine's loop does, a thread makes the module's pass (on_pass) when woken
// and at the media rhythm.
#pragma once

#include "rtc/transfer/transfer_seams.h"
#include "webrtc_pass_driver.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace transfertest
{

using Bytes = std::vector<uint8_t>;

class FakeEngine
{
public:
    FakeEngine();
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // A new session the listener takes next; its handle.
    int offer(bool browser = false);
    // A session the listener never takes (for a channel user of the test's own).
    int open_unoffered();
    void write(int handle, const Bytes& bytes);
    // The client went away: reads return -13 from now on.
    void disconnect(int handle);
    // Waits (with a deadline) for n bytes the device sent; empty on time-out.
    Bytes read(int handle, size_t n);
    size_t pending(int handle);
    // The first close reason (0: not closed).
    int close_reason(int handle);
    bool wait_closed(int handle);
    // The next send takes only this many bytes; later sends get -13 (reads go on).
    void cut_sends(int handle, int bytes);
    // Reads of the session give at most this many bytes each (0: no limit).
    void piece_size(int handle, int n);
    const ravu_p2p_rtc_options_t& options() const { return options_; }
    int inits() const { return inits_; }
    int listen_breaks() const { return listen_breaks_; }
    bool listening();
    // Drops the record of a session the module is done with.
    void forget(int handle);

private:
    struct Session {
        bool browser = false;
        std::deque<uint8_t> in;
        Bytes out;
        bool closed = false;
        bool client_gone = false;
        bool send_closed = false;
        int reason = 0;
        int cut = -1;
        int piece = 0;
    };
    static FakeEngine* self_;
    static int s_init(const ravu_p2p_rtc_options_t* o);
    static int s_listen();
    static int s_listen_break();
    static int s_info(int handle, ravu_p2p_rtc_session_info_t* info);
    static int s_recv(int handle, int channel, void* buf, int* len, int timeout_ms);
    static int s_send(int handle, int channel, const void* buf, int len, int timeout_ms);
    static int s_close(int handle, int reason);
    static void s_wake();

    std::mutex m_;
    std::condition_variable cv_;
    std::map<int, Session> sessions_;
    std::deque<int> offered_;
    int next_ = 100;
    bool break_ = false;
    bool in_listen_ = false;
    ravu_p2p_rtc_options_t options_{};
    int inits_ = 0;
    int listen_breaks_ = 0;
    std::unique_ptr<ravu_test::WebrtcPassDriver> loop_; // from the first init with an on_pass
};

} // namespace transfertest
