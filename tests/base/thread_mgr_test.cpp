/*
 * Tests the thread manager by stepping its threads through their states with semaphores and shared
 * argument blocks. Blocker threads hold still until a test posts their release gate. Looper
 * threads run until DeleteThrdHandle moves their state off STATE_RUNNING. Deleted threads stay on
 * the delete list until their records are freed, so each test waits for ThrdDelListCount to reach
 * zero before its argument blocks leave scope and the next test starts. Kernel thread names are
 * read from /proc/self/task.
 */
#include "base/sys/sync_prims.h"
#include "base/sys/sys_calls.h"
#include "base/sys/thread_mgr.h"
#include "common/wait_until.h"

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <vector>

namespace
{

// Semaphores that let a test step a thread through its life.
struct Gates {
    SEM_HANDLE running = nullptr; // posted by the thread function
    SEM_HANDLE release = nullptr; // the thread function waits on it
    Gates()
    {
        CreateAndInitSemaphore(&running, 0, 1);
        CreateAndInitSemaphore(&release, 0, 1);
    }
    ~Gates()
    {
        ReleaseSemaphore(running);
        ReleaseSemaphore(release);
    }
};

// Blocks until released; reports whether it saw itself as its own thread.
struct BlockerArg {
    Gates gates;
    THRD_HANDLE self = nullptr;
    // Holds -1 until the thread reports, then FALSE or TRUE.
    std::atomic<int> self_space{-1};
};
void blocker(void* p)
{
    auto* a = static_cast<BlockerArg*>(p);
    BOOL_T mine = FALSE;
    // The thread asks about its own handle from inside itself, so TRUE is expected.
    ThreadRunSelfSpace(a->self, &mine);
    a->self_space = mine;
    // Posted only after self_space is stored, so a test woken by it reads the result.
    PostSemaphore(a->gates.running);
    WaitSemaphore(a->gates.release);
}

// Loops while its state says running, as every service thread does.
struct LooperArg {
    THRD_HANDLE self = nullptr;
    std::atomic<bool> started{false};
};
void looper(void* p)
{
    auto* a = static_cast<LooperArg*>(p);
    a->started = true;
    // The state check is the only way out, so a delete request ends the loop on its next pass.
    while (GetThrdSta(a->self) == STATE_RUNNING) {
        SystemSleep(1);
    }
}

std::vector<std::string> kernel_thread_names()
{
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    // If opendir failed, the loop never runs and the list comes back empty; entries starting with
    // a dot are skipped.
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // The comm file holds one line with the kernel's name for the thread.
        std::getline(comm, name);
        names.push_back(name);
    }
    if (d != nullptr) {
        closedir(d);
    }
    return names;
}

bool has_name(const std::vector<std::string>& names, const std::string& n)
{
    for (const auto& x : names) {
        if (x == n) {
            return true;
        }
    }
    return false;
}

// Predicate for wait_until: true once every deleted thread's record is freed.
bool delete_list_empty()
{
    return ThrdDelListCount() == 0;
}

} // namespace

TEST(ThreadMgr, KernelNameIsFirstTenCharactersAndSelfSpaceKnowsItsThread)
{
    BlockerArg arg;
    const THRD_PARAM_S param{4096, 3, "abcdefghijkl"};
    ASSERT_EQ(CreateAndStart(&arg.self, nullptr, nullptr, blocker, &arg, &param), OPRT_OK);
    // Waiting here ensures the thread is alive and has stored self_space before the checks.
    ASSERT_EQ(WaitSemaphore(arg.gates.running), OPRT_OK);

    const auto names = kernel_thread_names();
    // The 12-character name appears cut to its first ten characters.
    EXPECT_TRUE(has_name(names, "abcdefghij"));
    EXPECT_FALSE(has_name(names, "abcdefghijk"));
    EXPECT_EQ(arg.self_space.load(), TRUE);
    BOOL_T mine = TRUE;
    // Asked from the test's own thread, the same handle is not self.
    EXPECT_EQ(ThreadRunSelfSpace(arg.self, &mine), OPRT_OK);
    EXPECT_EQ(mine, FALSE);

    // The release comes before the delete so the blocker can return; the wait keeps arg alive
    // until the thread is done.
    PostSemaphore(arg.gates.release);
    EXPECT_EQ(DeleteThrdHandle(arg.self), OPRT_OK);
    EXPECT_TRUE(ravu_test::wait_until(delete_list_empty));
}

