// The key-value database file: layout checked by the independent Python reader,
// slot policy, argument codes, the open table, the key file, migrations and the
// backup cadence.
#include "base/kv/kv_db.h"
#include "common/fileio/fio_fault.h"
#include "common/tick_clock.h"
#include "kv_test_util.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace kv_db_test
{

using namespace kvtest;

namespace
{

class KvDb : public ::testing::Test
{
protected:
    void TearDown() override
    {
        simplekv_deinit();
        fio_fault_clear();
        plat_setting_reset();
    }
    std::string db() const { return root.path(KV_DB_FILE_NAME); }
    std::string bak() const { return root.path(KV_DB_BAK_FILE_NAME); }
    std::string keyfile() const { return root.path(KV_DB_KEY_FILE_NAME); }
    std::string jnl() const { return root.path(std::string(KV_DB_FILE_NAME) + "_jnl"); }

    TempRoot root;
};

unsigned mode_of(const std::string& path)
{
    struct stat st {
    };
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(KvDb, NewStoreLayoutIsReadByTheIndependentReader)
{
    ASSERT_EQ(0, open_store());
    EXPECT_EQ(KV_DB_HD_SIZE, read_file(db()).size());
    const DATA_HD_S hd0 = read_header(db());
    EXPECT_EQ(2u, hd0.version);
    EXPECT_EQ(1u, hd0.wr_count);
    EXPECT_EQ(0u, hd0.mag_rec_cnt);
    EXPECT_EQ(16u, read_file(keyfile()).size());
    EXPECT_EQ(0600u, mode_of(db()));
    EXPECT_EQ(0600u, mode_of(keyfile()));

    ASSERT_EQ(0, write_str("alpha", "hello"));
    ASSERT_EQ(0, write_str("beta", std::string("\x00\x01\xff", 3)));
    const DATA_HD_S hd = read_header(db());
    EXPECT_EQ(2u, hd.mag_rec_cnt);
    EXPECT_EQ(28700u, hd.mag_rec[0].start_pos);
    EXPECT_EQ(84u, hd.mag_rec[0].first_alloc_size);
    EXPECT_EQ(16u, hd.mag_rec[0].data_len);
    EXPECT_EQ(28784u, hd.mag_rec[1].start_pos);
    EXPECT_EQ(0600u, mode_of(bak()));

    const PyDump d = py_dump(root.dir());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ("1", d.header.at("crc_ok"));
    EXPECT_EQ("3", d.header.at("wr_count"));
    ASSERT_EQ(2u, d.recs.size());
    EXPECT_EQ("alpha", d.recs[0].key);
    EXPECT_TRUE(d.recs[0].crc_ok);
    EXPECT_EQ(hd.mag_rec[0].crc32 != 0, true);
    EXPECT_EQ("hello", d.recs[0].value);
    EXPECT_EQ(std::string("\x00\x01\xff", 3), d.recs[1].value);
}

TEST_F(KvDb, StoreWrittenByTheIndependentWriterIsRead)
{
    ASSERT_TRUE(py_write(root.dir(), 2, hex(std::string(reinterpret_cast<const char*>(kCallerKey), 16)),
                         "1 one " + hex("first value") + "\n0 gone " + hex("x") + "\n1 Two " +
                             hex(std::string(32, 'z')) + "\n"));
    ASSERT_EQ(0, open_store());
    EXPECT_EQ("first value", read_str("one"));
    EXPECT_EQ(std::string(32, 'z'), read_str("Two"));
    OPERATE_RET rc = 0;
    read_str("gone", &rc);
    EXPECT_EQ(-3, rc);
}

TEST_F(KvDb, SlotPolicy)
{
    ASSERT_EQ(0, open_store());
    struct Step {
        const char* op; // "w" write, "d" delete
        const char* key;
        size_t len;
        int slot; // descriptor the key must live in afterwards (-1 none)
        unsigned cnt;
    };
    const Step steps[] = {
        {"w", "a", 5, 0, 1},   // first slot at the header's end
        {"w", "b", 5, 1, 2},   // next slot behind it
        {"w", "a", 10, 0, 2},  // same size class: in place
        {"w", "a", 100, 2, 3}, // too large, no free slot fits: a new one; slot 0 freed
        {"w", "c", 5, 0, 3},   // first free slot that fits
        {"d", "b", 0, -1, 3},  // a delete frees the slot, the count stays
        {"w", "d", 40, 1, 3},  // 48-byte ciphertext fits the freed 84-byte slot
        {"w", "a", 5, 2, 3},   // smaller: stays in place
        {"d", "zz", 0, -1, 3}, // absent key: nothing to do
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + s.key + " " + std::to_string(s.len));
        if (s.op[0] == 'w') {
            ASSERT_EQ(0, write_str(s.key, std::string(s.len, s.key[0])));
            EXPECT_EQ(std::string(s.len, s.key[0]), read_str(s.key));
        } else {
            ASSERT_EQ(0, simplekv_delete(s.key));
        }
        const DATA_HD_S hd = read_header(db());
        EXPECT_EQ(s.cnt, hd.mag_rec_cnt);
        int live = -1;
        int count = 0;
        for (UINT_T i = 0; i < hd.mag_rec_cnt; ++i) {
            if (hd.mag_rec[i].valid != 0 && std::strcmp(hd.mag_rec[i].key, s.key) == 0) {
                live = static_cast<int>(i);
                ++count;
            }
        }
        EXPECT_EQ(s.slot, live);
        EXPECT_LE(count, 1);
        for (UINT_T i = 1; i < hd.mag_rec_cnt; ++i) {
            EXPECT_EQ(hd.mag_rec[i - 1].start_pos + hd.mag_rec[i - 1].first_alloc_size,
                      hd.mag_rec[i].start_pos);
        }
    }
    // Fill every descriptor; the 513th key has no slot.
    for (unsigned i = 3; i < 512; ++i) {
        ASSERT_EQ(0, write_str("k" + std::to_string(i), "v")) << i;
    }
    EXPECT_EQ(-100, write_str("one-too-many", "v"));
    EXPECT_EQ(0, simplekv_delete("k100"));
    EXPECT_EQ(0, write_str("one-too-many", "v"));
    EXPECT_EQ(512u, read_header(db()).mag_rec_cnt);
    EXPECT_EQ("v", read_str("one-too-many"));
}

TEST_F(KvDb, LookupCaseRulesAndPrefixWalk)
{
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("DDI_one", "1"));
    ASSERT_EQ(0, write_str("other", "x"));
    ASSERT_EQ(0, write_str("ddi_two", "2"));
    ASSERT_EQ(0, write_str("Ddi_three", "3"));
    OPERATE_RET rc = 0;
    read_str("ddi_one", &rc);
    EXPECT_EQ(-3, rc) << "exact lookups are case-sensitive";
    UINT_T idx = 0;
    std::string walk;
    for (;;) {
        BYTE_T* v = nullptr;
        UINT_T len = 0;
        rc = simplekv_fuzz_read("ddi", &idx, &v, &len);
        if (rc != 0) {
            break;
        }
        walk.append(reinterpret_cast<char*>(v), len);
        simplekv_free_data(v);
    }
    EXPECT_EQ(-3, rc);
    EXPECT_EQ(3u, idx);
    EXPECT_EQ("123", walk);
    ASSERT_EQ(0, simplekv_fuzz_delete("DDI"));
    read_str("ddi_two", &rc);
    EXPECT_EQ(-3, rc);
    EXPECT_EQ("x", read_str("other"));
}

TEST_F(KvDb, ArgumentAndStateCodes)
{
    BYTE_T* v = nullptr;
    UINT_T len = 0;
    EXPECT_EQ(-3, write_str("a", "b"));
    EXPECT_EQ(-2, simplekv_read("a", &v, &len));
    EXPECT_EQ(-2, simplekv_delete("a"));
    EXPECT_EQ(-1, simplekv_format());
    EXPECT_EQ(-1, simplekv_factory());
    EXPECT_EQ(0, simplekv_deinit());

    EXPECT_EQ(-8, simplekv_init(kDir, kCallerKey, 15));
    EXPECT_EQ(-8, simplekv_init(kDir, nullptr, 16));
    EXPECT_EQ(-1, simplekv_init(("/" + std::string(114, 'd') + "/").c_str(), kCallerKey, 16));
    ASSERT_EQ(0, open_store());
    EXPECT_EQ(0, open_store()) << "a second open is a no-op";

    EXPECT_EQ(-1, simplekv_write(nullptr, reinterpret_cast<const BYTE_T*>("x"), 1));
    EXPECT_EQ(-1, simplekv_write("k", nullptr, 1));
    EXPECT_EQ(-2, write_str(std::string(33, 'k'), "x"));
    EXPECT_EQ(0, write_str(std::string(32, 'k'), "x"));
    EXPECT_EQ(-2, write_str("empty", ""));
    // 65519 bytes pad to 65520; 65520 bytes would pad to 65536, beyond the 16-bit length.
    EXPECT_EQ(-2, write_str("huge", std::string(65520, 'h')));
    EXPECT_EQ(0, write_str("big", std::string(65519, 'b')));
    EXPECT_EQ(std::string(65519, 'b'), read_str("big"));
    EXPECT_EQ(-1, simplekv_read(nullptr, &v, &len));
    EXPECT_EQ(-2, simplekv_read(std::string(33, 'k').c_str(), &v, &len));
    EXPECT_EQ(-1, simplekv_delete(std::string(33, 'k').c_str()));
    EXPECT_EQ(-1, simplekv_free_data(nullptr));

    // The value comes back with a NUL right behind it.
    ASSERT_EQ(0, write_str("text", "abc"));
    ASSERT_EQ(0, simplekv_read("text", &v, &len));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(0, v[3]);
    EXPECT_STREQ("abc", reinterpret_cast<char*>(v));
    simplekv_free_data(v);
    EXPECT_EQ(0, simplekv_show_status());
}

TEST_F(KvDb, FormatAndFactory)
{
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("a", "1"));
    ASSERT_EQ(0, write_str("b", "2"));
    ASSERT_EQ(0, simplekv_format());
    const DATA_HD_S hd = read_header(db());
    EXPECT_EQ(0u, hd.mag_rec_cnt);
    EXPECT_EQ(1u, hd.wr_count);
    OPERATE_RET rc = 0;
    read_str("a", &rc);
    EXPECT_EQ(-3, rc);
    ASSERT_EQ(0, write_str("c", "3"));
    EXPECT_EQ(28700u, read_header(db()).mag_rec[0].start_pos);

    ASSERT_TRUE(exists(bak()));
    EXPECT_EQ(0, simplekv_factory());
    EXPECT_FALSE(exists(bak()));
    EXPECT_FALSE(exists(db()));
    EXPECT_EQ(-3, write_str("d", "4")) << "a factory-reset store is closed";
    ASSERT_EQ(0, open_store());
    read_str("c", &rc);
    EXPECT_EQ(-3, rc);
}

