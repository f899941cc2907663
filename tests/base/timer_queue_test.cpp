#include "base/time/uni_time.h"
#include "base/timer/sys_timer.h"
#include "base/timer/timer_queue.h"
#include "common/thread_state.h"
#include "common/wait_until.h"
#include "platform/mono_clock.h"
#include "wait_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

void advance_clock(int64_t ms)
{
    plat_tick_set_offset(plat_tick_get_offset() + ms);
}

uint64_t mono_ms()
{
    TIME_S s = 0;
    TIME_MS ms = 0;
    uni_get_system_time(&s, &ms);
    return static_cast<uint64_t>(s) * 1000u + ms;
}

// Puts the 32-bit tick `before_wrap` ms below its wrap. False when the timer
// clock would run backwards across that wrap (a time service without wrap counting).
bool park_tick_before_wrap(uint32_t before_wrap)
{
    plat_tick_set_now(0xFFFFFFFFu - 20u);
    const uint64_t before = mono_ms();
    advance_clock(40);
    const uint64_t after = mono_ms();
    if (after <= before) {
        plat_tick_set_offset(0); // keep the wrap away from later tests
        return false;
    }
    plat_tick_set_now(0xFFFFFFFFu - before_wrap);
    return true;
}

void log_id(TIMER_ID id, void* arg)
{
    static_cast<EventLog<TIMER_ID>*>(arg)->push(id);
}

class TimerQueue : public ::testing::Test
{
protected:
    // The cases that sleep on real due times need a tick no earlier case
    // moved; the tick is left as the case found it for the tests after.
    void SetUp() override
    {
        plat_tick_reset();
        ASSERT_EQ(OPRT_OK, CreateTimerQueAndInit(&q_));
    }
    void TearDown() override
    {
        EXPECT_EQ(OPRT_OK, ReleaseTimerQue(q_));
        plat_tick_reset();
    }

    void add_and_start(TIMER_ID id, TIME_MS cycle, TIMER_TYPE type)
    {
        ASSERT_EQ(OPRT_OK, AddTimerToQueue(q_, 0, log_id, id, &runs_));
        ASSERT_EQ(OPRT_OK, StartTimerFromQueue(q_, id, cycle, type));
    }
    size_t dispatch()
    {
        EXPECT_EQ(OPRT_OK, DispatchTimerFromQuene(q_));
        return runs_.size();
    }

    TIMER_QUE_HANDLE q_ = nullptr;
    EventLog<TIMER_ID> runs_;
};

TEST_F(TimerQueue, IdRules)
{
    enum Op { IDLE, ADD, DEL };
    struct Step {
        Op op;
        TIMER_ID id;
        OPERATE_RET want; // for IDLE: the id expected
    };
    const Step steps[] = {
        {IDLE, 0, 1},
        {ADD, 1, OPRT_OK},
        {ADD, 3, OPRT_OK},                 // gaps above the tail are fine
        {ADD, 3, OPRT_TIMER_ID_EXIST},     // duplicate
        {ADD, 2, OPRT_TIMER_ID_INVALID},   // absent but below the tail
        {IDLE, 0, 4},                      // tail + 1
        {DEL, 1, OPRT_OK},                 //
        {ADD, 1, OPRT_TIMER_ID_INVALID},   // deleted ids below the tail are never reused
        {DEL, 1, OPRT_TIMER_ID_NOT_FOUND}, //
        {ADD, 0, OPRT_INVALID_PARM},       // 0 is never an id
        {ADD, 65535, OPRT_OK},             //
        {IDLE, 0, 0},                      // 16-bit: after 65535 comes 0 ...
        {ADD, 0, OPRT_INVALID_PARM},       // ... which the add refuses
        {ADD, 65535, OPRT_TIMER_ID_EXIST}, //
        {DEL, 65535, OPRT_OK},             // deleting the tail frees its successor id
        {IDLE, 0, 4},                      //
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "op " << s.op << " id " << s.id);
        if (s.op == IDLE) {
            TIMER_ID id = 99;
            ASSERT_EQ(OPRT_OK, GetIdleTimerId(q_, &id));
            EXPECT_EQ(s.want, id);
        } else if (s.op == ADD) {
            EXPECT_EQ(s.want, AddTimerToQueue(q_, 0, log_id, s.id, &runs_));
        } else {
            EXPECT_EQ(s.want, DeleteTimerFromQueue(q_, s.id));
        }
    }
    INT_T num = 0;
    ASSERT_EQ(OPRT_OK, GetTimerNodeNum(q_, &num));
    EXPECT_EQ(1, num);
    EXPECT_EQ(OPRT_INVALID_PARM, AddTimerToQueue(q_, 0, nullptr, 10, nullptr));
    EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, StartTimerFromQueue(q_, 9, 100, TIMER_ONCE));
    EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, StopTimerFromQueue(q_, 9));
    EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, TriggerTimerFromQueue(q_, 9));
    EXPECT_FALSE(IsThisTimerRun(q_, 9));
}

