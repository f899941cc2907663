#include "base/mem/mem_pool.h"
#include "base/util/rfc_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace
{

TEST(RfcData, CopyOrTakeOver)
{
    BYTE_T local[] = "payload";
    RFC_DATA_S* copy = cr_rfc_data(local, sizeof(local), TRUE, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->data, local);
    EXPECT_EQ(std::memcmp(copy->data, local, sizeof(local)), 0);
    EXPECT_EQ(copy->data_len, sizeof(local));
    get_rfc_data(copy);
    EXPECT_EQ(copy->rfc, 2);
    put_rfc_data(copy);
    put_rfc_data(copy); // frees the block, never the caller's buffer

    auto* owned = static_cast<BYTE_T*>(Malloc(32));
    RFC_DATA_S* taken = cr_rfc_data(owned, 32, FALSE, 5);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->data, owned);
    del_rfc_data(taken); // at once, whatever the count; frees the taken-over data (LSan)

    EXPECT_EQ(cr_rfc_data(nullptr, 4, TRUE, 1), nullptr);
    EXPECT_EQ(cr_rfc_data(local, 0, TRUE, 1), nullptr);
}

// The data-point report: one block with count 2, released by the LAN and the
// MQTT sender at about the same time. ASan reports a double or missed free.
TEST(RfcDataConcurrency, TwoPutsFromTwoThreadsFreeOnce)
{
    for (int round = 0; round < 500; ++round) {
        auto* payload = static_cast<BYTE_T*>(Malloc(64));
        std::memset(payload, round & 0xFF, 64);
        RFC_DATA_S* r = cr_rfc_data(payload, 64, FALSE, 2);
        ASSERT_NE(r, nullptr);
        std::atomic<int> ready{0};
        auto sender = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            EXPECT_EQ(r->data[0], static_cast<BYTE_T>(round & 0xFF)); // still alive before our put
            put_rfc_data(r);
        };
        std::thread lan(sender);
        std::thread mqtt(sender);
        lan.join();
        mqtt.join();
    }
}

} // namespace
