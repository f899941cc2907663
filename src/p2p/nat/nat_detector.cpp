/*
 * Finds the NAT type for one address family by driving a four-state machine from a single libuv
 * timer: two DNS lookups, a mapping phase and a filtering phase, each phase on a fresh UDP socket
 * and STUN session. Each tick calls the current state's handler, and the transition table picks
 * the next state. Several states can run in one tick until a handler asks to stay. DNS and STUN
 * answers store their results in slots and tests, then kick the timer so the machine looks at them
 * at once. The final state computes the type or keeps the first error code and reports it once
 * through the configured callback.
 */
#include "p2p/nat/nat_detector.h"

#include "base/outside_text/log_esc.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"
#include "p2p/stun/stun_attr_desc.h"
#include "p2p/stun/stun_msg.h"
#include "p2p/stun/stun_session.h"
#include "p2p/util/addr_probe.h"
#include "platform/secure_random.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

namespace
{

// CHECK_FAILED is the final reporting state for success as well as failure; only it calls
// on_nat_detected.
enum State { CHECK_DNS, CHECK_MAPPING, CHECK_FILTERING, CHECK_FAILED, kStateCount };
// kNatDone and kNatFailed end the current state and pick its next one; kNatStay keeps it until the
// next tick.
enum Result { kNatDone = 0, kNatFailed = 1, kNatStay = 2 };

// The first two time limits are measured from the state's first entry, not from creation.
constexpr uint64_t kTickMs = 200;
constexpr uint64_t kDnsTimeoutMs = 5000;
constexpr uint64_t kPhaseTimeoutMs = 10000;
// Values for the CHANGE-REQUEST attribute: nothing changed, both address and port changed, or only
// the port changed.
constexpr uint32_t kChangeNothing = 0;
constexpr uint32_t kChangeIpAndPort = 6;
constexpr uint32_t kChangePort = 2;
constexpr uint16_t kResponseTypeMask = 0xFFEF; // Binding success and error responses

// A test starts pending, and its completion moves it to answered or failed. When its phase times
// out, expire() also marks it failed.
enum { kPending = 0, kAnswered = 1, kTestFailed = -1 };

// One Binding request and its outcome. number is only used in logs. mapped holds the reflexive
// address once status is kAnswered, and req is released as soon as the request completes.
struct NatTest {
    ravu_p2p_sockaddr dst;
    int number;
    int status;
    ravu_p2p_sockaddr mapped;
    ravu_p2p_nat_detector* det;
    ravu_p2p_stun_req* req;
};

// The result of resolving one server name. req is non-null only while the lookup is outstanding,
// and the destroy path uses that to detach it.
struct DnsSlot {
    ravu_p2p_sockaddr addr;
    uv_getaddrinfo_t* req;
    int status; // 0 pending, 1 resolved, -1 failed
    ravu_p2p_nat_detector* det;
};

} // namespace

struct ravu_p2p_nat_detector {
    ravu_p2p_nat_detector_cfg cfg;
    // Slot 0 resolves server1 and slot 1 resolves server2.
    std::array<DnsSlot, 2> dns;
    std::array<NatTest*, 3> mapping_tests;
    std::array<NatTest*, 2> filtering_tests; // tests 2 and 3
    uv_udp_t* udp;
    ravu_p2p_stun_session* session;
    // Each is 1 to 3 as the header describes; check_failed refuses any other value.
    int mapping;
    int filtering;
    // 0 until a state fails with a negative code; check_failed then replaces 0 with the NAT type.
    int result;
    uv_timer_t* timer;
    State state;
    // Cleared by on_timer whenever a state ends, so the next state's first_entry starts its own
    // clock and timeout.
    int entered;
    uint64_t start_ms;
    uint64_t timeout_ms;
    void* user_data;
    // One receive buffer for every datagram on the test socket; nat_on_alloc hands it out for each
    // read.
    std::array<char, 2000> rx_buf;
};

