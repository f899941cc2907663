// Crash points of every change, through the file-I/O seam: the N-th file call of
// a write, delete, format, backup or migration fails once, is cut short, or
// fails together with every call after it (a power cut there). The call's code
// tells which state the store must hold; after a reopen every key holds its old
// or its new value and the file passes its full check. A power cut also goes
// through the seam's power-cut model: data no fsync covered may be lost, and so
// may every create, rename and unlink whose directory was not synced after it;
// a change that was acknowledged must survive it all.
#include "base/kv/kv_db.h"
#include "common/fileio/fio_fault.h"
#include "common/fileio/fio_power_cut.h"
#include "kv_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kv_db_crash_test
{

using namespace kvtest;

namespace
{

struct Fault {
    const char* name;
    FIO_FAULT_E kind;
    bool sticky;
};
const Fault kFaults[] = {
    {"fails once", FIO_FAULT_FAIL, false},
    {"cut short", FIO_FAULT_SHORT, false},
    {"power cut", FIO_FAULT_FAIL, true},
    {"power cut mid-write", FIO_FAULT_SHORT, true},
};

struct Change {
    const char* name;
    std::function<OPERATE_RET()> op;
    std::function<void(Values&)> effect;
};

const Values kOld = {{"a", "alpha-1"}, {"b", "bravo-1"}, {"pfx1", "p1"}, {"PFX2", "p2"}};

// Outcomes of the power-cut model tried at each cut point.
constexpr UINT_T kCutSeeds = 3;

UINT_T cut_seed(UINT_T point, UINT_T seed)
{
    return point * kCutSeeds + seed;
}

std::vector<Change> changes()
{
    const std::string big(200, 'A');
    return {
        {"write new key", [] { return write_str("n", "new"); }, [](Values& v) { v["n"] = "new"; }},
        {"write in place", [] { return write_str("a", "alpha-2"); }, [](Values& v) { v["a"] = "alpha-2"; }},
        {"write moved", [big] { return write_str("a", big); }, [big](Values& v) { v["a"] = big; }},
        {"delete", [] { return simplekv_delete("b"); }, [](Values& v) { v.erase("b"); }},
        {"prefix delete", [] { return simplekv_fuzz_delete("pfx"); },
         [](Values& v) {
             v.erase("pfx1");
             v.erase("PFX2");
         }},
        {"format", [] { return simplekv_format(); }, [](Values& v) { v.clear(); }},
    };
}

class KvDbCrashSlow : public ::testing::Test
{
protected:
    void TearDown() override
    {
        fio_fault_clear();
        simplekv_deinit();
        fio_power_model_stop();
    }
    std::string db() const { return root.path(KV_DB_FILE_NAME); }

    std::string dir() const
    {
        std::string d = root.dir();
        d.pop_back();
        return d;
    }

    // Reopens after the fault and checks the store against the states allowed:
    // an acknowledged change holds; after a power cut one that was not may
    // hold or not.
    void check_reopened(const Values& old_state, const Values& new_state, bool any, OPERATE_RET rc)
    {
        ASSERT_EQ(0, open_store());
        const Values now = read_all(db());
        if (any && rc != 0) {
            EXPECT_TRUE(now == old_state || now == new_state);
        } else {
            EXPECT_EQ(rc == 0 ? new_state : old_state, now);
        }
        EXPECT_TRUE(file_sound(db()));
        ASSERT_EQ(0, simplekv_deinit());
    }

    TempRoot root{true};
};

TEST_F(KvDbCrashSlow, EveryCallOfEveryChange)
{
    ASSERT_EQ(0, open_store());
    for (const auto& [k, v] : kOld) {
        ASSERT_EQ(0, write_str(k, v));
    }
    ASSERT_EQ(0, simplekv_deinit());
    const Files base = snapshot(root);

    UINT_T point = 0;
    for (const Change& change : changes()) {
        // warm: a change comes first, so this one makes no backup copy and the
        // backup no longer holds the state before it.
        for (bool warm : {false, true}) {
            Values old_state = kOld;
            if (warm) {
                old_state["w"] = "warm";
            }
            Values new_state = old_state;
            change.effect(new_state);
            for (const Fault& fault : kFaults) {
                for (UINT_T n = 1;; ++n) {
                    bool fired = false;
                    ++point;
                    for (UINT_T seed = 0; seed < (fault.sticky ? kCutSeeds : 1); ++seed) {
                        SCOPED_TRACE(std::string(change.name) + (warm ? " after a change" : " first") +
                                     ", call " + std::to_string(n) + " " + fault.name + ", seed " +
                                     std::to_string(seed));
                        restore(root, base);
                        if (fault.sticky) {
                            ASSERT_EQ(0, fio_power_model_start(dir().c_str()));
                        }
                        ASSERT_EQ(0, open_store());
                        if (warm) {
                            ASSERT_EQ(0, write_str("w", "warm"));
                        }
                        fio_fault_set(FIO_OP_ALL, n, fault.kind, fault.sticky ? TRUE : FALSE, EIO);
                        const OPERATE_RET rc = change.op();
                        fired = fio_fault_fired() != FALSE;
                        if (!fault.sticky) {
                            fio_fault_clear();
                            EXPECT_EQ(rc == 0 ? new_state : old_state, read_all(db()));
                            EXPECT_TRUE(file_sound(db()));
                        }
                        ASSERT_EQ(0, simplekv_deinit());
                        fio_fault_clear();
                        if (fault.sticky) {
                            ASSERT_GE(fio_power_cut_apply(cut_seed(point, seed)), 0);
                        }
                        check_reopened(old_state, new_state, fault.sticky, rc);
                    }
                    if (HasFailure() || !fired) {
                        break;
                    }
                }
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

// Each migration, and a write acknowledged after it: the new file replaced the
// old one by a rename, which a power cut may undo unless its directory was synced.
TEST_F(KvDbCrashSlow, EveryCallOfEachMigration)
{
    const std::string key_hex = hex(std::string(reinterpret_cast<const char*>(kCallerKey), 16));
    const Values expect = {{"wifi", "ssid-and-pass"}, {"gw_bi", std::string(150, 'g')}};
    Values with_write = expect;
    with_write["after"] = "migrated";
    const std::string lines = "1 wifi " + hex(expect.at("wifi")) + "\n0 stale " + hex("old") + "\n1 gw_bi " +
                              hex(expect.at("gw_bi")) + "\n";
    UINT_T point = 0;
    for (int version : {0, 1}) {
        ASSERT_TRUE(py_write(root.dir(), version, key_hex, lines));
        const Files base = snapshot(root);
        for (const Fault& fault : kFaults) {
            for (UINT_T n = 1;; ++n) {
                bool fired = false;
                ++point;
                for (UINT_T seed = 0; seed < (fault.sticky ? kCutSeeds : 1); ++seed) {
                    SCOPED_TRACE("version " + std::to_string(version) + ", call " + std::to_string(n) + " " +
                                 fault.name + ", seed " + std::to_string(seed));
                    restore(root, base);
                    if (fault.sticky) {
                        ASSERT_EQ(0, fio_power_model_start(dir().c_str()));
                    }
                    fio_fault_set(FIO_OP_ALL, n, fault.kind, fault.sticky ? TRUE : FALSE, EIO);
                    const OPERATE_RET rc = open_store();
                    OPERATE_RET wrc = -1;
                    if (rc == 0) {
                        wrc = write_str("after", "migrated");
                    }
                    fired = fio_fault_fired() != FALSE;
                    if (!fault.sticky) {
                        fio_fault_clear();
                    }
                    if (rc == 0 && !fault.sticky) {
                        EXPECT_EQ(wrc == 0 ? with_write : expect, read_all(db()));
                    } else if (rc != 0) {
                        EXPECT_EQ(-3, rc);
                    }
                    simplekv_deinit();
                    fio_fault_clear();
                    if (fault.sticky) {
                        ASSERT_GE(fio_power_cut_apply(cut_seed(point, seed)), 0);
                    }
                    // Old and new hold the same values: only the format changes.
                    check_reopened(expect, with_write, fault.sticky, wrc);
                }
                if (HasFailure() || !fired) {
                    break;
                }
            }
        }
    }
}

// The first change after an open copies the store as the backup before it
// changes anything. Power is cut at each call of the change, and then the
// database file is found empty (a damaged card): the store comes back from
// the backup. A change that was acknowledged had its backup made durable, so
// the backup holds the state before the change; otherwise the earlier backup
// may stand instead. A torn backup would be neither.
TEST_F(KvDbCrashSlow, BackupThenDamagedMainFile)
{
    const Values older = {{"a", "alpha-0"}};
    ASSERT_EQ(0, open_store());
    ASSERT_EQ(0, write_str("a", "alpha-0"));
    ASSERT_EQ(0, simplekv_deinit());
    const Bytes older_db = read_file(db());
    ASSERT_EQ(0, open_store());
    for (const auto& [k, v] : kOld) {
        ASSERT_EQ(0, write_str(k, v));
    }
    ASSERT_EQ(0, simplekv_deinit());
    Files base = snapshot(root);
    base[KV_DB_BAK_FILE_NAME] = older_db;

    UINT_T point = 0;
    for (const Change& change : changes()) {
        for (UINT_T n = 1;; ++n) {
            bool fired = false;
            ++point;
            for (UINT_T seed = 0; seed < kCutSeeds; ++seed) {
                SCOPED_TRACE(std::string(change.name) + ", call " + std::to_string(n) + ", seed " +
                             std::to_string(seed));
                restore(root, base);
                ASSERT_EQ(0, fio_power_model_start(dir().c_str()));
                ASSERT_EQ(0, open_store());
                fio_fault_set(FIO_OP_ALL, n, FIO_FAULT_FAIL, TRUE, EIO);
                const OPERATE_RET rc = change.op();
                fired = fio_fault_fired() != FALSE;
                ASSERT_EQ(0, simplekv_deinit());
                fio_fault_clear();
                ASSERT_GE(fio_power_cut_apply(cut_seed(point, seed)), 0);
                write_file(db(), {});
                check_reopened(older, kOld, true, rc);
            }
            if (HasFailure() || !fired) {
                break;
            }
        }
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace

} // namespace kv_db_crash_test
