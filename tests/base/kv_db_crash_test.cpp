// Crash points of every change, through the file-I/O seam: the N-th file call of
// a write, delete, format, backup or migration fails once, is cut short, or
// fails together with every call after it (a power cut there). The call's code
// tells which state the store must hold; after a reopen every key holds its old
// or its new value and the file passes its full check.
#include "base/kv/kv_db.h"
#include "base/kv/kv_db_file_io.h"
#include "kv_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kvtest;

namespace
{

struct Fault {
    const char* name;
    KVF_FAULT_E kind;
    bool sticky;
};
const Fault kFaults[] = {
    {"fails once", KVF_FAULT_FAIL, false},
    {"cut short", KVF_FAULT_SHORT, false},
    {"power cut", KVF_FAULT_FAIL, true},
    {"power cut mid-write", KVF_FAULT_SHORT, true},
};

struct Change {
    const char* name;
    std::function<OPERATE_RET()> op;
    std::function<void(Values&)> effect;
};

const Values kOld = {{"a", "alpha-1"}, {"b", "bravo-1"}, {"pfx1", "p1"}, {"PFX2", "p2"}};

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
        kvf_fault_clear();
        simplekv_deinit();
    }
    std::string db() const { return root.path(KV_DB_FILE_NAME); }

    // Reopens after the fault and checks the store against the states allowed.
    void check_reopened(const Values& old_state, const Values& new_state, bool any, OPERATE_RET rc)
    {
        ASSERT_EQ(0, open_store());
        const Values now = read_all(db());
        if (any) {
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
                    SCOPED_TRACE(std::string(change.name) + (warm ? " after a change" : " first") +
                                 ", call " + std::to_string(n) + " " + fault.name);
                    restore(root, base);
                    ASSERT_EQ(0, open_store());
                    if (warm) {
                        ASSERT_EQ(0, write_str("w", "warm"));
                    }
                    kvf_fault_set(KVF_OP_ALL, n, fault.kind, fault.sticky ? TRUE : FALSE, EIO);
                    const OPERATE_RET rc = change.op();
                    const bool fired = kvf_fault_fired() != FALSE;
                    if (!fault.sticky) {
                        kvf_fault_clear();
                        EXPECT_EQ(rc == 0 ? new_state : old_state, read_all(db()));
                        EXPECT_TRUE(file_sound(db()));
                    }
                    ASSERT_EQ(0, simplekv_deinit());
                    kvf_fault_clear();
                    check_reopened(old_state, new_state, fault.sticky, rc);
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

TEST_F(KvDbCrashSlow, EveryCallOfEachMigration)
{
    const std::string key_hex = hex(std::string(reinterpret_cast<const char*>(kCallerKey), 16));
    const Values expect = {{"wifi", "ssid-and-pass"}, {"gw_bi", std::string(150, 'g')}};
    const std::string lines = "1 wifi " + hex(expect.at("wifi")) + "\n0 stale " + hex("old") + "\n1 gw_bi " +
                              hex(expect.at("gw_bi")) + "\n";
    for (int version : {0, 1}) {
        ASSERT_TRUE(py_write(root.dir(), version, key_hex, lines));
        const Files base = snapshot(root);
        for (const Fault& fault : kFaults) {
            for (UINT_T n = 1;; ++n) {
                SCOPED_TRACE("version " + std::to_string(version) + ", call " + std::to_string(n) + " " +
                             fault.name);
                restore(root, base);
                kvf_fault_set(KVF_OP_ALL, n, fault.kind, fault.sticky ? TRUE : FALSE, EIO);
                const OPERATE_RET rc = open_store();
                const bool fired = kvf_fault_fired() != FALSE;
                kvf_fault_clear();
                if (rc == 0) {
                    EXPECT_EQ(expect, read_all(db()));
                } else {
                    EXPECT_EQ(-3, rc);
                }
                simplekv_deinit();
                // Old and new hold the same values: only the format changes.
                check_reopened(expect, expect, false, 0);
                if (HasFailure() || !fired) {
                    break;
                }
            }
        }
    }
}

} // namespace