namespace
{

using Handler = Result (*)(ravu_p2p_nat_detector*);

// Indexed by State for debug logs, so it must follow the enum order.
const char* const nat_detector_state_strings[kStateCount] = {"CHECK_DNS", "CHECK_MAPPING", "CHECK_FILTERING",
                                                             "CHECK_FAILED"};

struct Transition {
    State state;
    Result result;
    State next;
};

// Looked up by next_state. Filtering that completes also goes to CHECK_FAILED, which is the
// reporting state.
const Transition nat_detector_state_transitions[] = {
    {CHECK_DNS, kNatDone, CHECK_MAPPING},
    {CHECK_DNS, kNatFailed, CHECK_FAILED},
    {CHECK_DNS, kNatStay, CHECK_DNS},
    {CHECK_MAPPING, kNatDone, CHECK_FILTERING},
    {CHECK_MAPPING, kNatFailed, CHECK_FAILED},
    {CHECK_MAPPING, kNatStay, CHECK_MAPPING},
    {CHECK_FILTERING, kNatDone, CHECK_FAILED},
    {CHECK_FILTERING, kNatFailed, CHECK_FAILED},
    {CHECK_FILTERING, kNatStay, CHECK_FILTERING},
    {CHECK_FAILED, kNatStay, CHECK_FAILED},
};

void on_timer(uv_timer_t* timer);

// Runs the machine now (an answer arrived); the 200 ms period goes on.
void kick(ravu_p2p_nat_detector* det)
{
    // Restarting with delay 0 makes the handler run on the next loop iteration, and the 200 ms
    // repeat then continues from there.
    uv_timer_start(det->timer, on_timer, 0, kTickMs);
}

// Returns true only on the first call after entered was cleared, which records the entry time and
// this state's time limit. For example, check_failed passes 0, so its report runs once.
bool first_entry(ravu_p2p_nat_detector* det, uint64_t timeout_ms)
{
    if (det->entered != 0) {
        return false;
    }
    det->entered = 1;
    det->start_ms = ravu_p2p_misc_get_current_time_ms();
    det->timeout_ms = timeout_ms;
    return true;
}

bool timed_out(const ravu_p2p_nat_detector* det)
{
    // Unsigned subtraction on the monotonic clock; with a limit of 5000, it returns true from 5000
    // ms after entry.
    return ravu_p2p_misc_get_current_time_ms() - det->start_ms >= det->timeout_ms;
}

// ---- name resolution --------------------------------------------------------

void on_dns_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res)
{
    auto* slot = static_cast<DnsSlot*>(req->data);
    // The destroy path clears req->data, so a late completion only frees the lookup's memory.
    if (slot == nullptr) { // the detector is gone
        uv_freeaddrinfo(res);
        free(req);
        return;
    }
    ravu_p2p_nat_detector* det = slot->det;
    slot->req = nullptr;
    ravu_p2p_log_debug("nat detector on dns resolved: status = %d\n", status);
    bool restart = false;
    if (status == 0) {
        slot->status = -1;
        // A lookup that succeeds but returns no address of the local family still ends as failed
        // (-1).
        for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == det->cfg.local.family) {
                ravu_p2p_convert_sockaddr(&slot->addr, ai->ai_addr);
                slot->status = 1;
                ravu_p2p_log_debug("nat detector on dns resolved: server: %s\n",
                                   get_ip_from_sockaddr(&slot->addr));
                break;
            }
        }
        // Only a successful lookup kicks the timer; a failure waits for the next 200 ms tick to be
        // seen.
        restart = true;
    } else {
        slot->status = -1;
    }
    uv_freeaddrinfo(res);
    free(req);
    if (restart) {
        kick(det);
    }
}

// Starts one asynchronous lookup restricted to the local family. The slot links back to the
// detector through req->data.
bool start_dns(ravu_p2p_nat_detector* det, DnsSlot* slot, const char* host)
{
    slot->req = static_cast<uv_getaddrinfo_t*>(ravu_p2p_pool_zmalloc(sizeof(uv_getaddrinfo_t)));
    if (slot->req == nullptr) {
        return false;
    }
    slot->det = det;
    slot->req->data = slot;
    addrinfo hints{};
    hints.ai_family = det->cfg.local.family;
    hints.ai_socktype = SOCK_DGRAM;
    if (uv_getaddrinfo(det->cfg.loop, slot->req, on_dns_resolved, host, nullptr, &hints) != 0) {
        free(slot->req);
        slot->req = nullptr;
        return false;
    }
    return true;
}

