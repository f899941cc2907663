// The agent's state machine on its 50 ms tick: CANDIDATE (gathering, one
// tick), CHECK (30 s), CONNECTED (keep-alives), FAILED (reported once).
#include "p2p/ice/ice_internal.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"

#include <array>
#include <cstdio>

namespace ice
{
namespace
{

// Indexed by the State values 0 to 3.
constexpr std::array<const char*, 4> kStateNames = {"CANDIDATE", "CHECK", "CONNECTED", "FAILED"};

struct Transition {
    int state;
    int result;
    int next;
};

// Each row maps a state and a handler result to the next state; a result without a row leaves the
// state unchanged.
constexpr std::array<Transition, 9> kTransitions = {{
    {kCandidate, kDone, kCheck},
    {kCandidate, kFail, kFailedState},
    {kCandidate, kStay, kCandidate},
    {kCheck, kDone, kConnected},
    {kCheck, kFail, kFailedState},
    {kCheck, kStay, kCheck},
    {kConnected, kFail, kFailedState},
    {kConnected, kStay, kConnected},
    {kFailedState, kStay, kFailedState},
}};

uint64_t now_ms()
{
    return ravu_p2p_misc_get_current_time_ms();
}

// Notes the entry on the first call after a state change.
bool enter(ravu_p2p_ice_session* s)
{
    // on_tick sets first_entry after every non-stay result, so the first handler run in a new
    // state sees true once and stamps state_start, from which the 30 s limit counts.
    if (!s->first_entry) {
        return false;
    }
    s->first_entry = false;
    s->state_start = now_ms();
    return true;
}

bool timed_out(const ravu_p2p_ice_session* s)
{
    // Example: CHECK entered at t turns a pending result into failure from t + 30000 ms.
    return ravu_p2p_misc_check_timeout(s->state_start, kCheckTimeoutMs) != 0;
}

int on_candidate(ravu_p2p_ice_session* s)
{
    enter(s);
    // The gathering step's return value is used as this state's Result directly.
    return gather(s);
}

bool has_remote_userinfo(const ravu_p2p_ice_session* s)
{
    return !s->remote.ufrag.empty() && !s->remote.pwd.empty();
}

void note_success_times(ravu_p2p_ice_session* s)
{
    // Stamps the tick on which a succeeded check of each mode (1 direct, 2 relayed, from
    // check_mode) is first seen; later successes leave the stamp.
    for (const auto& c : s->checks) {
        if (c->status != kSucceeded) {
            continue;
        }
        const int mode = check_mode(s, *c);
        if (mode == 1 && s->info.first_direct_time == 0) {
            s->info.first_direct_time = now_ms();
        } else if (mode == 2 && s->info.first_relay_time == 0) {
            s->info.first_relay_time = now_ms();
        }
    }
}

// The valid entry to nominate: the best direct one at once; else, after
// nomination_wait_ms (or once nothing more can come), the best of any mode.
Check* choose_nomination(ravu_p2p_ice_session* s)
{
    // The wait counts from the first call that found a valid entry, not from each one.
    if (s->first_valid_time == 0) {
        s->first_valid_time = now_ms();
    }
    for (auto& entry : s->valid) {
        if (check_mode(s, *entry) == 1) {
            return entry.get();
        }
    }
    // Example: nomination_wait_ms 500 and only a relayed entry valid since t: before t + 500 it is
    // taken only once both sides finished gathering and no check waits or runs; from t + 500 the
    // first valid entry is taken whatever its mode.
    if (ravu_p2p_misc_check_timeout(s->first_valid_time, s->cfg.nomination_wait_ms) == 0) {
        bool pending = false;
        for (const auto& c : s->checks) {
            pending = pending || c->status == kWaiting || c->status == kInProgress;
        }
        if (!s->local_gathering_done || !s->remote_gathering_done || pending) {
            return nullptr;
        }
    }
    // The caller has checked that the valid list is not empty.
    return s->valid.front().get();
}

int check_result(ravu_p2p_ice_session* s)
{
    // With a nomination, only its outcome or the 30 s limit ends CHECK.
    if (s->nominated != nullptr) {
        if (s->nominated->status == kSucceeded) {
            return kDone;
        }
        if (s->nominated->status == kFailed) {
            return kFail;
        }
        return timed_out(s) ? kFail : kStay;
    }
    if (!s->local_gathering_done || !s->remote_gathering_done) {
        return timed_out(s) ? kFail : kStay;
    }
    // Both sides done gathering with no pair at all can never succeed, so this fails without
    // waiting.
    if (s->checks.empty()) {
        return kFail;
    }
    // A waiting, in-progress or succeeded check (values below kFailed) keeps the state until the
    // limit; only when every check failed does it fail at once.
    for (const auto& c : s->checks) {
        if (c->status < kFailed) {
            return timed_out(s) ? kFail : kStay;
        }
    }
    return kFail;
}

int on_check(ravu_p2p_ice_session* s)
{
    // Once per entry into CHECK: the STUN session is created, then the checks that arrived during
    // CANDIDATE are processed.
    if (enter(s)) {
        if (create_stun_session(s) != RAVU_P2P_SUCCESS) {
            return kFail;
        }
        std::vector<IncomingCheck> queued;
        // The swap empties the member first, so the loop runs over a list that processing cannot
        // change.
        queued.swap(s->incoming);
        for (const IncomingCheck& in : queued) {
            process_incoming(s, in);
        }
    }
    announce_end_of_gathering(s);
    // Checks need the peer's ufrag and pwd, so none start before both arrive.
    if (has_remote_userinfo(s)) {
        // Starting may re-sort the list: collect first.
        std::vector<Check*> waiting;
        for (auto& c : s->checks) {
            if (c->status == kWaiting) {
                waiting.push_back(c.get());
            }
        }
        for (Check* c : waiting) {
            check_start(c);
        }
        note_success_times(s);
        // Only the controlling side nominates, and only once per session.
        if (s->cfg.role == RAVU_P2P_ICE_ROLE_CONTROLLING && !s->nomination_sent && !s->valid.empty()) {
            Check* chosen = choose_nomination(s);
            if (chosen != nullptr && chosen->status == kSucceeded) {
                // The succeeded entry goes back to waiting and is started again, so a fresh
                // request carries the nomination.
                check_set_status(chosen, kWaiting);
                chosen->nominated = true;
                ravu_p2p_log_debug("ice %u check %u: try nominate\n", s->index, chosen->id);
                check_start(chosen);
                s->nomination_sent = true;
            }
        }
    }
    return check_result(s);
}

int on_connected(ravu_p2p_ice_session* s)
{
    Check* n = s->nominated;
    // Runs once on entry: records time, addresses (snprintf cuts each to 63 characters) and mode,
    // and reports 1.
    if (enter(s) && n != nullptr) {
        s->info.connected_time = now_ms();
        snprintf(s->info.local_addr, sizeof(s->info.local_addr), "%s", print_addr(n->local->address).c_str());
        snprintf(s->info.remote_addr, sizeof(s->info.remote_addr), "%s",
                 print_addr(n->remote->address).c_str());
        ravu_p2p_log_debug("ice %u nominated check %d %s -> %s\n", s->index, static_cast<int>(n->id),
                           s->info.local_addr, s->info.remote_addr);
        s->info.mode = static_cast<uint32_t>(check_mode(s, *n));
        close_unselected_turn(s);
        if (s->cfg.on_ice_status != nullptr) {
            s->cfg.on_ice_status(s, 1);
        }
    }
    announce_end_of_gathering(s);
    // Reaching CONNECTED without a nomination fails at once.
    if (n == nullptr) {
        return kFail;
    }
    if (n->status == kFailed) {
        ravu_p2p_log_error("ice %d keepalive failed\n", static_cast<int>(s->index));
        return kFail;
    }
    if (s->peer_checked == 1 || ravu_p2p_misc_check_timeout(s->last_keepalive, kKeepaliveMs) != 0) {
        s->last_keepalive = now_ms();
        // One keep-alive right after the first incoming check, then every 5 s.
        s->peer_checked = s->peer_checked == 0 ? 0 : 2;
        // A keep-alive still in progress is left to finish rather than started over.
        if (n->status != kInProgress) {
            check_start(n);
        }
    }
    return kStay;
}

int on_failed(ravu_p2p_ice_session* s)
{
    // Reports -1 only on entry; no row leads out of FAILED, so the state holds for good.
    if (enter(s) && s->cfg.on_ice_status != nullptr) {
        s->cfg.on_ice_status(s, -1);
    }
    return kStay;
}

int run_handler(ravu_p2p_ice_session* s)
{
    switch (s->state) {
    case kCandidate:
        return on_candidate(s);
    case kCheck:
        return on_check(s);
    case kConnected:
        return on_connected(s);
    default:
        return on_failed(s);
    }
}

// Connected, the agent has nothing to do before the next keep-alive; failed,
// nothing at all. Whatever changes that (an incoming check, a finished
// check, a candidate, a gathering step) restarts the 50 ms tick.
void settle_timer(ravu_p2p_ice_session* s)
{
    if (s->timer == nullptr) {
        return;
    }
    // Once FAILED has reported, the tick stops; in CANDIDATE and CHECK the 50 ms repeat keeps
    // running.
    if (s->state == kFailed && !s->first_entry) {
        uv_timer_stop(s->timer);
    } else if (s->state == kConnected && s->peer_checked != 1) {
        const uint64_t elapsed = ravu_p2p_misc_get_current_time_ms() - s->last_keepalive;
        // Example: the last keep-alive 3200 ms ago gives a first tick 1800 ms out, then 50 ms
        // repeats.
        const uint64_t left = elapsed >= kKeepaliveMs ? 0 : kKeepaliveMs - elapsed;
        // Refreshes the loop's cached time so the delay counts from now, not from the start of the
        // loop turn.
        uv_update_time(s->timer->loop);
        uv_timer_start(s->timer, on_tick, left, kTickMs);
    }
}

} // namespace

const char* state_name(int state)
{
    // Out-of-range values print "?".
    return state >= 0 && state < static_cast<int>(kStateNames.size()) ? kStateNames[state] : "?";
}

void on_tick(uv_timer_t* timer)
{
    auto* s = static_cast<ravu_p2p_ice_session*>(timer->data);
    // Handlers run in a loop so a state change runs the new state's handler in the same tick, e.g.
    // CANDIDATE done goes straight into CHECK's entry; the first stay result ends the tick.
    for (;;) {
        const int result = run_handler(s);
        int next = s->state;
        // Every row is scanned; no state and result pair appears twice, so at most one row
        // matches.
        for (const Transition& t : kTransitions) {
            if (t.state == s->state && t.result == result) {
                next = t.next;
            }
        }
        if (next != s->state) {
            ravu_p2p_log_info("ice %u state change: %s -> %s\n", s->index, state_name(s->state),
                              state_name(next));
            s->state = next;
        }
        if (result == kStay) {
            settle_timer(s);
            return;
        }
        // Any non-stay result, even one that leaves the state unchanged, marks the next run as an
        // entry.
        s->first_entry = true;
    }
}

} // namespace ice