// Expected contents of the open table. The backup holds an older state than
// the database, so the result shows which file was used.
TEST_F(KvDb, OpenMatrix)
{
    // The store is made under the caller's key so that a lost key file is survivable.
    ASSERT_TRUE(py_write(root.dir(), 2, hex(std::string(reinterpret_cast<const char*>(kCallerKey), 16)), ""));
    remove(db().c_str());
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("v", "backup")); // first change: the backup copies the empty store
    ASSERT_EQ(0, simplekv_deinit());
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("v", "database")); // copies the store holding "backup", then changes it
    ASSERT_EQ(0, simplekv_deinit());
    const Bytes db_ok = read_file(db());
    const Bytes bak_ok = read_file(bak());
    const Bytes key_ok = read_file(keyfile());
    const Bytes jnl_ok = read_file(jnl());
    auto corrupt = [](Bytes b) {
        b[8] ^= 0x55; // wr_count: the header CRC fails
        return b;
    };
    enum State { Ok, Corrupt, Absent };
    const char* names[] = {"ok", "corrupt", "absent"};
    for (int dbs : {Ok, Corrupt, Absent}) {
        for (int baks : {Ok, Corrupt, Absent}) {
            for (bool key_present : {true, false}) {
                SCOPED_TRACE(std::string("db ") + names[dbs] + " bak " + names[baks] + " key " +
                             (key_present ? "present" : "absent"));
                remove(db().c_str());
                remove(bak().c_str());
                remove(keyfile().c_str());
                remove(jnl().c_str()); // its record would mend the damaged header
                if (dbs != Absent) {
                    write_file(db(), dbs == Ok ? db_ok : corrupt(db_ok));
                }
                if (baks != Absent) {
                    write_file(bak(), baks == Ok ? bak_ok : corrupt(bak_ok));
                }
                if (key_present) {
                    write_file(keyfile(), key_ok);
                }
                ASSERT_EQ(0, open_store());
                const std::string expect = dbs == Ok ? "database" : baks == Ok ? "backup" : "<-3>";
                EXPECT_EQ(expect, read_str("v"));
                EXPECT_TRUE(file_sound(db()));
                const Bytes key_now = read_file(keyfile());
                ASSERT_EQ(16u, key_now.size());
                if (key_present || dbs != Absent || baks != Absent) {
                    EXPECT_EQ(key_ok, key_now) << "existing key file or the caller's key";
                } else {
                    EXPECT_NE(key_ok, key_now) << "a new store gets a random key";
                }
                ASSERT_EQ(0, simplekv_deinit());
            }
        }
    }
    // The journal's record of the last change mends a damaged header.
    write_file(db(), corrupt(db_ok));
    write_file(bak(), bak_ok);
    write_file(jnl(), jnl_ok);
    write_file(keyfile(), key_ok);
    ASSERT_EQ(0, open_store());
    EXPECT_EQ("database", read_str("v"));
    EXPECT_EQ(db_ok, read_file(db()));
}