// Both lookups start on first entry. Reaching kNatDone needs both slots resolved. One failed slot,
// or 5 s without both, gives -2; a lookup that cannot start gives -1.
Result check_dns(ravu_p2p_nat_detector* det)
{
    if (first_entry(det, kDnsTimeoutMs)) {
        for (size_t i = 0; i < det->dns.size(); ++i) {
            if (!start_dns(det, &det->dns[i], i == 0 ? det->cfg.server1 : det->cfg.server2)) {
                ravu_p2p_log_error("nat detector uv_getaddrinfo failed\n");
                det->result = -1;
                return kNatFailed;
            }
        }
    }
    if (det->dns[0].status == 1 && det->dns[1].status == 1) {
        return kNatDone;
    }
    if (det->dns[0].status < 0 || det->dns[1].status < 0 || timed_out(det)) {
        det->result = -2;
        return kNatFailed;
    }
    return kNatStay;
}

// ---- test socket and STUN session -----------------------------------------------

void nat_on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    // Each read gets the full 2000-byte detector buffer, so a larger datagram is truncated by the
    // socket.
    auto* det = static_cast<ravu_p2p_nat_detector*>(handle->data);
    *buf = uv_buf_init(det->rx_buf.data(), det->rx_buf.size());
}

// Passes only well-formed STUN Binding responses to the session, with the sender's address
// converted to the library's form.
void on_data_recvfrom(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned)
{
    if (nread <= 0 || addr == nullptr) {
        return;
    }
    auto* det = static_cast<ravu_p2p_nat_detector*>(handle->data);
    ravu_p2p_log_debug("nat detector on_data_recvfrom nread:%ld, addr:%p\n", static_cast<long>(nread),
                       static_cast<const void*>(addr));
    const uv_buf_t packet = uv_buf_init(buf->base, static_cast<unsigned>(nread));
    // The mask clears one type bit, so both success and error Binding responses pass this check.
    if (ravu_p2p_stun_msg_check(&packet, RAVU_P2P_STUN_IS_DATAGRAM | RAVU_P2P_STUN_CHECK_PACKET) !=
            RAVU_P2P_SUCCESS ||
        (ravu_p2p_stun_get16(reinterpret_cast<const uint8_t*>(packet.base)) & kResponseTypeMask) !=
            RAVU_P2P_STUN_BINDING_RESPONSE) {
        return; // requests, indications and everything else are not ours
    }
    ravu_p2p_sockaddr source{};
    ravu_p2p_convert_sockaddr(&source, addr);
    ravu_p2p_stun_session_on_rx_pkt(det->session, det, &packet, nullptr, &source);
}

// The handle's memory is released by the close callback later, so only the pointer is cleared
// here.
void close_udp(ravu_p2p_nat_detector* det)
{
    if (det->udp != nullptr) {
        uv_udp_recv_stop(det->udp);
        uv_close(reinterpret_cast<uv_handle_t*>(det->udp), ravu_p2p_misc_release_uv_handle);
        det->udp = nullptr;
    }
}

// Binds to cfg.local and starts receiving. On any failure the socket is closed or freed and
// det->udp is left null.
bool open_udp(ravu_p2p_nat_detector* det)
{
    det->udp = static_cast<uv_udp_t*>(ravu_p2p_pool_zmalloc(sizeof(uv_udp_t)));
    if (det->udp == nullptr) {
        return false;
    }
    int ret = uv_udp_init(det->cfg.loop, det->udp);
    if (ret != 0) {
        ravu_p2p_log_error("uv_udp_init failed, ret = %d\n", ret);
        free(det->udp);
        det->udp = nullptr;
        return false;
    }
    det->udp->data = det;
    sockaddr_storage local{};
    ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&local), &det->cfg.local);
    ret = uv_udp_bind(det->udp, reinterpret_cast<const sockaddr*>(&local), 0);
    if (ret != 0) {
        ravu_p2p_log_error("uv_udp_bind failed, ret = %d, %s\n", ret, uv_strerror(ret));
        close_udp(det);
        return false;
    }
    ret = uv_udp_recv_start(det->udp, nat_on_alloc, on_data_recvfrom);
    if (ret != 0) {
        ravu_p2p_log_error("uv_udp_recv_start failed, ret = %d\n", ret);
        close_udp(det);
        return false;
    }
    return true;
}