TEST_F(TimerQueue, OneShotRunsOnceWhenDueAndIsDisarmed)
{
    add_and_start(1, 50, TIMER_ONCE);
    EXPECT_TRUE(IsThisTimerRun(q_, 1));
    EXPECT_EQ(0u, dispatch());
    advance_clock(60);
    EXPECT_EQ(1u, dispatch());
    EXPECT_FALSE(IsThisTimerRun(q_, 1));
    advance_clock(100);
    EXPECT_EQ(1u, dispatch());
}

TEST_F(TimerQueue, CyclicRunsOncePerDispatchAndRearmsFromItsRun)
{
    add_and_start(1, 100, TIMER_CYCLE);
    advance_clock(1000); // ten periods overdue
    EXPECT_EQ(1u, dispatch());
    EXPECT_EQ(1u, dispatch()); // re-armed from the run, not from the old expiry
    advance_clock(100);
    EXPECT_EQ(2u, dispatch());
    EXPECT_TRUE(IsThisTimerRun(q_, 1));
}

TEST_F(TimerQueue, ZeroIntervalRules)
{
    ASSERT_EQ(OPRT_OK, AddTimerToQueue(q_, 0, log_id, 1, &runs_));
    EXPECT_EQ(OPRT_INVALID_PARM, StartTimerFromQueue(q_, 1, 0, TIMER_CYCLE)); // would spin the dispatcher
    EXPECT_FALSE(IsThisTimerRun(q_, 1));
    ASSERT_EQ(OPRT_OK, StartTimerFromQueue(q_, 1, 0, TIMER_ONCE)); // due at once
    EXPECT_EQ(1u, dispatch());
    ASSERT_EQ(OPRT_OK, StartTimerFromQueue(q_, 1, 100, TIMER_CYCLE));
    ASSERT_EQ(OPRT_OK, StartTimerFromQueue(q_, 1, 0, TIMER_CYCLE)); // keeps the stored 100 ms
    EXPECT_EQ(1u, dispatch());
    advance_clock(100);
    EXPECT_EQ(2u, dispatch());
}

TEST_F(TimerQueue, TriggerRunsArmedTimerNowAndKeepsItsPeriod)
{
    // Half a second into the clock: a trigger must not aim one second earlier.
    plat_tick_set_now(500);
    add_and_start(1, 60000, TIMER_CYCLE);
    EXPECT_EQ(0u, dispatch());
    ASSERT_EQ(OPRT_OK, TriggerTimerFromQueue(q_, 1));
    EXPECT_EQ(1u, dispatch());
    EXPECT_EQ(1u, dispatch());
    advance_clock(59000);
    EXPECT_EQ(1u, dispatch());
    advance_clock(1100);
    EXPECT_EQ(2u, dispatch());

    // A stopped timer stays stopped when triggered.
    ASSERT_EQ(OPRT_OK, StopTimerFromQueue(q_, 1));
    ASSERT_EQ(OPRT_OK, TriggerTimerFromQueue(q_, 1));
    EXPECT_EQ(2u, dispatch());
}

struct Chain {
    TIMER_QUE_HANDLE q;
    EventLog<TIMER_ID> runs;
};

void delete_self_add_next(TIMER_ID id, void* arg)
{
    auto* c = static_cast<Chain*>(arg);
    c->runs.push(id);
    EXPECT_EQ(OPRT_OK, DeleteTimerFromQueue(c->q, id));
    const TIMER_ID next = static_cast<TIMER_ID>(id + 1);
    EXPECT_EQ(OPRT_OK, AddTimerToQueue(c->q, 0, log_id, next, &c->runs));
    EXPECT_EQ(OPRT_OK, StartTimerFromQueue(c->q, next, 0, TIMER_ONCE));
}

TEST_F(TimerQueue, CallbackDeletesItselfAndStartsAnother)
{
    Chain chain{q_, {}};
    ASSERT_EQ(OPRT_OK, AddTimerToQueue(q_, 0, delete_self_add_next, 7, &chain));
    ASSERT_EQ(OPRT_OK, StartTimerFromQueue(q_, 7, 0, TIMER_ONCE));
    // The new timer is due from the moment it was started; a pass that began a
    // millisecond earlier leaves it to the next pass.
    ASSERT_TRUE(ravu_test::wait_until([&] {
        EXPECT_EQ(OPRT_OK, DispatchTimerFromQuene(q_));
        return chain.runs.size() >= 2;
    }));
    EXPECT_EQ((std::vector<TIMER_ID>{7, 8}), chain.runs.snapshot());
    INT_T num = 0;
    ASSERT_EQ(OPRT_OK, GetTimerNodeNum(q_, &num));
    EXPECT_EQ(1, num);
}

