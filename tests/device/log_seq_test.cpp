// Log sequences: the ring, freezing, repeat counting and the upload text.
#include "base/mem/mem_pool.h"
#include "base/time/uni_time.h"
#include "device_core/log_seq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// What on_error saw: the repeat count of each call, and the upload text of the latest call.
struct CbLog {
    std::vector<int> repeats;
    std::string text;
};
// on_error is a plain function, so it reaches the fixture's log through this pointer; while it is
// null, calls are ignored.
CbLog* g_cb = nullptr;

// Builds the upload text inside the callback, as an uploader would, and keeps only the latest
// text.
void on_error(LOG_SEQ_S* ls, TIME_T, BYTE_T repeat)
{
    if (g_cb == nullptr) {
        return;
    }
    g_cb->repeats.push_back(repeat);
    CHAR_T* text = nullptr;
    if (make_log_seq_string(ls, &text) == OPRT_OK) {
        g_cb->text = text;
        Free(text);
    }
}

LS_DATA_S dec(int step, int value)
{
    LS_DATA_S d{};
    // The step is cut to BYTE_T, so a step of 256 would become 0.
    d.seq_num = static_cast<BYTE_T>(step);
    d.ldt = LDT_DEC;
    d.data.dec_data = value;
    return d;
}

void force_clock(TIME_T t)
{
    // The clock passes through t + 100000 first and ends at t, the time shown in the golden text.
    uni_time_set_posix(t + 100000, 2);
    uni_time_set_posix(t, 2);
}

class LogSeq : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the ring is created, so every callback is recorded.
        g_cb = &cb;
        ASSERT_EQ(OPRT_OK, create_log_seq("def", on_error, &ls));
    }
    void TearDown() override
    {
        g_cb = nullptr;
        free_log_seq(ls);
    }
    // Gives the text, or on refusal the error code as digits, so a refusal can be compared as a
    // string.
    std::string text()
    {
        CHAR_T* out = nullptr;
        const OPERATE_RET rc = make_log_seq_string(ls, &out);
        if (rc != OPRT_OK) {
            return std::to_string(rc);
        }
        std::string s = out;
        Free(out);
        return s;
    }
    LOG_SEQ_S* ls = nullptr;
    CbLog cb;
};

TEST_F(LogSeq, RepeatCountsSurviveResets)
{
    const LS_DATA_S err = dec(9, -3);
    // The same error in three rounds, each ended by a reset, counts 0, 1, 2: the count survives
    // reset_log_seq, while a different value starts again at 0.
    for (int i = 0; i < 3; ++i) {
        const LS_DATA_S step = dec(1, i);
        ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &step));
        ASSERT_EQ(OPRT_OK, insert_error_log_seq(ls, &err));
        ASSERT_EQ(OPRT_OK, reset_log_seq(ls));
    }
    LS_DATA_S other = err;
    other.data.dec_data = -4; // another value is another error
    ASSERT_EQ(OPRT_OK, insert_error_log_seq(ls, &other));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 0}), cb.repeats);
}

TEST_F(LogSeq, FrozenRingRefusesNewStepsButTakesRepeatedOnes)
{
    LS_DATA_S a = dec(1, 10);
    ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &a));
    // Before any error the ring is not frozen, and no text is made.
    EXPECT_EQ(std::to_string(OPRT_LOG_SEQ_NOT_FROZEN), text());
    const LS_DATA_S err = dec(2, 0);
    ASSERT_EQ(OPRT_OK, insert_error_log_seq(ls, &err));
    const LS_DATA_S b = dec(3, 1);
    EXPECT_EQ(OPRT_LOG_SEQ_FROZEN, insert_log_seq(ls, &b));
    EXPECT_EQ(OPRT_LOG_SEQ_FROZEN, insert_error_log_seq(ls, &err));
    a.data.dec_data = 11; // same step and type as the newest ordinary entry
    // The newest ordinary entry is overwritten in place, so the text shows 1:11 where 1:10 was,
    // and the error stays last.
    EXPECT_EQ(OPRT_OK, insert_log_seq(ls, &a));
    EXPECT_NE(std::string::npos, text().find("[1:11 | 2:0]")) << text();
    ASSERT_EQ(OPRT_OK, reset_log_seq(ls));
    // A reset unfreezes the ring, so step 3 is taken now.
    EXPECT_EQ(OPRT_OK, insert_log_seq(ls, &b));
}

TEST_F(LogSeq, TwelveStepsAndAnErrorKeepTheLastNineOldestFirst)
{
    // With 12 steps and nine kept, steps 1 to 3 are dropped.
    for (int step = 1; step <= 12; ++step) {
        const LS_DATA_S d = dec(step, step * 10);
        ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &d));
    }
    const LS_DATA_S err = dec(99, -1);
    ASSERT_EQ(OPRT_OK, insert_error_log_seq(ls, &err));
    EXPECT_NE(std::string::npos,
              cb.text.find("[4:40 | 5:50 | 6:60 | 7:70 | 8:80 | 9:90 | 10:100 | 11:110 | 12:120 | 99:-1]"))
        << cb.text;
}