// The session's send hook, called from the detector's own session. It fails when no socket is
// open.
int nat_on_send_msg(ravu_p2p_stun_session* session, void*, const uv_buf_t* packet,
                    const ravu_p2p_sockaddr* dst)
{
    auto* det = static_cast<ravu_p2p_nat_detector*>(ravu_p2p_stun_session_get_user_data(session));
    if (det->udp == nullptr) {
        return RAVU_P2P_EINVALIDOP;
    }
    ravu_p2p_sockaddr to{};
    if (dst->family == det->cfg.local.family) {
        to = *dst;
    } else if (dst->family == AF_INET && det->cfg.local.family == AF_INET6) {
        sockaddr_synthesize(&to, dst, &det->dns[0].addr);
    } else {
        return RAVU_P2P_EINVAL;
    }
    sockaddr_storage platform{};
    ravu_p2p_convert_sockaddr2(reinterpret_cast<sockaddr*>(&platform), &to);
    // Sends without queueing; any negative libuv result is reported as RAVU_P2P_ENOMEM.
    const int ret = uv_udp_try_send(det->udp, packet, 1, reinterpret_cast<const sockaddr*>(&platform));
    return ret < 0 ? static_cast<int>(RAVU_P2P_ENOMEM) : static_cast<int>(RAVU_P2P_SUCCESS);
}

// Frees the request's message and the request itself. It is called once the session has finished
// with the request, or after cancelling it.
void release_req(NatTest* test)
{
    if (test->req != nullptr) {
        ravu_p2p_stun_msg_reset(&test->req->msg);
        ravu_p2p_delete(test->req);
        test->req = nullptr;
    }
}

// A test counts as answered only with status 0, a response and a MAPPED-ADDRESS attribute. An
// error response or a timeout inside the session marks it failed.
void nat_on_request_complete(ravu_p2p_stun_session*, void*, ravu_p2p_stun_req* req, int status,
                             const ravu_p2p_stun_msg* response, const ravu_p2p_sockaddr*)
{
    auto* test = static_cast<NatTest*>(req->user_data);
    const auto* mapped = reinterpret_cast<const ravu_p2p_stun_sockaddr_attr*>(
        status == 0 && response != nullptr
            ? ravu_p2p_stun_msg_find_attr(response, RAVU_P2P_STUN_ATTR_MAPPED_ADDR, 0)
            : nullptr);
    if (mapped != nullptr) {
        sockaddr_cp(&test->mapped, &mapped->sockaddr);
        test->status = kAnswered;
    } else {
        test->status = kTestFailed;
    }
    release_req(test);
    // Kicks the timer so the phase reacts to this answer now instead of at the next tick.
    kick(test->det);
}

// Gives the session a short-term credential from the config. Because create terminates the
// password at its last byte, key_len is at most 63.
int sess_get_cred(void* user_data, int, int, const char*, ravu_p2p_stun_cred* cred)
{
    const auto* det = static_cast<const ravu_p2p_nat_detector*>(user_data);
    if (det == nullptr || cred == nullptr) {
        return RAVU_P2P_EINVALIDOP;
    }
    cred->type = RAVU_P2P_STUN_CRED_SHORT_TERM;
    snprintf(cred->username, sizeof(cred->username), "%s", det->cfg.username);
    cred->key_len = static_cast<uint32_t>(strnlen(det->cfg.password, sizeof(det->cfg.password)));
    memcpy(cred->key, det->cfg.password, cred->key_len);
    return RAVU_P2P_SUCCESS;
}

// An RFC 3489 request: the first 4 id bytes are random, never the RFC 5389 cookie.
bool draw_magic(uint32_t* magic)
{
    // Draws again until the four bytes differ from the RFC 5389 cookie. A failure of the random
    // source fails session creation.
    do {
        if (plat_random_bytes(magic, sizeof(*magic)) != 0) {
            return false;
        }
    } while (*magic == RAVU_P2P_STUN_MAGIC);
    return true;
}

bool open_session(ravu_p2p_nat_detector* det)
{
    ravu_p2p_stun_session_cfg scfg;
    ravu_p2p_stun_session_cfg_default(&scfg);
    scfg.loop = det->cfg.loop;
    scfg.on_send_msg = nat_on_send_msg;
    scfg.on_request_complete = nat_on_request_complete;
    // Fingerprints are left out, in keeping with RFC 3489 messages.
    scfg.use_fingerprint = 0;
    if (!draw_magic(&scfg.magic) || ravu_p2p_stun_session_create(&scfg, &det->session) != RAVU_P2P_SUCCESS) {
        return false;
    }
    ravu_p2p_stun_session_set_user_data(det->session, det);
    ravu_p2p_stun_cred_cb cb{};
    cb.user_data = det;
    cb.get_cred = sess_get_cred;
    ravu_p2p_stun_session_set_credential(det->session, &cb);
    return true;
}

