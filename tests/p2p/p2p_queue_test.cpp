/*
 * Exercises the byte-counted message queue and the fixed-size ring buffer through their C
 * interfaces. The queue tests check the 204800-byte message limit and that a message longer than
 * the caller's buffer keeps its remainder at the head for the next pop. They also cover the three
 * pop variants on empty and closed queues, moving every message to another queue, and the JSON log
 * record. The ring test drives a capacity-8 buffer across its end so one write lands in two
 * pieces, then fills it, drains it, and checks the byte counters and the closed state.
 */
#include "p2p/util/bc_msg_queue.h"
#include "p2p/util/circle_buffer.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace
{

TEST(P2pMsgQueue, SizeLimitAndPiecewisePop)
{
    bc_msg_queue* q = bc_msg_queue_create();
    ASSERT_NE(q, nullptr);
    // One byte over the limit makes push_back return 0 and queue nothing. 204800 bytes are taken
    // whole, and get_length counts queued bytes, not messages.
    std::vector<uint8_t> big(204801, 0x42);
    EXPECT_EQ(bc_msg_queue_push_back(q, 1, big.data(), 204801), 0);
    EXPECT_EQ(bc_msg_queue_get_length(q), 0);
    EXPECT_EQ(bc_msg_queue_push_back(q, 1, big.data(), 204800), 204800);
    EXPECT_EQ(bc_msg_queue_get_length(q), 204800);
    std::vector<uint8_t> out(204800);
    int32_t size = static_cast<int32_t>(out.size());
    uint32_t type = 0;
    // The pop returns the number of bytes copied; here the buffer is exactly the message size.
    EXPECT_EQ(bc_msg_queue_pop_front_nonblocking(q, &type, out.data(), &size), 204800);
    EXPECT_EQ(out, std::vector<uint8_t>(204800, 0x42));

    const std::string body = "0123456789abcdefghijKLMNO"; // 25 bytes
    ASSERT_EQ(bc_msg_queue_push_back(q, 7, body.data(), 25), 25);
    ASSERT_EQ(bc_msg_queue_push_back(q, 8, "next", 4), 4);
    // Each row is one pop into a 10-byte buffer. The 25-byte message comes out as 10, 10 and 5
    // bytes, each tagged type 7, and the queued length falls 29 -> 19 -> 9 -> 4. The last 4 bytes
    // are "next", which the final piece never spills into.
    const struct {
        int ret;
        const char* text;
        int32_t length_after;
    } steps[] = {{10, "0123456789", 19}, {10, "abcdefghij", 9}, {5, "KLMNO", 4}};
    for (const auto& s : steps) {
        char buf[10] = {};
        size = sizeof(buf);
        type = 0;
        EXPECT_EQ(bc_msg_queue_pop_front(q, &type, buf, &size), s.ret);
        EXPECT_EQ(size, s.ret);
        EXPECT_EQ(type, 7u);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(s.ret)), s.text);
        EXPECT_EQ(bc_msg_queue_get_length(q), s.length_after);
    }
    char buf[10] = {};
    size = sizeof(buf);
    // A null type pointer is accepted, and the 4-byte "next" empties the queue.
    EXPECT_EQ(bc_msg_queue_pop_front(q, nullptr, buf, &size), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
    EXPECT_EQ(bc_msg_queue_get_length(q), 0);
    bc_msg_queue_destroy(q);
}

TEST(P2pMsgQueue, EmptyTimedOutClosedAndMoveAll)
{
    bc_msg_queue* q = bc_msg_queue_create();
    bc_msg_queue* other = bc_msg_queue_create();
    char buf[16];
    int32_t size = sizeof(buf);
    // On an empty queue the non-blocking pop returns 0 at once and leaves size alone, while the
    // timed pop returns 0 after its 20 ms and sets size to 0.
    EXPECT_EQ(bc_msg_queue_pop_front_nonblocking(q, nullptr, buf, &size), 0);
    EXPECT_EQ(size, 16); // unchanged
    EXPECT_EQ(bc_msg_queue_pop_front_timeout(q, nullptr, buf, &size, 20), 0);
    EXPECT_EQ(size, 0);

    bc_msg_queue_push_back(q, 1, "aa", 2);
    bc_msg_queue_push_back(q, 2, "bbb", 3);
    bc_msg_queue_push_back(other, 9, "z", 1);
    // pop_all empties q into other, after what other already holds: 1 + 2 + 3 bytes give 6, read
    // back in the order z, aa, bbb.
    EXPECT_EQ(bc_msg_queue_pop_all(q, other), 0);
    EXPECT_EQ(bc_msg_queue_get_length(q), 0);
    EXPECT_EQ(bc_msg_queue_get_length(other), 6);
    const std::pair<uint32_t, std::string> want[] = {{9, "z"}, {1, "aa"}, {2, "bbb"}};
    for (const auto& [t, text] : want) {
        uint32_t type = 0;
        size = sizeof(buf);
        ASSERT_EQ(bc_msg_queue_pop_front_timeout(other, &type, buf, &size, 1000),
                  static_cast<int>(text.size()));
        EXPECT_EQ(type, t);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), text);
    }

    bc_msg_queue_push_back(q, 1, "left", 4);
    bc_msg_queue_close(q);
    // After close every call returns -1, pops included, although "left" is still queued.
    EXPECT_EQ(bc_msg_queue_push_back(q, 1, "x", 1), -1);
    size = sizeof(buf);
    EXPECT_EQ(bc_msg_queue_pop_front(q, nullptr, buf, &size), -1);
    EXPECT_EQ(bc_msg_queue_pop_front_timeout(q, nullptr, buf, &size, 10), -1);
    EXPECT_EQ(bc_msg_queue_pop_front_nonblocking(q, nullptr, buf, &size), -1);
    EXPECT_EQ(bc_msg_queue_pop_all(q, other), -1);
    bc_msg_queue_destroy(q); // frees the message still queued
    bc_msg_queue_destroy(other);
}

