#include "base/mem/mem_pool.h"
#include "base/queue/cmmod.h"
#include "base/queue/module.h"
#include "base/queue/msg_queue.h"
#include "base/timer/sys_timer.h"
#include "common/thread_state.h"
#include "common/wait_until.h"
#include "wait_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <thread>

namespace
{

// Handlers are plain function pointers: they reach the running test through this probe.
struct Probe {
    EventLog<std::string> log;
    Gate gate;
    std::atomic<bool> handler_done{false};
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> stale{0};
};
Probe* g_probe = nullptr;

std::string thread_name()
{
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    return name;
}

const char* text_of(const MESSAGE* msg)
{
    return static_cast<const char*>(msg->pMsgData);
}

// Records the message text; the text "block" holds the loop at the gate.
void record(MESSAGE* msg)
{
    const std::string text = text_of(msg);
    g_probe->log.push(text);
    if (text == "block") {
        g_probe->gate.pass();
        g_probe->handler_done = true;
    }
}

void record_and_free(MESSAGE* msg)
{
    g_probe->log.push(std::string(text_of(msg), msg->msgDataLen));
    Free(msg->pMsgData);
}

void count_stale(MESSAGE*)
{
    ++g_probe->stale;
}

bool wait_node_count(MSG_QUE_HANDLE q, INT_T want)
{
    INT_T num = -1;
    ravu_test::wait_until([&] { return GetMsgNodeNum(q, &num) != OPRT_OK || num == want; },
                          std::chrono::seconds(5));
    return num == want;
}

// A queue whose loop runs on a thread of the test.
class MsgQueue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_probe = &probe_;
        ASSERT_EQ(OPRT_OK, system_timer_init());
        ASSERT_EQ(OPRT_OK, CreateMsgQueAndInit(&q_));
    }
    void TearDown() override
    {
        probe_.gate.open();
        if (q_ != nullptr) {
            EXPECT_EQ(OPRT_OK, ReleaseMsgQue(q_));
        }
        if (loop_.joinable()) {
            loop_.join();
        }
    }
    void start_loop()
    {
        MsgQueAttachLoop(q_);
        loop_ = std::thread([this] { MessageLoop(q_); });
    }
    MSG_ID take_id(MSG_CALLBACK cb)
    {
        MSG_ID id = 0;
        EXPECT_EQ(OPRT_OK, GetFreeMsgId(q_, &id));
        EXPECT_EQ(OPRT_OK, RegisterMsgCb(q_, id, cb));
        return id;
    }
    // Holds the loop inside a handler until the gate opens.
    void block_loop(MSG_ID id)
    {
        ASSERT_EQ(OPRT_OK, PostMessage(q_, id, const_cast<char*>("block"), 6));
        ASSERT_TRUE(probe_.log.wait_count(1));
    }

    Probe probe_;
    MSG_QUE_HANDLE q_ = nullptr;
    std::thread loop_;
};

TEST_F(MsgQueue, FreeIdIsLowestFreeSlotAndTableGrowsByFour)
{
    MSG_ID id = 99;
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(q_, &id));
    EXPECT_EQ(0, id);
    for (MSG_ID i = 0; i < 4; ++i) {
        ASSERT_EQ(OPRT_OK, RegisterMsgCb(q_, i, record));
    }
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(q_, &id));
    EXPECT_EQ(4, id);
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(q_, &id)); // not reserved: same answer
    EXPECT_EQ(4, id);
    EXPECT_EQ(OPRT_OK, RegisterMsgCb(q_, 7, record)); // table is 8 long now
    EXPECT_EQ(OPRT_INVALID_PARM, RegisterMsgCb(q_, 8, record));
    EXPECT_EQ(OPRT_INVALID_PARM, UnregisterMsgCb(q_, 8));
    EXPECT_EQ(OPRT_INVALID_PARM, RegisterMsgCb(q_, 5, nullptr));
    EXPECT_EQ(OPRT_OK, UnregisterMsgCb(q_, 5)); // free slot: nothing changes
    EXPECT_EQ(OPRT_OK, UnregisterMsgCb(q_, 1));
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(q_, &id));
    EXPECT_EQ(1, id);
}