// A failure can leave the socket open; the caller's leave_phase closes whatever was opened.
bool open_phase(ravu_p2p_nat_detector* det)
{
    if (!open_udp(det)) {
        ravu_p2p_log_error("create udp socket failed\n");
        return false;
    }
    if (!open_session(det)) {
        ravu_p2p_log_error("create stun session failed\n");
        return false;
    }
    return true;
}

// Takes the pointer by reference so the caller's array slot is nulled, and a second close_phase
// skips it.
void destroy_test(ravu_p2p_nat_detector* det, NatTest*& test)
{
    if (test == nullptr) {
        return;
    }
    // The request is cancelled in the session before it is deleted, so the session drops its
    // reference to the request first.
    if (test->req != nullptr && det->session != nullptr) {
        ravu_p2p_stun_session_cancel_req(det->session, &test->req->msg);
    }
    release_req(test);
    ravu_p2p_delete(test);
    test = nullptr;
}

// Runs at the end of each phase and on destroy. It leaves no tests, session or socket behind, so
// the next phase starts fresh.
void close_phase(ravu_p2p_nat_detector* det)
{
    for (NatTest*& t : det->mapping_tests) {
        destroy_test(det, t);
    }
    for (NatTest*& t : det->filtering_tests) {
        destroy_test(det, t);
    }
    ravu_p2p_stun_session_destroy(det->session);
    det->session = nullptr;
    close_udp(det);
}

// Builds a Binding request to dst with its port replaced, adds CHANGE-REQUEST and sends it. On any
// failure it frees everything and returns nullptr.
NatTest* make_test(ravu_p2p_nat_detector* det, int number, const ravu_p2p_sockaddr& dst, uint16_t port,
                   uint32_t change)
{
    auto* test = ravu_p2p_new<NatTest>();
    if (test == nullptr) {
        return nullptr;
    }
    test->det = det;
    test->number = number;
    sockaddr_cp(&test->dst, &dst);
    sockaddr_set_port(&test->dst, port);
    test->req = ravu_p2p_new<ravu_p2p_stun_req>();
    if (test->req == nullptr) {
        ravu_p2p_delete(test);
        return nullptr;
    }
    test->req->msg.type = RAVU_P2P_STUN_BINDING_REQUEST;
    test->req->user_data = test;
    sockaddr_cp(&test->req->dst, &test->dst);
    if (ravu_p2p_stun_msg_add_uint_attr(&test->req->msg, RAVU_P2P_STUN_ATTR_CHANGE_REQUEST, change) !=
            RAVU_P2P_SUCCESS ||
        ravu_p2p_stun_session_send_request(det->session, test, test->req) != RAVU_P2P_SUCCESS) {
        release_req(test);
        ravu_p2p_delete(test);
        return nullptr;
    }
    return test;
}

// Tests still pending at the phase's end count as failed.
template <size_t N> void expire(ravu_p2p_nat_detector* det, std::array<NatTest*, N>& tests, const char* phase)
{
    // Does nothing until the phase's 10 s have passed. After that, every still-pending test is
    // marked failed.
    if (!timed_out(det)) {
        return;
    }
    for (NatTest* t : tests) {
        if (t != nullptr && t->status == kPending) {
            ravu_p2p_log_error("%s test %d timeout\n", phase, t->number);
            t->status = kTestFailed;
        }
    }
}

// Any result that ends the phase closes its socket and session; staying keeps them.
Result leave_phase(ravu_p2p_nat_detector* det, Result r)
{
    if (r != kNatStay) {
        close_phase(det);
    }
    return r;
}

