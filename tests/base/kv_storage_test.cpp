// The key-value store interface: code mapping, skipped unchanged writes and the
// prefix walk.
#include "base/kv/kv_storage.h"

#include "base/kv/kv_db.h"
#include "kv_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace kv_storage_test
{

using namespace kvtest;

namespace
{

// The TempRoot member is built before SetUp runs, so DEVICE_ROOT already names the fresh folder
// when kvs_init opens kDir with the 16-byte caller key.
class KvStorage : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0, kvs_init(kDir, kCallerKey, 16)); }
    void TearDown() override { kvs_uninit(); }
    // Passes the string's bytes and length, so embedded NULs are written too.
    static OPERATE_RET put(const char* key, const std::string& v)
    {
        return kvs_write(key, reinterpret_cast<const BYTE_T*>(v.data()), static_cast<UINT_T>(v.size()));
    }
    std::string db() const { return root.path(KV_DB_FILE_NAME); }

    TempRoot root;
};

// The stat result is not checked; on failure the zero-initialised times are returned.
timespec mtime(const std::string& path)
{
    struct stat st {
    };
    stat(path.c_str(), &st);
    return st.st_mtim;
}

// An identical value must leave the header's wr_count and the file's modification time as they
// were.
TEST_F(KvStorage, UnchangedWriteTouchesNothing)
{
    ASSERT_EQ(0, put("gw_bi", "identity"));
    const UINT_T wr = read_header(db()).wr_count;
    const timespec before = mtime(db());
    ASSERT_EQ(0, put("gw_bi", "identity"));
    EXPECT_EQ(wr, read_header(db()).wr_count);
    const timespec after = mtime(db());
    EXPECT_EQ(before.tv_sec, after.tv_sec);
    EXPECT_EQ(before.tv_nsec, after.tv_nsec);
    // Same leading bytes, another length: written.
    ASSERT_EQ(0, put("gw_bi", "identit"));
    // The shorter value differs, so exactly one more write is counted.
    EXPECT_EQ(wr + 1, read_header(db()).wr_count);
    BYTE_T* v = nullptr;
    UINT_T len = 0;
    ASSERT_EQ(0, kvs_read("gw_bi", &v, &len));
    EXPECT_EQ("identit", std::string(reinterpret_cast<char*>(v), len));
    EXPECT_EQ(0, kvs_free_data(v));
}

TEST_F(KvStorage, ReadCodes)
{
    BYTE_T* v = nullptr;
    UINT_T len = 0;
    EXPECT_EQ(OPRT_KVS_KEY_NOT_FOUND, kvs_read("absent", &v, &len));
    ASSERT_EQ(0, put("k", "value"));
    // Damage the stored ciphertext under the open store: its CRC fails.
    Bytes file = read_file(db());
    // Flips the first byte at the first descriptor's start_pos, which is inside the ciphertext of
    // "k", the only key stored.
    file[read_header(db()).mag_rec[0].start_pos] ^= 0xFF;
    write_file(db(), file);
    EXPECT_EQ(OPRT_COM_ERROR, kvs_read("k", &v, &len));
    // A null key reads as OPRT_COM_ERROR, freeing null gives OPRT_INVALID_PARM, and null data with
    // a nonzero length makes the write return -1.
    EXPECT_EQ(OPRT_COM_ERROR, kvs_read(nullptr, &v, &len));
    EXPECT_EQ(OPRT_INVALID_PARM, kvs_free_data(nullptr));
    EXPECT_EQ(-1, kvs_write("k", nullptr, 3));
}

// The prefix match ignores case, so "DEV_b" matches "dev" and "other" is passed over; idx grows by
// exactly one per value returned, going 0, 1, 2, 3.
TEST_F(KvStorage, PrefixWalkThenAbsent)
{
    ASSERT_EQ(0, put("dev_a", "1"));
    ASSERT_EQ(0, put("other", "x"));
    ASSERT_EQ(0, put("DEV_b", "2"));
    ASSERT_EQ(0, put("dev_c", "3"));
    UINT_T idx = 0;
    for (const char* want : {"1", "2", "3"}) {
        BYTE_T* v = nullptr;
        UINT_T len = 0;
        const UINT_T before = idx;
        ASSERT_EQ(0, kvs_fuzzy_read("dev", &idx, &v, &len)) << before;
        EXPECT_EQ(before + 1, idx);
        EXPECT_EQ(want, std::string(reinterpret_cast<char*>(v), len));
        kvs_free_data(v);
    }
    BYTE_T* v = nullptr;
    UINT_T len = 0;
    // With no fourth match the call reports not found and leaves idx at 3.
    EXPECT_EQ(OPRT_KVS_KEY_NOT_FOUND, kvs_fuzzy_read("dev", &idx, &v, &len));
    EXPECT_EQ(3u, idx);
    // An upper-case prefix also removes the lower-case keys.
    EXPECT_EQ(0, kvs_fuzzy_delete("DEV"));
    EXPECT_EQ(OPRT_KVS_KEY_NOT_FOUND, kvs_read("dev_a", &v, &len));
    EXPECT_EQ(0, kvs_delete("other"));
    // Formatting leaves a header with no descriptors.
    EXPECT_EQ(0, kvs_format());
    EXPECT_EQ(0u, read_header(db()).mag_rec_cnt);
}

// After uninit, reads fail with OPRT_COM_ERROR and writes with -3; initialising again reopens the
// files and the key written before is still there.
TEST_F(KvStorage, UninitClosesTheStore)
{
    ASSERT_EQ(0, put("k", "v"));
    ASSERT_EQ(0, kvs_uninit());
    BYTE_T* v = nullptr;
    UINT_T len = 0;
    EXPECT_EQ(OPRT_COM_ERROR, kvs_read("k", &v, &len));
    EXPECT_EQ(-3, put("k", "w"));
    ASSERT_EQ(0, kvs_init(kDir, kCallerKey, 16));
    ASSERT_EQ(0, kvs_read("k", &v, &len));
    kvs_free_data(v);
}

} // namespace

} // namespace kv_storage_test