TEST_F(TimerQueue, CyclicTimerKeepsRunningAcrossTickWrap)
{
    if (!park_tick_before_wrap(250)) {
        GTEST_SKIP() << "the time service's clock runs backwards across the tick wrap";
    }
    add_and_start(1, 100, TIMER_CYCLE);
    for (size_t step = 1; step <= 6; ++step) {
        advance_clock(100);
        EXPECT_EQ(step, dispatch()) << "tick " << plat_tick_ms();
    }
}

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

TEST_F(TimerQueue, WaitSleepsUntilEarliestDueTimer)
{
    add_and_start(1, 5000, TIMER_ONCE);
    add_and_start(2, 100, TIMER_ONCE);
    const auto t0 = Clock::now();
    ASSERT_EQ(OPRT_OK, WaitTimerQueueDue(q_, 60000));
    const double waited = ms_since(t0);
    EXPECT_GE(waited, 98.0); // not a tick loop: it slept until timer 2 was due
    EXPECT_LT(waited, 1000.0);
    EXPECT_EQ(1u, dispatch());
}

TEST_F(TimerQueue, IdleWaitEndsAtItsBoundOrWhenWoken)
{
    auto t0 = Clock::now();
    ASSERT_EQ(OPRT_OK, WaitTimerQueueDue(q_, 150));
    EXPECT_GE(ms_since(t0), 148.0); // nothing to run: a real sleep, not a spin
    ASSERT_EQ(OPRT_OK, WakeTimerQueue(q_));
    t0 = Clock::now();
    ASSERT_EQ(OPRT_OK, WaitTimerQueueDue(q_, 60000));
    ASSERT_EQ(OPRT_OK, WaitTimerQueueDue(q_, 60000)); // stays woken
    EXPECT_LT(ms_since(t0), 1000.0);
}

// A dispatcher asleep with nothing due must see a timer started, triggered or
// added by another thread at once, not at the end of its sleep.
TEST_F(TimerQueue, WaitEndsWhenAnotherThreadArmsATimer)
{
    ASSERT_EQ(OPRT_OK, AddTimerToQueue(q_, 0, log_id, 1, &runs_));
    ASSERT_EQ(OPRT_OK, StartTimerFromQueue(q_, 1, 60000, TIMER_CYCLE));
    const std::vector<std::function<void()>> arm = {
        [&] { EXPECT_EQ(OPRT_OK, TriggerTimerFromQueue(q_, 1)); },
        [&] { EXPECT_EQ(OPRT_OK, StartTimerFromQueue(q_, 1, 10, TIMER_ONCE)); },
        [&] { EXPECT_EQ(OPRT_OK, AddTimerToQueue(q_, 0, log_id, 2, &runs_)); },
    };
    for (size_t i = 0; i < arm.size(); ++i) {
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            EXPECT_EQ(OPRT_OK, WaitTimerQueueDue(q_, 60000));
            done = true;
        });
        // Armed only once the waiter sleeps: an arm before its wait starts would
        // end it without a wake-up (nothing to prove).
        EXPECT_TRUE(
            ravu_test::wait_until([&] { return TimerQueueSleepers(q_) == 1; }, std::chrono::seconds(60)))
            << "case " << i;
        const auto t0 = Clock::now();
        arm[i]();
        EXPECT_TRUE(ravu_test::wait_until([&] { return done.load(); }, std::chrono::seconds(60))) << i;
        // Half the waiter's 60 s bound: a missed wake-up shows, a loaded host does not.
        EXPECT_LT(ms_since(t0), 30000.0) << "case " << i;
        waiter.join();
        ASSERT_EQ(OPRT_OK, StartTimerFromQueue(q_, 1, 60000, TIMER_CYCLE));
    }
}

class SysTimer : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OPRT_OK, system_timer_init()); }
};

struct Stamps {
    Clock::time_point start = Clock::now();
    EventLog<double> ms;
};

void stamp(TIMER_ID, void* arg)
{
    auto* s = static_cast<Stamps*>(arg);
    s->ms.push(std::chrono::duration<double, std::milli>(Clock::now() - s->start).count());
}