// Test 1 goes to server1:port1, test 2 to server2:port2, and test 3 to server1 at port1 + 1. Equal
// mapped addresses for tests 1 and 2 give 1. Otherwise, equal addresses for tests 1 and 3 give 2;
// else 3.
Result check_mapping(ravu_p2p_nat_detector* det)
{
    if (first_entry(det, kPhaseTimeoutMs)) {
        if (!open_phase(det)) {
            return leave_phase(det, kNatFailed);
        }
        const uint16_t p1 = static_cast<uint16_t>(det->cfg.port1);
        const uint16_t p2 = static_cast<uint16_t>(det->cfg.port2);
        det->mapping_tests[0] = make_test(det, 1, det->dns[0].addr, p1, kChangeNothing);
        det->mapping_tests[1] = make_test(det, 2, det->dns[1].addr, p2, kChangeNothing);
        // With port1 set to 3478, test 3 goes to port 3479; the cast wraps port 65535 to 0.
        det->mapping_tests[2] =
            make_test(det, 3, det->dns[0].addr, static_cast<uint16_t>(p1 + 1), kChangeNothing);
        for (NatTest* t : det->mapping_tests) {
            if (t == nullptr) {
                ravu_p2p_log_error("create mapping test failed\n");
                return leave_phase(det, kNatFailed);
            }
        }
    }
    expire(det, det->mapping_tests, "mapping");
    NatTest* const* t = det->mapping_tests.data();
    // One failed or expired test fails the whole phase with -3, even if the others answered.
    if (t[0]->status == kTestFailed || t[1]->status == kTestFailed || t[2]->status == kTestFailed) {
        det->result = -3;
        ravu_p2p_log_error("mapping test result: %d %d %d\n", t[0]->status, t[1]->status, t[2]->status);
        return leave_phase(det, kNatFailed);
    }
    if (t[0]->status == kAnswered && t[1]->status == kAnswered && t[2]->status == kAnswered) {
        if (sockaddr_equal(&t[0]->mapped, &t[1]->mapped) != 0) {
            det->mapping = 1;
        } else if (sockaddr_equal(&t[0]->mapped, &t[2]->mapped) != 0) {
            det->mapping = 2;
        } else {
            det->mapping = 3;
        }
        return leave_phase(det, kNatDone);
    }
    return kNatStay;
}

// Sends two requests to server1:port1, asking the server to answer from a changed address and
// port, or from a changed port only. A missing answer is an expected outcome here, so expiry does
// not fail the phase.
Result check_filtering(ravu_p2p_nat_detector* det)
{
    if (first_entry(det, kPhaseTimeoutMs)) {
        // A fresh socket: answers must not ride on the mapping phase's NAT entry.
        if (!open_phase(det)) {
            return leave_phase(det, kNatFailed);
        }
        const uint16_t p1 = static_cast<uint16_t>(det->cfg.port1);
        det->filtering_tests[0] = make_test(det, 2, det->dns[0].addr, p1, kChangeIpAndPort);
        det->filtering_tests[1] = make_test(det, 3, det->dns[0].addr, p1, kChangePort);
        if (det->filtering_tests[0] == nullptr || det->filtering_tests[1] == nullptr) {
            ravu_p2p_log_error("create filtering test failed\n");
            return leave_phase(det, kNatFailed);
        }
    }
    expire(det, det->filtering_tests, "filtering");
    const int t2 = det->filtering_tests[0]->status;
    const int t3 = det->filtering_tests[1]->status;
    if (t2 == kPending || t3 == kPending) {
        return kNatStay; // test 3 gets its whole time even after test 2 answered
    }
    if (t2 == kAnswered) {
        // Change of address and port came through: a lost change-port answer
        // cannot make the filter stricter.
        det->filtering = 1;
    } else {
        // Test 3 answered gives 2; neither answered gives 3. For example, mapping 2 and filtering
        // 3 later report 3 × 1 + 3 = 6.
        det->filtering = t3 == kAnswered ? 2 : 3;
    }
    return leave_phase(det, kNatDone);
}

// first_entry with a limit of 0 makes the body run once. A negative result from an earlier state
// is kept; a zero result becomes the type, or -1 for an out-of-range mapping or filtering.
Result check_failed(ravu_p2p_nat_detector* det)
{
    if (first_entry(det, 0)) {
        if (det->result == 0) {
            if (det->mapping < 1 || det->mapping > 3 || det->filtering < 1 || det->filtering > 3) {
                ravu_p2p_log_error("nat detector: mapping type = %d, filtering type = %d\n", det->mapping,
                                   det->filtering);
                det->result = -1;
            } else {
                det->result = 3 * (det->mapping - 1) + det->filtering;
            }
        }
        // The callback may destroy the detector, so on_timer does not touch det after this call.
        if (det->cfg.on_nat_detected != nullptr) {
            det->cfg.on_nat_detected(det, det->cfg.local.family, det->result);
        }
    }
    return kNatStay;
}

const Handler nat_detector_state_handlers[kStateCount] = {check_dns, check_mapping, check_filtering,
                                                          check_failed};