// A journal record left from an older state of the file is never applied, even
// when the file now holds more descriptors than the record covers.
TEST_F(KvDb, StaleJournalRecordIsIgnored)
{
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("a", "1"));
    const Bytes stale = read_file(jnl());
    for (const char* k : {"b", "c", "d"}) {
        ASSERT_EQ(0, write_str(k, k));
    }
    ASSERT_EQ(0, write_str("a", "2"));
    ASSERT_EQ(0, simplekv_deinit());
    const Bytes db_now = read_file(db());
    write_file(jnl(), stale);
    ASSERT_EQ(0, open_store());
    EXPECT_EQ(db_now, read_file(db()));
    EXPECT_EQ("2", read_str("a"));
    EXPECT_EQ("d", read_str("d"));
}

TEST_F(KvDb, KeyFileRules)
{
    // An existing key file is kept even when neither store file exists.
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("a", "1"));
    ASSERT_EQ(0, simplekv_deinit());
    const Bytes key = read_file(keyfile());
    EXPECT_NE(Bytes(kCallerKey, kCallerKey + 16), key);
    remove(db().c_str());
    remove(bak().c_str());
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, simplekv_deinit());
    EXPECT_EQ(key, read_file(keyfile()));

    // A key file that can't be written fails the open and creates no store.
    remove(db().c_str());
    remove(keyfile().c_str());
    fio_fault_set(FIO_OP_WRITE, 1, FIO_FAULT_FAIL, FALSE, ENOSPC);
    EXPECT_EQ(-3, open_store());
    fio_fault_clear();
    EXPECT_FALSE(exists(keyfile()));
    EXPECT_FALSE(exists(db()));

    // A short key file: the store can't be decrypted and starts anew.
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("a", "1"));
    ASSERT_EQ(0, simplekv_deinit());
    write_file(keyfile(), Bytes(5, 1));
    ASSERT_EQ(0, open_store());
    OPERATE_RET rc = 0;
    read_str("a", &rc);
    EXPECT_EQ(-3, rc);
    EXPECT_EQ(16u, read_file(keyfile()).size());
    EXPECT_FALSE(exists(bak()));
    ASSERT_EQ(0, simplekv_deinit());

    // The caller's built-in key is a setting: an existing store without key file takes it.
    ASSERT_EQ(0, plat_setting_set(KV_DB_KEY_SETTING, "00112233445566778899aabbccddeeff"));
    remove(keyfile().c_str());
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, simplekv_deinit());
    const PyDump d = py_dump(root.dir());
    EXPECT_EQ("00112233445566778899aabbccddeeff", d.key_hex);
    ASSERT_EQ(0, plat_setting_set(KV_DB_KEY_SETTING, "not-hex"));
    EXPECT_EQ(-8, open_store());
}