namespace
{
// enter/exit take no argument, so the test that uses them shares this block.
struct EnterExitState {
    Gates gates;
    std::atomic<int> exits{0};
} * g_ee;
// Holds the new thread inside its enter function, before its state becomes running.
void blocking_enter()
{
    PostSemaphore(g_ee->gates.running);
    WaitSemaphore(g_ee->gates.release);
}
void counting_exit()
{
    ++g_ee->exits;
}
} // namespace

TEST(ThreadMgr, StopBeforeRunningIsRefusedAndThreadThenRunsNormally)
{
    EnterExitState state;
    g_ee = &state;
    LooperArg arg;
    const THRD_PARAM_S param{2560, 3, "enter_blk"};
    ASSERT_EQ(CreateAndStart(&arg.self, blocking_enter, counting_exit, looper, &arg, &param), OPRT_OK);
    ASSERT_EQ(WaitSemaphore(state.gates.running), OPRT_OK); // inside enter: state 0

    EXPECT_EQ(GetThrdSta(arg.self), STATE_EMPTY);
    // A thread still in its enter function (STATE_EMPTY) refuses deletion, and nothing is queued.
    EXPECT_EQ(DeleteThrdHandle(arg.self), OPRT_COM_ERROR);
    EXPECT_EQ(GetThrdSta(arg.self), STATE_EMPTY);
    EXPECT_EQ(ThrdDelListCount(), 0);

    PostSemaphore(state.gates.release);
    ASSERT_TRUE(ravu_test::wait_until([&] { return arg.started.load(); }));
    EXPECT_EQ(GetThrdSta(arg.self), STATE_RUNNING);
    // The exit function has not run while the loop is still going.
    EXPECT_EQ(state.exits.load(), 0);

    EXPECT_EQ(DeleteThrdHandle(arg.self), OPRT_OK);
    EXPECT_TRUE(ravu_test::wait_until(delete_list_empty));
    // Once the record is freed, the exit function has run exactly once.
    EXPECT_EQ(state.exits.load(), 1);
    g_ee = nullptr;
}

// Records are freed only from the head of the delete list: a finished thread
// queued behind one still running keeps its record until that one ends.
TEST(ThreadMgr, FinishedRecordWaitsBehindRunningHeadThenIsFreed)
{
    BlockerArg head;
    LooperArg behind;
    const THRD_PARAM_S p1{2560, 3, "head"};
    const THRD_PARAM_S p2{2560, 3, "behind"};
    ASSERT_EQ(CreateAndStart(&head.self, nullptr, nullptr, blocker, &head, &p1), OPRT_OK);
    ASSERT_EQ(CreateAndStart(&behind.self, nullptr, nullptr, looper, &behind, &p2), OPRT_OK);
    ASSERT_EQ(WaitSemaphore(head.gates.running), OPRT_OK);
    ASSERT_TRUE(ravu_test::wait_until([&] { return behind.started.load(); }));

    // head stays blocked at its gate, so its state stays STATE_STOP. behind, a looper, leaves its
    // loop and reaches STATE_DELETE, and both records sit on the delete list.
    ASSERT_EQ(DeleteThrdHandle(head.self), OPRT_OK);
    EXPECT_EQ(DeleteThrdHandle(head.self), OPRT_OK); // a repeated request queues nothing
    ASSERT_EQ(DeleteThrdHandle(behind.self), OPRT_OK);
    ASSERT_TRUE(ravu_test::wait_until([&] { return GetThrdSta(behind.self) == STATE_DELETE; }));
    EXPECT_EQ(GetThrdSta(head.self), STATE_STOP);
    EXPECT_EQ(ThrdDelListCount(), 2);

    // A new thread's start frees nothing while the head still runs.
    BlockerArg later;
    const THRD_PARAM_S p3{2560, 3, "later"};
    ASSERT_EQ(CreateAndStart(&later.self, nullptr, nullptr, blocker, &later, &p3), OPRT_OK);
    ASSERT_EQ(WaitSemaphore(later.gates.running), OPRT_OK);
    EXPECT_EQ(ThrdDelListCount(), 2);
    EXPECT_EQ(GetThrdSta(behind.self), STATE_DELETE);

    PostSemaphore(head.gates.release); // head ends and frees both records
    EXPECT_TRUE(ravu_test::wait_until(delete_list_empty));

    PostSemaphore(later.gates.release);
    EXPECT_EQ(DeleteThrdHandle(later.self), OPRT_OK);
    EXPECT_TRUE(ravu_test::wait_until(delete_list_empty));
}