// A state/result pair not in the table falls back to the final state.
State next_state(State state, Result result)
{
    for (const Transition& row : nat_detector_state_transitions) {
        if (row.state == state && row.result == result) {
            return row.next;
        }
    }
    return CHECK_FAILED;
}

// Runs handlers one after another in one tick, clearing entered at each state change, until one
// stays. For example, DNS done, then mapping opens its tests and stays.
void on_timer(uv_timer_t* timer)
{
    auto* det = static_cast<ravu_p2p_nat_detector*>(timer->data);
    for (;;) {
        // The final state is handled before the table lookup, so nothing reads det after the
        // report runs.
        if (det->state == CHECK_FAILED) {
            // The final state only stays; its report may destroy the detector.
            check_failed(det);
            return;
        }
        const Result r = nat_detector_state_handlers[det->state](det);
        const State next = next_state(det->state, r);
        if (next != det->state) {
            ravu_p2p_log_debug("nat detector state change: %s -> %s\n",
                               nat_detector_state_strings[det->state], nat_detector_state_strings[next]);
            det->state = next;
        }
        if (r == kNatStay) {
            return;
        }
        det->entered = 0;
    }
}

} // namespace

// Copies the config and forces each string to end within its array. It starts the timer at once,
// so the first tick runs on the loop's next iteration.
int ravu_p2p_nat_detector_create(const ravu_p2p_nat_detector_cfg* config, ravu_p2p_nat_detector** detector)
{
    if (config == nullptr || detector == nullptr || config->loop == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_log_debug("create nat detector, server1:%.128s:%d, server2:%.128s:%d\n",
                       log_esc(config->server1).s, static_cast<int>(config->port1),
                       log_esc(config->server2).s, static_cast<int>(config->port2));
    auto* det = ravu_p2p_new<ravu_p2p_nat_detector>();
    if (det == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    det->cfg = *config;
    det->cfg.server1[sizeof(det->cfg.server1) - 1] = '\0';
    det->cfg.server2[sizeof(det->cfg.server2) - 1] = '\0';
    det->cfg.username[sizeof(det->cfg.username) - 1] = '\0';
    det->cfg.password[sizeof(det->cfg.password) - 1] = '\0';
    det->state = CHECK_DNS;
    det->timer = static_cast<uv_timer_t*>(ravu_p2p_pool_zmalloc(sizeof(uv_timer_t)));
    // A failed timer init returns ENOMEM as well. The timer handle was never added to the loop, so
    // it is freed directly.
    if (det->timer == nullptr || uv_timer_init(config->loop, det->timer) != 0) {
        free(det->timer);
        ravu_p2p_delete(det);
        return RAVU_P2P_ENOMEM;
    }
    det->timer->data = det;
    kick(det);
    *detector = det;
    return RAVU_P2P_SUCCESS;
}

// Detaches pending lookups, closes the timer and ends the current phase before freeing the record.
// It can be called from on_nat_detected, because on_timer returns without touching det after the
// report.
int ravu_p2p_nat_detector_destroy(ravu_p2p_nat_detector* det)
{
    if (det == nullptr) {
        return RAVU_P2P_EINVAL;
    }
    ravu_p2p_log_debug("nat detector destroy\n");
    for (DnsSlot& slot : det->dns) {
        if (slot.req != nullptr) {
            // A running look-up cannot be stopped: its completion only frees itself.
            slot.req->data = nullptr;
            // If the lookup is already running, the cancel does not stop it, and on_dns_resolved
            // later sees the null data.
            uv_cancel(reinterpret_cast<uv_req_t*>(slot.req));
            slot.req = nullptr;
        }
    }
    uv_timer_stop(det->timer);
    // The timer's memory is released by the close callback after this returns.
    uv_close(reinterpret_cast<uv_handle_t*>(det->timer), ravu_p2p_misc_release_uv_handle);
    close_phase(det);
    ravu_p2p_delete(det);
    return RAVU_P2P_SUCCESS;
}

int ravu_p2p_nat_detector_set_user_data(ravu_p2p_nat_detector* detector, void* data)
{
    if (detector == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    detector->user_data = data;
    return RAVU_P2P_SUCCESS;
}

void* ravu_p2p_nat_detector_get_user_data(const ravu_p2p_nat_detector* detector)
{
    return detector != nullptr ? detector->user_data : nullptr;
}