TEST_F(SysTimer, OneShotFiresOnceAndNotEarly)
{
    Stamps s;
    TIMER_ID id = 0;
    ASSERT_EQ(OPRT_OK, sys_add_timer(stamp, &s, &id));
    s.start = Clock::now();
    ASSERT_EQ(OPRT_OK, sys_start_timer(id, 100, TIMER_ONCE));
    ASSERT_TRUE(s.ms.wait_count(1));
    EXPECT_FALSE(IsThisSysTimerRun(id));
    ASSERT_EQ(OPRT_OK, sys_delete_timer(id));
    const double at = s.ms.snapshot().at(0);
    EXPECT_GE(at, 99.0); // the clock has 1 ms steps
    EXPECT_LT(at, 1000.0);
    EXPECT_EQ(1u, s.ms.size());
}

TEST_F(SysTimer, CyclicTimerKeepsItsPeriod)
{
    Stamps s;
    TIMER_ID id = 0;
    ASSERT_EQ(OPRT_OK, sys_add_timer(stamp, &s, &id));
    ASSERT_EQ(OPRT_OK, sys_start_timer(id, 50, TIMER_CYCLE));
    ASSERT_TRUE(s.ms.wait_count(11));
    ASSERT_EQ(OPRT_OK, sys_delete_timer(id));
    const std::vector<double> at = s.ms.snapshot();
    const double mean = (at[10] - at[0]) / 10.0;
    EXPECT_GE(mean, 49.0);
    EXPECT_LT(mean, 100.0);
}

struct SysChain {
    EventLog<TIMER_ID> runs;
    TIMER_ID next = 0;
};

void sys_delete_self_start_next(TIMER_ID id, void* arg)
{
    auto* c = static_cast<SysChain*>(arg);
    c->runs.push(id);
    EXPECT_EQ(OPRT_OK, sys_delete_timer(id));
    EXPECT_EQ(OPRT_OK, sys_add_timer(log_id, &c->runs, &c->next));
    EXPECT_EQ(OPRT_OK, sys_start_timer(c->next, 20, TIMER_ONCE));
}

TEST_F(SysTimer, CallbackDeletesItselfAndStartsAnother)
{
    SysChain c;
    TIMER_ID id = 0;
    ASSERT_EQ(OPRT_OK, sys_add_timer(sys_delete_self_start_next, &c, &id));
    ASSERT_EQ(OPRT_OK, sys_start_timer(id, 20, TIMER_CYCLE));
    ASSERT_TRUE(c.runs.wait_count(2));
    const std::vector<TIMER_ID> runs = c.runs.snapshot();
    EXPECT_EQ(id, runs[0]);
    EXPECT_EQ(c.next, runs[1]);
    EXPECT_EQ(OPRT_OK, sys_delete_timer(c.next));
}

TEST_F(SysTimer, TriggerRunsArmedTimerAtNextTick)
{
    EventLog<TIMER_ID> runs;
    TIMER_ID id = 0;
    ASSERT_EQ(OPRT_OK, sys_add_timer(log_id, &runs, &id));
    ASSERT_EQ(OPRT_OK, sys_start_timer(id, 60000, TIMER_CYCLE));
    ASSERT_EQ(OPRT_OK, sys_trigger_timer(id));
    EXPECT_TRUE(runs.wait_count(1, std::chrono::seconds(2)));
    EXPECT_TRUE(IsThisSysTimerRun(id));
    EXPECT_EQ(OPRT_OK, sys_delete_timer(id));
}

TEST_F(SysTimer, TimerStartedWhileThreadIdlesRunsWithinATick)
{
    Stamps s;
    TIMER_ID id = 0;
    ASSERT_EQ(OPRT_OK, sys_add_timer(stamp, &s, &id));
    // Nothing is due (the timer is not started yet): the thread has just
    // begun its idle wait, up to a second long.
    const pid_t thread = ravu_test::wait_thread_named("sys_timer");
    ASSERT_NE(thread, 0);
    ASSERT_TRUE(ravu_test::wait_new_sleep(thread));
    s.start = Clock::now();
    ASSERT_EQ(OPRT_OK, sys_start_timer(id, 20, TIMER_ONCE));
    ASSERT_TRUE(s.ms.wait_count(1));
    ASSERT_EQ(OPRT_OK, sys_delete_timer(id));
    const double at = s.ms.snapshot().at(0);
    EXPECT_GE(at, 19.0);
    EXPECT_LT(at, 500.0); // well before the idle sleep's one-second bound
}