TEST_F(KvDb, OnlyAnAbsentFileCountsAsAbsent)
{
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("a", "1"));
    ASSERT_EQ(0, simplekv_deinit());
    const Files before = snapshot(root);
    for (int err : {EMFILE, EACCES, EIO}) {
        for (unsigned nth : {1u, 2u, 3u}) { // database, backup, key file
            SCOPED_TRACE(std::to_string(err) + " at open " + std::to_string(nth));
            fio_fault_set(FIO_OP_OPEN, nth, FIO_FAULT_FAIL, FALSE, err);
            EXPECT_EQ(-3, open_store());
            fio_fault_clear();
            EXPECT_EQ(before, snapshot(root));
        }
    }
    // A read error is not damage either: nothing is restored or replaced.
    fio_fault_set(FIO_OP_READ, 3, FIO_FAULT_FAIL, FALSE, EIO);
    EXPECT_EQ(-3, open_store());
    fio_fault_clear();
    ASSERT_EQ(0, open_store());
    EXPECT_EQ("1", read_str("a"));
}

TEST_F(KvDb, MigratesPythonMadeOlderStores)
{
    const std::string key_hex = hex(std::string(reinterpret_cast<const char*>(kCallerKey), 16));
    const std::string big(200, 'B');
    const std::string lines = "1 wifi " + hex("ssid-and-pass") + "\n0 stale " + hex("old secret") +
                              "\n1 gw_bi " + hex(big) + "\n1 last " + hex("z") + "\n";
    for (int version : {0, 1}) {
        SCOPED_TRACE("version " + std::to_string(version));
        remove(db().c_str());
        remove(bak().c_str());
        ASSERT_TRUE(py_write(root.dir(), version, key_hex, lines));
        const PyDump old = py_dump(root.dir());
        ASSERT_TRUE(old.ok);
        ASSERT_EQ(0, open_store());
        EXPECT_EQ("ssid-and-pass", read_str("wifi"));
        EXPECT_EQ(big, read_str("gw_bi"));
        EXPECT_EQ("z", read_str("last"));
        ASSERT_EQ(0, simplekv_deinit());

        const PyDump d = py_dump(root.dir());
        ASSERT_TRUE(d.ok);
        EXPECT_EQ("2", d.header.at("version"));
        EXPECT_EQ("1", d.header.at("crc_ok"));
        ASSERT_EQ(4u, d.recs.size());
        EXPECT_EQ("ssid-and-pass", d.recs[0].value);
        EXPECT_EQ(big, d.recs[2].value);
        EXPECT_EQ("z", d.recs[3].value);
        // The freed slot is erased with 'X', and no plain value is left in the file.
        const Bytes file = read_file(db());
        const PyRec& stale = d.recs[1];
        EXPECT_EQ(0u, stale.valid);
        EXPECT_EQ(std::string(stale.size, 'X'),
                  std::string(file.begin() + stale.start, file.begin() + stale.start + stale.size));
        const std::string text(file.begin(), file.end());
        EXPECT_EQ(std::string::npos, text.find("ssid-and-pass"));
        EXPECT_EQ(std::string::npos, text.find("old secret"));
    }
    // Every descriptor free: still ends as version 2.
    remove(db().c_str());
    ASSERT_TRUE(py_write(root.dir(), 1, key_hex, "0 a " + hex("1") + "\n0 b " + hex("2") + "\n"));
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, simplekv_deinit());
    EXPECT_EQ(2u, read_header(db()).version);
    EXPECT_EQ(2u, read_header(db()).mag_rec_cnt);
}