// The stack a thread got, seen from inside it.
struct StackArg {
    THRD_HANDLE self = nullptr;
    std::atomic<size_t> stack{0};
};
void stack_probe(void* p)
{
    auto* a = static_cast<StackArg*>(p);
    pthread_attr_t attr;
    size_t size = 1;
    // size starts at 1 so a failed query still ends the wait, then fails the comparison instead of
    // timing out.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    a->stack = size;
}

TEST(ThreadMgr, StackSizesFromTheMinimumUpAreAppliedSmallerOnesKeepTheDefault)
{
    // The stack size of a fresh attribute set is the default that too-small requests fall back to.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t fallback = 0;
    pthread_attr_getstacksize(&attr, &fallback);
    pthread_attr_destroy(&attr);
    struct Case {
        UINT_T depth;
        size_t want;
    };
    const Case cases[] = {
        {1024 * 1024, 1024 * 1024}, {512 * 1024, 512 * 1024}, {3072, fallback}, {0, fallback}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        StackArg arg;
        const THRD_PARAM_S param{c.depth, 3, "stack"};
        ASSERT_EQ(CreateAndStart(&arg.self, nullptr, nullptr, stack_probe, &arg, &param), OPRT_OK);
        ASSERT_TRUE(ravu_test::wait_until([&] { return arg.stack.load() != 0; }));
        if (c.want == fallback) {
            EXPECT_EQ(arg.stack.load(), fallback);
        } else {
            // The C library may hand out a cached, somewhat larger stack.
            EXPECT_GE(arg.stack.load(), c.want);
            // Each size requested here is expected to be below the default.
            EXPECT_LT(arg.stack.load(), fallback);
        }
        EXPECT_EQ(DeleteThrdHandle(arg.self), OPRT_OK);
        EXPECT_TRUE(ravu_test::wait_until(delete_list_empty));
    }
}

TEST(ThreadMgr, InvalidArgumentsAreRefused)
{
    // A non-null handle, so that in the last call only the null out-pointer is at fault.
    THRD_HANDLE h = reinterpret_cast<THRD_HANDLE>(0x1);
    BOOL_T b = FALSE;
    EXPECT_EQ(CreateAndStart(nullptr, nullptr, nullptr, looper, nullptr, nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(CreateAndStart(&h, nullptr, nullptr, nullptr, nullptr, nullptr), OPRT_INVALID_PARM);
    // A null handle gives -1 instead of a state.
    EXPECT_EQ(GetThrdSta(nullptr), -1);
    EXPECT_EQ(DeleteThrdHandle(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(ThreadRunSelfSpace(nullptr, &b), OPRT_INVALID_PARM);
    EXPECT_EQ(ThreadRunSelfSpace(h, nullptr), OPRT_INVALID_PARM);
}

TEST(ThreadMgrConcurrency, ManyThreadsStartAndStopFromEightThreads)
{
    // 8 starters times 16 loopers gives 128 threads created and deleted in parallel.
    constexpr int kStarters = 8;
    constexpr int kEach = 16;
    std::vector<std::thread> starters;
    std::atomic<int> failures{0};
    for (int s = 0; s < kStarters; ++s) {
        starters.emplace_back([&] {
            std::vector<LooperArg> args(kEach);
            const THRD_PARAM_S param{2560, 3, "stress_worker"};
            for (auto& a : args) {
                if (CreateAndStart(&a.self, nullptr, nullptr, looper, &a, &param) != OPRT_OK) {
                    ++failures;
                }
            }
            for (auto& a : args) {
                if (!ravu_test::wait_until([&] { return a.started.load(); }) ||
                    DeleteThrdHandle(a.self) != OPRT_OK) {
                    ++failures;
                }
            }
            // args must outlive the loops that read them
            if (!ravu_test::wait_until(delete_list_empty)) {
                ++failures;
            }
        });
    }
    for (auto& t : starters) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Once every starter has joined, no record is left.
    EXPECT_EQ(ThrdDelListCount(), 0);
}