TEST_F(SysTimer, CyclicTimerKeepsFiringAcrossTickWrap)
{
    if (!park_tick_before_wrap(150)) {
        GTEST_SKIP() << "the time service's clock runs backwards across the tick wrap";
    }
    EventLog<TIMER_ID> runs;
    TIMER_ID id = 0;
    ASSERT_EQ(OPRT_OK, sys_add_timer(log_id, &runs, &id));
    ASSERT_EQ(OPRT_OK, sys_start_timer(id, 50, TIMER_CYCLE));
    EXPECT_TRUE(runs.wait_count(8)) << "tick " << plat_tick_ms();
    EXPECT_LT(plat_tick_ms(), 0x80000000u); // the wrap was crossed
    EXPECT_EQ(OPRT_OK, sys_delete_timer(id));
}

TEST_F(SysTimer, ReleasedTimerRefusesUntilInitedAgain)
{
    ASSERT_EQ(OPRT_OK, system_timer_release());
    TIMER_ID id = 0;
    EXPECT_EQ(OPRT_COM_ERROR, sys_add_timer(log_id, nullptr, &id));
    EXPECT_EQ(OPRT_COM_ERROR, sys_start_timer(1, 10, TIMER_ONCE));
    EXPECT_EQ(OPRT_COM_ERROR, sys_delete_timer(1));
    EXPECT_FALSE(IsThisSysTimerRun(1));
    ASSERT_EQ(OPRT_OK, system_timer_init());
    EventLog<TIMER_ID> runs;
    ASSERT_EQ(OPRT_OK, sys_add_timer(log_id, &runs, &id));
    ASSERT_EQ(OPRT_OK, sys_start_timer(id, 0, TIMER_ONCE));
    EXPECT_TRUE(runs.wait_count(1));
    EXPECT_EQ(OPRT_OK, sys_delete_timer(id));
    EXPECT_EQ(OPRT_INVALID_PARM, sys_add_timer(nullptr, nullptr, &id));
}

// A callback that is slow enough for deletes to land inside it, and that notes
// whether it ever starts after its delete returned.
struct Victim {
    std::atomic<bool> deleted{false};
    std::atomic<bool> inside{false};
    std::atomic<int> late{0};
    EventLog<int> started;
};

void victim_cb(TIMER_ID, void* arg)
{
    auto* v = static_cast<Victim*>(arg);
    v->inside = true;
    if (v->deleted) {
        ++v->late;
    }
    v->started.push(1);
    const auto until = Clock::now() + std::chrono::milliseconds(2);
    while (Clock::now() < until) {
    }
    v->inside = false;
}

class SysTimerConcurrency : public SysTimer
{
};

TEST_F(SysTimerConcurrency, NoCallbackRunsAfterDeleteReturned)
{
    std::vector<std::unique_ptr<Victim>> victims;
    for (int round = 0; round < 50; ++round) {
        victims.push_back(std::make_unique<Victim>());
        Victim& v = *victims.back();
        TIMER_ID id = 0;
        ASSERT_EQ(OPRT_OK, sys_add_timer(victim_cb, &v, &id));
        ASSERT_EQ(OPRT_OK, sys_start_timer(id, 10, TIMER_CYCLE));
        ASSERT_TRUE(v.started.wait_count(1 + round % 3));
        ASSERT_EQ(OPRT_OK, sys_delete_timer(id));
        EXPECT_FALSE(v.inside) << "round " << round;
        v.deleted = true;
    }
    // One more timer run proves the dispatcher has passed every deleted timer.
    EventLog<TIMER_ID> marker;
    TIMER_ID id = 0;
    ASSERT_EQ(OPRT_OK, sys_add_timer(log_id, &marker, &id));
    ASSERT_EQ(OPRT_OK, sys_start_timer(id, 20, TIMER_ONCE));
    ASSERT_TRUE(marker.wait_count(1));
    EXPECT_EQ(OPRT_OK, sys_delete_timer(id));
    for (const auto& v : victims) {
        EXPECT_EQ(0, v->late);
    }
}

TEST_F(SysTimerConcurrency, ConcurrentAddsNeverCollideOnAnId)
{
    constexpr int kThreads = 4;
    constexpr int kAdds = 100;
    std::vector<std::vector<TIMER_ID>> ids(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAdds; ++i) {
                TIMER_ID id = 0;
                if (sys_add_timer(log_id, nullptr, &id) != OPRT_OK) {
                    ++failures;
                } else {
                    ids[t].push_back(id);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(0, failures.load());
    std::set<TIMER_ID> unique;
    for (const auto& list : ids) {
        for (TIMER_ID id : list) {
            unique.insert(id);
            EXPECT_EQ(OPRT_OK, sys_delete_timer(id));
        }
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kAdds), unique.size());
}

} // namespace