TEST_F(KvDb, DamagedOlderStoresAreNotTrusted)
{
    const std::string key_hex = hex(std::string(reinterpret_cast<const char*>(kCallerKey), 16));
    // A 2048-byte header that claims version 1.
    ASSERT_TRUE(py_write(root.dir(), 0, key_hex, "1 a " + hex("1") + "\n"));
    Bytes b = read_file(db());
    b[4] = 1;
    write_file(db(), b);
    ASSERT_EQ(0, open_store());
    OPERATE_RET rc = 0;
    read_str("a", &rc);
    EXPECT_EQ(-3, rc);
    ASSERT_EQ(0, simplekv_deinit());
    // A version-1 value whose CRC fails: nothing half-migrated is kept.
    ASSERT_TRUE(py_write(root.dir(), 1, key_hex, "1 a " + hex("1") + "\n"));
    b = read_file(db());
    b[KV_DB_HD_SIZE] ^= 1;
    write_file(db(), b);
    ASSERT_EQ(0, open_store());
    read_str("a", &rc);
    EXPECT_EQ(-3, rc);
    EXPECT_TRUE(file_sound(db()));
}

TEST_F(KvDb, BackupCadence)
{
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("a", "1"));
    // The first change copies the file as it was before the change.
    const Bytes first_copy = read_file(bak());
    ASSERT_EQ(KV_DB_HD_SIZE, first_copy.size());
    EXPECT_EQ(0u, read_header(bak()).mag_rec_cnt);
    // A second change within the minute only arms the 120 s timer.
    ASSERT_EQ(0, write_str("b", "2"));
    EXPECT_EQ(first_copy, read_file(bak()));
    ravu_test::move_tick_by(121000);
    EXPECT_EQ(read_file(db()), read_file(bak()));
    EXPECT_FALSE(exists(bak() + ".tmp"));
    // More than a minute after the last copy a change copies at once.
    ASSERT_EQ(0, write_str("c", "3"));
    EXPECT_EQ(2u, read_header(bak()).mag_rec_cnt);

    // Deinit deletes the armed timer: no copy happens after it.
    ASSERT_EQ(0, write_str("d", "4"));
    const Bytes armed = read_file(bak());
    ASSERT_EQ(0, simplekv_deinit());
    // Returns once every timer due by then has run: the backup timer would have.
    ravu_test::move_tick_by(121000);
    EXPECT_EQ(armed, read_file(bak()));
}

} // namespace

} // namespace kv_db_test
