/*
 * Tests a string-keyed map that keeps duplicate keys. hashmap_get returns the newest value for a
 * key, and hashmap_data_traversal walks every value for one key, newest first, through an iterator
 * cursor. hashmap_remove drops either the newest value or a given one. The fixture builds a
 * five-bucket map with the pool allocator. A separate test checks the bucket function against rows
 * generated by a Python peer.
 */
#include "base/mem/mem_pool.h"
#include "base/util/hashmap.h"
#include "common/hex.h"
#include "test_vectors.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

class HashMap : public testing::Test
{
protected:
    void SetUp() override
    {
        // hashmap_new takes a bucket count and an allocator pair. RefusesZeroBucketsAndHalfAPair
        // shows that both allocator functions or neither must be given.
        map_ = hashmap_new(5, Malloc, Free);
        ASSERT_NE(map_, nullptr);
    }
    void TearDown() override { hashmap_free(map_); }

    std::vector<int> all(const char* key)
    {
        std::vector<int> out;
        any_t_iter it = nullptr;
        // The loop ends once traversal stops returning MAP_OK, and the cursor is then expected to
        // have been reset to null.
        while (hashmap_data_traversal(map_, key, &it) == MAP_OK) {
            // The cursor points at the stored any_t, which the tests always set to an element of
            // v_.
            out.push_back(*static_cast<int*>(*it));
        }
        EXPECT_EQ(it, nullptr);
        return out;
    }

    map_t map_ = nullptr;
    // The map stores pointers into this array, so the values live only as long as the fixture.
    int v_[4] = {10, 20, 30, 40};
};

TEST_F(HashMap, SameKeyTwiceKeepsBothNewestFirst)
{
    ASSERT_EQ(hashmap_put(map_, "dev", &v_[0]), MAP_OK);
    ASSERT_EQ(hashmap_put(map_, "dev", &v_[1]), MAP_OK);
    ASSERT_EQ(hashmap_put(map_, "other", &v_[2]), MAP_OK);
    // The length counts entries, not distinct keys: two under "dev" plus one gives 3.
    EXPECT_EQ(hashmap_length(map_), 3);
    any_t got = nullptr;
    ASSERT_EQ(hashmap_get(map_, "dev", &got), MAP_OK);
    EXPECT_EQ(got, &v_[1]);
    EXPECT_EQ(all("dev"), (std::vector<int>{20, 10}));
    EXPECT_EQ(all("other"), (std::vector<int>{30}));
    EXPECT_EQ(all("de"), std::vector<int>{});

    // Keys compare by content, not by pointer, and exactly.
    const std::string copy = "dev";
    EXPECT_EQ(hashmap_get(map_, copy.c_str(), &got), MAP_OK);
    EXPECT_EQ(hashmap_get(map_, "DEV", &got), MAP_MISSING);
    // A miss also sets the output to null.
    EXPECT_EQ(got, nullptr);
}

TEST_F(HashMap, RemoveNewestByKeyOrAGivenValue)
{
    hashmap_put(map_, "k", &v_[0]);
    hashmap_put(map_, "k", &v_[1]);
    hashmap_put(map_, "k", &v_[2]);
    // Removing a middle value keeps the others in newest-first order.
    EXPECT_EQ(hashmap_remove(map_, "k", &v_[1]), MAP_OK); // that value
    EXPECT_EQ(all("k"), (std::vector<int>{30, 10}));
    EXPECT_EQ(hashmap_remove(map_, "k", nullptr), MAP_OK); // the newest
    EXPECT_EQ(all("k"), (std::vector<int>{10}));
    EXPECT_EQ(hashmap_remove(map_, "k", &v_[3]), MAP_MISSING); // no such value
    EXPECT_EQ(hashmap_length(map_), 1);
}

TEST_F(HashMap, RemovingAnAbsentKeyFromABusyBucketChangesNothing)
{
    std::vector<std::string> keys;
    // Without the reserve, push_back could reallocate and move these short strings, invalidating
    // the c_str pointers already handed to the map.
    keys.reserve(11); // the map keeps the key pointers
    for (int i = 0; i < 11; ++i) {
        keys.push_back("key" + std::to_string(i));
        hashmap_put(map_, keys.back().c_str(), &v_[i % 4]);
    }
    const std::string absent = "absent";
    bool shares_bucket = false;
    for (const auto& k : keys) {
        // The ASSERT below makes sure the miss walks a non-empty chain, not an empty bucket.
        shares_bucket |= hashmap_hash_int(map_, k.c_str()) == hashmap_hash_int(map_, absent.c_str());
    }
    ASSERT_TRUE(shares_bucket);
    EXPECT_EQ(hashmap_remove(map_, absent.c_str(), nullptr), MAP_MISSING);
    EXPECT_EQ(hashmap_length(map_), 11);
    for (int i = 0; i < 11; ++i) {
        any_t got = nullptr;
        EXPECT_EQ(hashmap_get(map_, keys[i].c_str(), &got), MAP_OK);
        EXPECT_EQ(got, &v_[i % 4]);
    }
    // Freeing a map that still holds elements releases them (LSan watches).
}

TEST(HashMapNew, RefusesZeroBucketsAndHalfAPair)
{
    EXPECT_EQ(hashmap_new(0, nullptr, nullptr), nullptr);
    EXPECT_EQ(hashmap_new(5, Malloc, nullptr), nullptr);
    EXPECT_EQ(hashmap_new(5, nullptr, Free), nullptr);
    // A null allocator pair is accepted, as is a single bucket.
    map_t m = hashmap_new(1, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(hashmap_length(m), 0);
    EXPECT_EQ(hashmap_length(nullptr), 0);
    EXPECT_EQ(hashmap_put(m, "", &m), MAP_OK); // an empty key is a key
    any_t got = nullptr;
    EXPECT_EQ(hashmap_get(m, "", &got), MAP_OK);
    // A null key is refused with MAP_MISSING.
    EXPECT_EQ(hashmap_put(m, nullptr, &m), MAP_MISSING);
    hashmap_free(m);
}

TEST(HashMapPeer, BucketIsRawCrc32ThenMixAsPythonComputesIt)
{
    // The seed chooses which 60 rows are generated and is traced so that a failure can be
    // reproduced.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto rows = testvec::python_vectors("digests", seed, 60);
    int seen = 0;
    for (const auto& r : rows) {
        // Columns: row kind, key in hex, bucket count, expected bucket.
        if (r.at(0) != "bucket") {
            continue;
        }
        ++seen;
        const auto raw = ravu_test::from_hex(r.at(1));
        const std::string key(raw.begin(), raw.end());
        map_t m = hashmap_new(static_cast<UINT_T>(std::stoul(r.at(2))), nullptr, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(hashmap_hash_int(m, key.c_str()), std::stoul(r.at(3))) << '"' << key << "\" " << r.at(2);
        hashmap_free(m);
    }
    // Exactly 60 bucket rows are required, so a short or mislabelled set fails instead of passing
    // with nothing checked.
    EXPECT_EQ(seen, 60);
}

} // namespace