TEST_F(MsgQueue, WaitReturnsHeadAndEmptyListIsReported)
{
    ASSERT_EQ(OPRT_OK, PostMessage(q_, 2, nullptr, 0));
    ASSERT_EQ(OPRT_OK, PostInstancyMsg(q_, 3, nullptr, 0));
    P_MSG_LIST node = nullptr;
    ASSERT_EQ(OPRT_OK, WaitMessage(q_, &node));
    EXPECT_EQ(3, node->msg.msgID);
    ASSERT_EQ(OPRT_OK, DelAndFreeMsgNodeFromQueue(q_, node));
    ASSERT_EQ(OPRT_OK, GetMsgNodeFromQueue(q_, 2, &node));
    EXPECT_EQ(OPRT_MSG_NOT_FOUND, GetMsgNodeFromQueue(q_, 3, &node));
    ASSERT_EQ(OPRT_OK,
              UnregisterMsgCb(q_, 0) == OPRT_INVALID_PARM ? OPRT_OK : OPRT_COM_ERROR); // no table yet
    // Unregistering drops queued messages of the id even without a table slot to clear.
    ASSERT_EQ(OPRT_OK, WaitMessage(q_, &node));
    ASSERT_EQ(OPRT_OK, DelAndFreeMsgNodeFromQueue(q_, node));
    // A semaphore count whose message is gone reads as an empty list.
    ASSERT_EQ(OPRT_OK, PostMessage(q_, 2, nullptr, 0));
    ASSERT_EQ(OPRT_OK, GetMsgNodeFromQueue(q_, 2, &node));
    ASSERT_EQ(OPRT_OK, DelAndFreeMsgNodeFromQueue(q_, node));
    EXPECT_EQ(OPRT_MSG_LIST_EMPTY, WaitMessage(q_, &node));
}

TEST_F(MsgQueue, MessagesWithoutHandlerAreDroppedAndCopiesFreed)
{
    const MSG_ID handled = take_id(record);
    start_loop();
    const char text[] = "lost";
    EXPECT_EQ(OPRT_OK, PostMessageCopy(q_, 4, text, sizeof(text))); // id == table length
    EXPECT_EQ(OPRT_OK, PostMessageCopy(q_, 2, text, sizeof(text))); // no handler
    ASSERT_EQ(OPRT_OK, PostMessage(q_, handled, const_cast<char*>("marker"), 7));
    ASSERT_TRUE(probe_.log.wait_count(1));
    EXPECT_EQ((std::vector<std::string>{"marker"}), probe_.log.snapshot());
    // The leak checker fails this test if a dropped copy was not freed.
}

TEST_F(MsgQueue, ReleasedTimerMessageNeverReachesNextOwnerOfItsId)
{
    TM_MSG_S* tm = nullptr;
    ASSERT_EQ(OPRT_OK, create_tm_msg_hand(
                           q_, nullptr, [](TM_MSG_S*) { ++g_probe->stale; }, &tm));
    const MSG_ID tm_id = tm->msgID;
    const MSG_ID blocker = take_id(record);
    start_loop();
    block_loop(blocker);

    ASSERT_EQ(OPRT_OK, start_tm_msg(tm, 0, TIMER_ONCE)); // due at once: its message queues up
    ASSERT_TRUE(wait_node_count(q_, 1));
    ASSERT_EQ(OPRT_OK, release_tm_msg_hand(tm));
    EXPECT_TRUE(wait_node_count(q_, 0));

    MSG_ID reused = 0;
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(q_, &reused));
    ASSERT_EQ(tm_id, reused);
    ASSERT_EQ(OPRT_OK, RegisterMsgCb(q_, reused, count_stale));

    probe_.gate.open();
    ASSERT_EQ(OPRT_OK, PostMessage(q_, blocker, const_cast<char*>("marker"), 7));
    ASSERT_TRUE(probe_.log.wait_count(2));
    EXPECT_EQ(0, probe_.stale);
}

class Cmmod : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_probe = &probe_;
        ASSERT_EQ(OPRT_OK, cmmod_init());
        ASSERT_EQ(OPRT_OK, cmmod_init()); // one module, whatever the number of calls
    }
    void TearDown() override
    {
        probe_.gate.open();
        for (MSG_ID id : ids_) {
            EXPECT_EQ(OPRT_OK, cmmod_unreg_msgcb(id));
        }
    }
    MSG_ID take_id(MSG_CALLBACK cb)
    {
        MSG_ID id = 0;
        EXPECT_EQ(OPRT_OK, cmmod_get_free_msgid(&id));
        EXPECT_EQ(OPRT_OK, cmmod_reg_msgcb(id, cb));
        ids_.push_back(id);
        return id;
    }

    Probe probe_;
    std::vector<MSG_ID> ids_;
};

TEST_F(Cmmod, InstancyMessageOvertakesQueuedTailMessages)
{
    const MSG_ID id = take_id(record);
    ASSERT_EQ(OPRT_OK, cmmod_post_msg(id, const_cast<char*>("block"), 6));
    ASSERT_TRUE(probe_.log.wait_count(1));
    for (const char* text : {"t1", "t2", "t3"}) {
        ASSERT_EQ(OPRT_OK, cmmod_post_msg(id, const_cast<char*>(text), 3));
    }
    ASSERT_EQ(OPRT_OK, cmmod_post_instancy_msg(id, const_cast<char*>("i1"), 3));
    probe_.gate.open();
    ASSERT_TRUE(probe_.log.wait_count(5));
    EXPECT_EQ((std::vector<std::string>{"block", "i1", "t1", "t2", "t3"}), probe_.log.snapshot());
}