TEST(P2pMsgQueue, LogRecordIsJson)
{
    bc_msg_queue* q = bc_msg_queue_create();
    // The arguments are formatted printf-style into the context field, and n is the byte count
    // pushed.
    const int n = bc_msg_queue_push_back_log(q, 3, "conn", "peer %s rtt %d ms", "abc", 42);
    ASSERT_GT(n, 0);
    // One byte more than n, zeroed, so cJSON_Parse finds a terminator the queue never stores.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    int32_t size = n;
    uint32_t type = 0;
    ASSERT_EQ(bc_msg_queue_pop_front(q, &type, buf.data(), &size), n);
    EXPECT_EQ(type, 3u);
    EXPECT_NE(buf[static_cast<size_t>(n) - 1], '\0'); // pushed without its terminator
    cJSON* root = cJSON_Parse(buf.data());
    ASSERT_NE(root, nullptr) << buf.data();
    EXPECT_STREQ(cJSON_GetObjectItem(root, "type")->valuestring, "conn");
    EXPECT_STREQ(cJSON_GetObjectItem(root, "context")->valuestring, "peer abc rtt 42 ms");
    const std::string time_text = cJSON_GetObjectItem(root, "time")->valuestring;
    // time is HH:MM:SS with nine fractional digits and a trailing space.
    EXPECT_TRUE(std::regex_match(time_text, std::regex(R"(\d\d:\d\d:\d\d\.\d{9} )"))) << time_text;
    cJSON_Delete(root);
    bc_msg_queue_destroy(q);
}

TEST(P2pCircleBuffer, WrapsInTwoPieces)
{
    // Capacity 8: after 6 bytes in and 4 out, the data sits at offsets 4-5, so the next write
    // starts at offset 6.
    circle_buffer* ring = circle_buffer_create(8);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(circle_buffer_push_back(ring, "abcdef", 6, nullptr, nullptr, nullptr, nullptr), 6);
    char out[8] = {};
    EXPECT_EQ(circle_buffer_pop_front(ring, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "abcd");

    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    int32_t first_len = -1;
    int32_t second_len = -1;
    // Five bytes written from offset 6 wrap past the end, so both pointer/length pairs are filled.
    // Used becomes 2 + 5 = 7, leaving 1 free.
    EXPECT_EQ(circle_buffer_push_back(ring, "12345", 5, &first, &first_len, &second, &second_len), 5);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first_len, 2);
    EXPECT_EQ(second_len, 3);
    EXPECT_EQ(first - second, 6); // offsets 6-7, then 0-2
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 2), "12");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(second), 3), "345");
    EXPECT_EQ(circle_buffer_get_used_length(ring), 7);
    EXPECT_EQ(circle_buffer_get_free_size(ring), 1);

    // Only the free byte fits; the rest is dropped.
    EXPECT_EQ(circle_buffer_push_back(ring, "XYZ", 3, &first, &first_len, &second, &second_len), 1);
    EXPECT_EQ(first_len, 1);
    EXPECT_EQ(second_len, 0);
    // A write that does not wrap reports its second piece as null with length 0, and a full ring
    // then accepts nothing and returns 0.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(circle_buffer_push_back(ring, "Q", 1, nullptr, nullptr, nullptr, nullptr), 0);

    // get_used reports all 8 stored bytes, possibly in two pieces, without removing them.
    EXPECT_EQ(circle_buffer_get_used(ring, &first, &first_len, &second, &second_len), 8);
    EXPECT_EQ(first_len + second_len, 8);
    EXPECT_EQ(circle_buffer_pop_front(ring, nullptr, 2), 2); // discarded
    char rest[8] = {};
    // After "ef" is discarded, the six bytes left are returned although 8 were asked for; an empty
    // ring or a zero count gives 0.
    EXPECT_EQ(circle_buffer_pop_front(ring, rest, 8), 6);
    EXPECT_EQ(std::string(rest, 6), "12345X");
    EXPECT_EQ(circle_buffer_pop_front(ring, rest, 8), 0);
    EXPECT_EQ(circle_buffer_pop_front(ring, rest, 0), 0);
    // The counters are cumulative and include discarded bytes: in 6 + 5 + 1 = 12, out 4 + 2 + 6 =
    // 12.
    EXPECT_EQ(circle_buffer_get_total_bytes_in(ring), 12u);
    EXPECT_EQ(circle_buffer_get_total_bytes_out(ring), 12u);

    // A null source or a negative length writes nothing and returns 0, while -1 is returned only
    // once the ring is closed.
    EXPECT_EQ(circle_buffer_push_back(ring, nullptr, 3, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(circle_buffer_push_back(ring, "a", -1, nullptr, nullptr, nullptr, nullptr), 0);
    circle_buffer_close(ring);
    EXPECT_EQ(circle_buffer_get_status(ring), -1);
    EXPECT_EQ(circle_buffer_push_back(ring, "a", 1, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(circle_buffer_pop_front(ring, rest, 1), -1);
    circle_buffer_destroy(ring);
    // A null ring reads as empty.
    EXPECT_EQ(circle_buffer_get_used_length(nullptr), 0);
}

} // namespace
