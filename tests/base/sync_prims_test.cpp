/*
 * Tests the mutex and semaphore wrappers. It covers null handles, releasing a held mutex, a failed
 * semaphore set-up, a wait cut short by a signal, and eight threads sharing one mutex and one
 * semaphore.
 */
#include "base/sys/sync_prims.h"
#include "common/wait_until.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <vector>

TEST(SyncPrims, ZeroHandlesAndNullOutputsAreRefused)
{
    EXPECT_EQ(CreateMutexAndInit(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(MutexLock(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(MutexUnLock(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(ReleaseMutex(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(CreateAndInitSemaphore(nullptr, 0, 1), OPRT_INVALID_PARM);
    EXPECT_EQ(WaitSemaphore(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(PostSemaphore(nullptr), OPRT_INVALID_PARM);
    EXPECT_EQ(ReleaseSemaphore(nullptr), OPRT_INVALID_PARM);
}

TEST(SyncPrims, ReleasingALockedMutexFailsAndKeepsIt)
{
    MUTEX_HANDLE m = nullptr;
    ASSERT_EQ(CreateMutexAndInit(&m), OPRT_OK);
    ASSERT_EQ(MutexLock(m), OPRT_OK);
    EXPECT_EQ(ReleaseMutex(m), OPRT_MUTEX_RELEASE_ERR);
    EXPECT_EQ(MutexUnLock(m), OPRT_OK); // the block is still there
    EXPECT_EQ(ReleaseMutex(m), OPRT_OK);
}

TEST(SyncPrims, SemaphoreInitFailureClearsTheHandle)
{
    // The handle starts non-null so that the test proves the failed create clears it rather than
    // leaving it untouched.
    SEM_HANDLE s = reinterpret_cast<SEM_HANDLE>(0x1);
    EXPECT_EQ(CreateAndInitSemaphore(&s, 0xFFFFFFFFu, 1), OPRT_INIT_SEM_FAILED);
    EXPECT_EQ(s, nullptr);
}

namespace
{
void on_sigusr1(int) {}
} // namespace

// Timer and message threads tell an interrupted wait from a failure by errno.
TEST(SyncPrims, InterruptedWaitReturnsWaitErrorWithEintr)
{
    struct sigaction sa {
    };
    struct sigaction old {
    };
    sa.sa_handler = on_sigusr1; // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    SEM_HANDLE s = nullptr;
    ASSERT_EQ(CreateAndInitSemaphore(&s, 0, 1), OPRT_OK);
    // ret stays 1 until the waiter stores WaitSemaphore's result, so the loop below reads 1 as
    // still waiting.
    std::atomic<int> ret{1};
    std::atomic<int> err{0};
    std::thread waiter([&] {
        const int r = WaitSemaphore(s);
        // errno is read straight after the wait, before anything else in the thread can change it.
        err = errno;
        ret = r;
    });
    // The signal may land before the wait starts; repeat until the wait returns.
    EXPECT_TRUE(ravu_test::wait_until([&] {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        return ret.load() != 1;
    }));
    waiter.join();
    EXPECT_EQ(ret.load(), OPRT_WAIT_SEM_FAILED);
    EXPECT_EQ(err.load(), EINTR);
    EXPECT_EQ(ReleaseSemaphore(s), OPRT_OK);
    // The old SIGUSR1 handler goes back so that later cases in the process see it unchanged.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(SyncPrimsConcurrency, MutexSerialisesAndSemaphoreCountsFromEightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    MUTEX_HANDLE m = nullptr;
    SEM_HANDLE items = nullptr;
    ASSERT_EQ(CreateMutexAndInit(&m), OPRT_OK);
    // The last argument covers every post the threads could make, 8 × 20000 = 160000, though only
    // the four even threads post, 80000 in all.
    ASSERT_EQ(CreateAndInitSemaphore(&items, 0, kThreads * kRounds), OPRT_OK);
    long counter = 0; // guarded by m only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // MutexGuard holds m for one increment. counter is a plain long, so a missed lock
                // would show up as a total below 160000.
                MutexGuard lock(m);
                ++counter;
            }
            // Half the threads produce, half consume the same number of posts.
            for (int i = 0; i < kRounds; ++i) {
                // Four even threads post 20000 times each and four odd threads wait as often, so
                // every wait has a post to take.
                EXPECT_EQ(t % 2 == 0 ? PostSemaphore(items) : WaitSemaphore(items), OPRT_OK);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(ReleaseSemaphore(items), OPRT_OK);
    EXPECT_EQ(ReleaseMutex(m), OPRT_OK);
}