TEST_F(LogSeq, NamesUpToFifteenCharacters)
{
    LOG_SEQ_S* other = nullptr;
    // Sixteen characters are refused and fifteen accepted; a null callback is refused as well.
    EXPECT_EQ(OPRT_INVALID_PARM, create_log_seq("0123456789abcdef", on_error, &other));
    EXPECT_EQ(OPRT_INVALID_PARM, create_log_seq("x", nullptr, &other));
    EXPECT_EQ(OPRT_INVALID_PARM, change_log_seq_name(ls, "0123456789abcdef"));
    EXPECT_EQ(OPRT_OK, change_log_seq_name(ls, "0123456789abcde"));
}

// One golden text with every value type; "ap_cfg" has no time part.
TEST_F(LogSeq, UploadTextGolden)
{
    force_clock(1700000000); // 2023-11-14 22:13:20 UTC
    LS_DATA_S e{};
    e.seq_num = 1;
    e.ldt = LDT_NULL;
    ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &e));
    e = dec(2, -5);
    ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &e));
    e = LS_DATA_S{};
    e.seq_num = 3;
    e.ldt = LDT_HEX;
    e.data.hex_data = 0x1f;
    ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &e));
    e = LS_DATA_S{};
    e.seq_num = 4;
    e.ldt = LDT_TIMESTAMP;
    e.data.tm_data = 1704164645; // 2024-01-02 03:04:05 UTC
    ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &e));
    e = LS_DATA_S{};
    e.seq_num = 5;
    e.ldt = LDT_STRING;
    strcpy(e.data.str_data, "0123456789abcdef"); // 16 characters
    ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &e));
    e = dec(6, 7);
    ASSERT_EQ(OPRT_OK, insert_error_log_seq(ls, &e));
    // A null entry shows only its step, a hex entry is shown with 0x, and a timestamp as month-day
    // and time.
    EXPECT_EQ("def | 30.01 | 11-14 22:13:20 | erc:0 | [1 | 2:-5 | 3:0x1f | 4:01-02 03:04:05 | "
              "5:0123456789abcdef | 6:7]",
              cb.text);
    // Under this name the text carries no time or erc part.
    ASSERT_EQ(OPRT_OK, change_log_seq_name(ls, "ap_cfg"));
    EXPECT_EQ("ap_cfg | 30.01 | [1 | 2:-5 | 3:0x1f | 4:01-02 03:04:05 | 5:0123456789abcdef | 6:7]", text());
}

TEST_F(LogSeq, LongTextsAreCutToTheUploadSize)
{
    ASSERT_EQ(OPRT_OK, change_log_seq_name(ls, "0123456789abcde"));
    for (int step = 1; step <= 10; ++step) {
        LS_DATA_S e{};
        e.seq_num = static_cast<BYTE_T>(step);
        e.ldt = LDT_STRING;
        strcpy(e.data.str_data, "0123456789abcdef");
        ASSERT_EQ(OPRT_OK, insert_log_seq(ls, &e));
    }
    const LS_DATA_S err = dec(11, 1);
    ASSERT_EQ(OPRT_OK, insert_error_log_seq(ls, &err));
    // 247 characters in full: cut to the buffer, before the error entry.
    EXPECT_EQ(static_cast<size_t>(LOG_SEQ_UPLOAD_LEN - 1), cb.text.size());
    // The cut text ends after the last string entry and its separator.
    EXPECT_EQ("10:0123456789abcdef |", cb.text.substr(cb.text.size() - 21));
}

// Inserts from four threads while the error callback builds the upload text.
TEST(LogSeqConcurrency, InsertsFromFourThreads)
{
    LOG_SEQ_S* ls = nullptr;
    // Static so that the callback lambda, which cannot capture, can count into it.
    static std::atomic<int> texts{0};
    texts = 0;
    // The callback resets the ring after building the text, so the other threads' inserts are not
    // left facing a frozen ring.
    ASSERT_EQ(OPRT_OK, create_log_seq(
                           "conc",
                           [](LOG_SEQ_S* seq, TIME_T, BYTE_T) {
                               CHAR_T* t = nullptr;
                               if (make_log_seq_string(seq, &t) == OPRT_OK) {
                                   Free(t);
                                   ++texts;
                               }
                               reset_log_seq(seq);
                           },
                           &ls));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([ls, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread uses five steps of its own (thread 1: 10 to 14) and, every 50
                // inserts, an error id of its own; results are not checked, because between an
                // error and the callback's reset other threads can meet a frozen ring.
                const LS_DATA_S d = dec(t * 10 + i % 5, i);
                insert_log_seq(ls, &d);
                if (i % 50 == 0) {
                    const LS_DATA_S err = dec(200 + t, i);
                    insert_error_log_seq(ls, &err);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_GT(texts.load(), 0);
    // However the threads interleave, the ring never holds more than LOG_SEQ_DATA_NUM entries.
    EXPECT_LE(ls->db_count, LOG_SEQ_DATA_NUM);
    free_log_seq(ls);
}

} // namespace
