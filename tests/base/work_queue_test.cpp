#include "base/queue/work_queue.h"
#include "wait_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <sys/prctl.h>

namespace
{

struct Recorder {
    EventLog<int> runs;
};

struct Job {
    Recorder* rec;
    int index;
};

void record_job(void* arg)
{
    auto* job = static_cast<Job*>(arg);
    job->rec->runs.push(job->index);
}

TEST(WorkQueue, RefusesNullArguments)
{
    WORK_QUEUE_HANDLE q = nullptr;
    EXPECT_EQ(OPRT_INVALID_PARM, work_queue_create(nullptr, 2560, 3, 1));
    ASSERT_EQ(OPRT_OK, work_queue_create(&q, 2560, 3, 1));
    Recorder rec;
    Job job{&rec, 1};
    EXPECT_EQ(OPRT_INVALID_PARM, work_queue_add(q, nullptr, &job));
    EXPECT_EQ(OPRT_INVALID_PARM, work_queue_add(nullptr, record_job, &job));
    // Nothing was queued by the refused adds: the next job is the first to run.
    ASSERT_EQ(OPRT_OK, work_queue_add(q, record_job, &job));
    ASSERT_TRUE(rec.runs.wait_count(1));
    EXPECT_EQ((std::vector<int>{1}), rec.runs.snapshot());
    EXPECT_EQ(OPRT_OK, work_queue_release(q));
}

TEST(WorkQueue, OneWorkerRunsJobsFirstInFirstOut)
{
    WORK_QUEUE_HANDLE q = nullptr;
    ASSERT_EQ(OPRT_OK, work_queue_create(&q, 2560, 3, 1));
    Recorder rec;
    std::array<Job, 5> jobs{};
    for (int i = 0; i < 5; ++i) {
        jobs[i] = Job{&rec, i};
        ASSERT_EQ(OPRT_OK, work_queue_add(q, record_job, &jobs[i]));
    }
    ASSERT_TRUE(rec.runs.wait_count(5));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), rec.runs.snapshot());
}

EventLog<std::string>* g_names = nullptr;

void record_thread_name(void*)
{
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    g_names->push(name);
}

TEST(WorkQueue, DefaultQueueRunsJobsOnItsWorkers)
{
    EventLog<std::string> names;
    g_names = &names;
    ASSERT_EQ(OPRT_OK, qz_work_queue_init());
    ASSERT_EQ(OPRT_OK, qz_work_queue_init());
    ASSERT_EQ(OPRT_OK, qz_work_queue_add(record_thread_name, nullptr));
    EXPECT_EQ(OPRT_INVALID_PARM, qz_work_queue_add(nullptr, nullptr));
    ASSERT_TRUE(names.wait_count(1));
    const std::string name = names.snapshot().at(0);
    EXPECT_TRUE(name == "wk_th-0" || name == "wk_th-1") << name;
}

// A job that reports its start and then waits for the test to let it finish.
struct Round {
    EventLog<int> started;
    EventLog<int> ended;
    std::array<Gate, 3> gates;
};

struct BlockingJob {
    Round* round;
    int index;
};

void blocking_job(void* arg)
{
    auto* job = static_cast<BlockingJob*>(arg);
    job->round->started.push(job->index);
    job->round->gates[job->index].pass();
    job->round->ended.push(job->index);
}