TEST_F(Cmmod, MallocPostHandsTheHandlerItsOwnCopy)
{
    const MSG_ID id = take_id(record_and_free);
    char text[] = "hello";
    ASSERT_EQ(OPRT_OK, cmmod_post_msg_malloc(id, text, 5));
    text[0] = 'j';
    ASSERT_TRUE(probe_.log.wait_count(1));
    EXPECT_EQ("hello", probe_.log.snapshot().at(0));
    EXPECT_EQ(OPRT_INVALID_PARM, ModPostMsgMalloc(nullptr, id, text, 5));
    EXPECT_EQ(OPRT_INVALID_PARM, cmmod_post_msg_malloc(id, nullptr, 5));
}

void slow_tm_cb(TM_MSG_S* tm)
{
    auto* p = static_cast<Probe*>(tm->data);
    if (++p->inside > 1) {
        ++p->overlap;
    }
    p->log.push(thread_name());
    std::this_thread::sleep_for(std::chrono::milliseconds(15)); // slower than its 10 ms interval
    --p->inside;
}

class CmmodConcurrency : public Cmmod
{
};

TEST_F(CmmodConcurrency, TimerMessageRunsOnCmmodThreadOneAtATimeAndStopsAtRelease)
{
    TM_MSG_S* tm = nullptr;
    ASSERT_EQ(OPRT_OK, cmmod_cr_tm_msg_hand(slow_tm_cb, &probe_, &tm));
    ASSERT_EQ(OPRT_OK, cmmod_start_tm_msg(tm, 10, TIMER_CYCLE));
    ASSERT_TRUE(probe_.log.wait_count(5));
    ASSERT_EQ(OPRT_OK, cmmod_release_tm_msg(tm));
    const size_t runs = probe_.log.size();
    EXPECT_EQ(0, probe_.inside); // release waited for a callback in progress

    // Everything queued before this marker has been handled once it arrives.
    const MSG_ID marker = take_id(record);
    ASSERT_EQ(OPRT_OK, cmmod_post_msg(marker, const_cast<char*>("marker"), 7));
    ASSERT_TRUE(probe_.log.wait_count(runs + 1));
    const std::vector<std::string> log = probe_.log.snapshot();
    ASSERT_EQ(runs + 1, log.size());
    for (size_t i = 0; i < runs; ++i) {
        EXPECT_EQ("cmmod", log[i]);
    }
    EXPECT_EQ(0, probe_.overlap);
}

class MsgQueueConcurrency : public MsgQueue
{
};

TEST_F(MsgQueueConcurrency, UnregisterReturnsOnlyAfterRunningHandler)
{
    const MSG_ID id = take_id(record);
    start_loop();
    block_loop(id);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> done_at_return{false};
    std::thread unregister([&] {
        tid = ravu_test::this_tid();
        EXPECT_EQ(OPRT_OK, UnregisterMsgCb(q_, id));
        done_at_return = probe_.handler_done.load();
        returned = true;
    });
    // The unregister asleep in its wait for the handler (or, wrongly, back).
    ASSERT_TRUE(
        ravu_test::wait_until([&] { return returned || (tid != 0 && ravu_test::thread_sleeping(tid)); }));
    EXPECT_FALSE(returned);
    probe_.gate.open();
    unregister.join();
    EXPECT_TRUE(done_at_return);
}

