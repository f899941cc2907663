// The key-value store's files byte for byte against golden files made by the
// x86-64 build: each build writes exactly those bytes, and reads the golden
// store back (so a store written by the ARM device reads on the host and the
// other way round).
#include "common/golden.h"
#include "kv_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kv_golden_test
{

using namespace kvtest;

namespace
{

// The store key is fixed by the key file laid down before the store opens,
// so the ciphertexts are the same on every run.
const std::string kKeyFile = "0123456789abcdef";

struct Change {
    const char* key;
    std::string value; // empty: delete
};

// Lengths around the cipher's 16-byte blocks, binary bytes, a rewrite in a
// larger slot and a delete, so slot reuse and the descriptors' order count.
std::vector<Change> changes()
{
    return {
        {"one", "1"},
        {"block", std::string(15, 'b')},
        {"full_block", std::string(16, 'f')},
        {"binary", std::string("\x00\xff\x80\x7f\x01", 5)},
        {"long_value_key_of_thirty_two_ch", std::string(300, 'L')},
        {"gone", "to be deleted"},
        {"one", "rewritten into a larger slot"},
        {"gone", ""},
        {"after_delete", "takes the freed descriptor"},
    };
}

std::vector<std::pair<std::string, std::string>> final_values()
{
    return {
        {"one", "rewritten into a larger slot"},
        {"block", std::string(15, 'b')},
        {"full_block", std::string(16, 'f')},
        {"binary", std::string("\x00\xff\x80\x7f\x01", 5)},
        {"long_value_key_of_thirty_two_ch", std::string(300, 'L')},
        {"after_delete", "takes the freed descriptor"},
    };
}

std::string as_string(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

class KvGolden : public ::testing::Test
{
protected:
    void TearDown() override { simplekv_deinit(); }
    TempRoot root;
};

TEST_F(KvGolden, WrittenStoreMatchesTheGoldenBytes)
{
    write_file(root.path(KV_DB_KEY_FILE_NAME), Bytes(kKeyFile.begin(), kKeyFile.end()));
    ASSERT_EQ(0, open_store());
    for (const Change& c : changes()) {
        if (c.value.empty()) {
            ASSERT_EQ(0, simplekv_delete(c.key)) << c.key;
        } else {
            ASSERT_EQ(0, write_str(c.key, c.value)) << c.key;
        }
    }
    ASSERT_EQ(0, simplekv_deinit());
    ravu_test::expect_golden("kv_store/" KV_DB_FILE_NAME, as_string(read_file(root.path(KV_DB_FILE_NAME))));
    ravu_test::expect_golden("kv_store/" KV_DB_KEY_FILE_NAME,
                             as_string(read_file(root.path(KV_DB_KEY_FILE_NAME))));
}

TEST_F(KvGolden, GoldenStoreReadsBack)
{
    for (const char* name : {KV_DB_FILE_NAME, KV_DB_KEY_FILE_NAME}) {
        const std::string bytes = ravu_test::golden_bytes(std::string("kv_store/") + name);
        write_file(root.path(name), Bytes(bytes.begin(), bytes.end()));
    }
    ASSERT_EQ(0, open_store());
    for (const auto& [key, value] : final_values()) {
        OPERATE_RET rc = 0;
        EXPECT_EQ(read_str(key, &rc), value) << key;
        EXPECT_EQ(rc, 0) << key;
    }
    OPERATE_RET rc = 0;
    read_str("gone", &rc);
    EXPECT_EQ(rc, KV_READ_NO_KEY);
    // The golden store stays writable where it was read.
    ASSERT_EQ(0, write_str("added", "later"));
    EXPECT_EQ(read_str("added"), "later");
    EXPECT_EQ(read_str("one"), "rewritten into a larger slot");
}

} // namespace

} // namespace kv_golden_test