TEST(WorkQueueConcurrency, TwoOfThreeBlockingJobsStartAtOnce)
{
    WORK_QUEUE_HANDLE q = nullptr;
    ASSERT_EQ(OPRT_OK, work_queue_create(&q, 2560, 3, 2));
    for (int r = 0; r < 200; ++r) {
        SCOPED_TRACE(testing::Message() << "round " << r);
        Round round;
        std::array<BlockingJob, 3> jobs{};
        for (int i = 0; i < 3; ++i) {
            jobs[i] = BlockingJob{&round, i};
            ASSERT_EQ(OPRT_OK, work_queue_add(q, blocking_job, &jobs[i]));
        }
        // Both workers take a job without waiting for either job to end.
        ASSERT_TRUE(round.started.wait_count(2));
        std::vector<int> first = round.started.snapshot();
        ASSERT_EQ(2u, first.size());
        std::sort(first.begin(), first.end());
        EXPECT_EQ((std::vector<int>{0, 1}), first);
        // The third job needs no further add: it starts when one of them ends.
        round.gates[static_cast<size_t>(r % 2)].open();
        ASSERT_TRUE(round.started.wait_count(3));
        EXPECT_EQ(2, round.started.snapshot().at(2));
        round.gates[static_cast<size_t>(1 - r % 2)].open();
        round.gates[2].open();
        ASSERT_TRUE(round.ended.wait_count(3));
    }
}

// Lets every job of a round end before the round goes, also when a check
// above stopped the test early.
struct EndRound {
    Round& round;
    size_t jobs;
    ~EndRound()
    {
        for (Gate& g : round.gates) {
            g.open();
        }
        round.ended.wait_count(jobs);
    }
};

// A job counts as unfinished from its add until its callback has returned:
// waiting, running, and gone once it ends.
TEST(WorkQueueConcurrency, UnfinishedCountsWaitingAndRunningJobs)
{
    WORK_QUEUE_HANDLE q = nullptr;
    ASSERT_EQ(OPRT_OK, work_queue_create(&q, 2560, 3, 1));
    UINT_T n = 99;
    EXPECT_EQ(OPRT_INVALID_PARM, work_queue_get_unfinished(nullptr, &n));
    EXPECT_EQ(OPRT_INVALID_PARM, work_queue_get_unfinished(q, nullptr));
    ASSERT_EQ(OPRT_OK, work_queue_get_unfinished(q, &n));
    EXPECT_EQ(0u, n);
    const auto unfinished = [q] {
        UINT_T v = 99;
        EXPECT_EQ(OPRT_OK, work_queue_get_unfinished(q, &v));
        return v;
    };
    Round round;
    std::array<BlockingJob, 3> jobs{};
    EndRound end{round, 0};
    for (int i = 0; i < 3; ++i) {
        jobs[i] = BlockingJob{&round, i};
        ASSERT_EQ(OPRT_OK, work_queue_add(q, blocking_job, &jobs[i]));
        end.jobs = static_cast<size_t>(i) + 1;
    }
    ASSERT_TRUE(round.started.wait_count(1));
    EXPECT_EQ(3u, unfinished()); // one running, two waiting
    round.gates[0].open();
    ASSERT_TRUE(round.started.wait_count(2));
    // The first ended; the second runs until its gate opens.
    ASSERT_TRUE(ravu_test::wait_until([&] { return unfinished() == 2; }));
    round.gates[1].open();
    round.gates[2].open();
    ASSERT_TRUE(round.ended.wait_count(3));
    ASSERT_TRUE(ravu_test::wait_until([&] { return unfinished() == 0; }));
}

TEST(WorkQueue, DefaultQueueCountsItsUnfinishedJobs)
{
    ASSERT_EQ(OPRT_OK, qz_work_queue_init());
    EXPECT_EQ(OPRT_INVALID_PARM, qz_work_queue_get_unfinished(nullptr));
    UINT_T n = 99;
    // Jobs of earlier tests in this process end first.
    ASSERT_TRUE(ravu_test::wait_until([&] { return qz_work_queue_get_unfinished(&n) == OPRT_OK && n == 0; }));
    Round round;
    BlockingJob job{&round, 0};
    EndRound end{round, 0};
    ASSERT_EQ(OPRT_OK, qz_work_queue_add(blocking_job, &job));
    end.jobs = 1;
    ASSERT_EQ(OPRT_OK, qz_work_queue_get_unfinished(&n));
    EXPECT_EQ(1u, n);
    round.gates[0].open();
    ASSERT_TRUE(ravu_test::wait_until([&] { return qz_work_queue_get_unfinished(&n) == OPRT_OK && n == 0; }));
}

} // namespace