// A service's teardown silences its handlers together: the one running is
// waited for, the others' messages (queued, or posted on the way out) are
// dropped with their copies freed, and the ids stay taken until unregistered.
TEST_F(MsgQueueConcurrency, SilenceWaitsForRunningHandlerAndDropsTheRest)
{
    const MSG_ID running = take_id(record);
    const MSG_ID other = take_id(record_and_free);
    const MSG_ID marker = take_id(record);
    start_loop();
    block_loop(running);
    ASSERT_EQ(OPRT_OK, PostMessageCopy(q_, other, "queued", 6));

    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> done_at_return{false};
    std::thread silence([&] {
        tid = ravu_test::this_tid();
        const MSG_ID ids[] = {running, other};
        EXPECT_EQ(OPRT_OK, SilenceMsgCbs(q_, ids, 2));
        done_at_return = probe_.handler_done.load();
        returned = true;
    });
    ASSERT_TRUE(
        ravu_test::wait_until([&] { return returned || (tid != 0 && ravu_test::thread_sleeping(tid)); }));
    EXPECT_FALSE(returned);
    MSG_ID free_id = 0;
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(q_, &free_id));
    EXPECT_EQ(3, free_id);
    probe_.gate.open();
    silence.join();
    EXPECT_TRUE(done_at_return);

    ASSERT_EQ(OPRT_OK, PostMessage(q_, running, const_cast<char*>("after"), 6));
    ASSERT_EQ(OPRT_OK, PostMessageCopy(q_, other, "after", 5));
    ASSERT_EQ(OPRT_OK, PostMessage(q_, marker, const_cast<char*>("marker"), 7));
    ASSERT_TRUE(probe_.log.wait_count(2));
    EXPECT_EQ((std::vector<std::string>{"block", "marker"}), probe_.log.snapshot());
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(q_, &free_id));
    EXPECT_EQ(3, free_id);
    EXPECT_EQ(OPRT_OK, UnregisterMsgCb(q_, running));
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(q_, &free_id));
    EXPECT_EQ(running, free_id);
    EXPECT_EQ(OPRT_INVALID_PARM, SilenceMsgCbs(nullptr, &running, 1));
    EXPECT_EQ(OPRT_INVALID_PARM, SilenceMsgCbs(q_, nullptr, 1));
    // The leak checker fails this test if a dropped copy was not freed.
}

std::atomic<int> g_signals{0};

void count_signal(int)
{
    ++g_signals;
}

TEST_F(MsgQueueConcurrency, WaitMessageRidesOutSignals)
{
    struct sigaction sa {
    };
    struct sigaction old {
    };
    sa.sa_handler = count_signal; // no SA_RESTART: the semaphore wait returns on each signal
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    std::atomic<OPERATE_RET> ret{1};
    P_MSG_LIST node = nullptr;
    std::thread waiter([&] { ret = WaitMessage(q_, &node); });
    g_signals = 0;
    // Signals the waiter until five reached it (or it returned).
    ravu_test::wait_until(
        [&] {
            if (g_signals >= 5 || ret != 1) {
                return true;
            }
            pthread_kill(waiter.native_handle(), SIGUSR1);
            return false;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(1));
    ASSERT_EQ(OPRT_OK, PostMessage(q_, 2, nullptr, 0));
    waiter.join();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_EQ(OPRT_OK, ret.load());
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(2, node->msg.msgID);
    EXPECT_EQ(OPRT_OK, DelAndFreeMsgNodeFromQueue(q_, node));
}

void unregister_self(MESSAGE* msg)
{
    EXPECT_EQ(OPRT_OK, UnregisterMsgCb(static_cast<MSG_QUE_HANDLE>(msg->pMsgData), msg->msgID));
    g_probe->log.push("self");
}

TEST_F(MsgQueueConcurrency, HandlerMayUnregisterItself)
{
    const MSG_ID id = take_id(unregister_self);
    start_loop();
    ASSERT_EQ(OPRT_OK, PostMessage(q_, id, q_, sizeof(q_)));
    ASSERT_TRUE(probe_.log.wait_count(1));
}

void release_own_queue(MESSAGE* msg)
{
    EXPECT_EQ(OPRT_OK, ReleaseMsgQue(static_cast<MSG_QUE_HANDLE>(msg->pMsgData)));
    g_probe->log.push("released");
}

TEST_F(MsgQueueConcurrency, ReleaseNeverFreesQueueUnderRunningHandler)
{
    // Released from another thread while a handler outlasts the 100 ms wait: the
    // loop frees the queue when it ends.
    const MSG_ID id = take_id(record);
    start_loop();
    block_loop(id);
    EXPECT_EQ(OPRT_OK, ReleaseMsgQue(q_));
    q_ = nullptr;
    probe_.gate.open();
    loop_.join();

    // Released from its own handler.
    MSG_QUE_HANDLE own = nullptr;
    ASSERT_EQ(OPRT_OK, CreateMsgQueAndInit(&own));
    MSG_ID own_id = 0;
    ASSERT_EQ(OPRT_OK, GetFreeMsgId(own, &own_id));
    ASSERT_EQ(OPRT_OK, RegisterMsgCb(own, own_id, release_own_queue));
    MsgQueAttachLoop(own);
    std::thread own_loop([own] { MessageLoop(own); });
    ASSERT_EQ(OPRT_OK, PostMessage(own, own_id, own, sizeof(own)));
    own_loop.join();
    EXPECT_EQ((std::vector<std::string>{"block", "released"}), probe_.log.snapshot());
    // The address sanitizer reports any use of a freed queue, and any queue not freed.
}

} // namespace
