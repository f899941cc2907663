// The file-I/O seam's power-cut model: what a fsync made durable survives
// every seed; everything else is, over the seeds, both kept and lost.
#include "base/fileio/file_io.h"
#include "common/file_util.h"
#include "common/fileio/fio_fault.h"
#include "common/fileio/fio_power_cut.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace
{

// Uses lstat, so an entry that is itself a symlink counts as present whatever it points to; the
// checks below are about directory entries surviving the cut.
bool exists(const std::string& p)
{
    struct stat st {
    };
    return ::lstat(p.c_str(), &st) == 0;
}

// Goes through the fio seam so the power model sees the write; with sync set, fio_fsync marks
// these bytes durable. A failed ASSERT here returns only from put, not from the test.
void put(const std::string& path, const char* mode, const std::string& bytes, bool sync)
{
    FILE* f = fio_open(path.c_str(), mode, nullptr);
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fio_write(f, bytes.data(), static_cast<UINT_T>(bytes.size())), bytes.size());
    if (sync) {
        ASSERT_EQ(fio_fsync(f), 0);
    }
    fio_close(f);
}

TEST(KvPowerCut, SyncedDataAndEntriesSurviveEveryCutTheRestVaries)
{
    const std::string durable(100, 'd');
    const std::string tail(50, 't');
    // Counts each uncertain outcome over the seeds; every counter must end strictly between 0 and
    // 40.
    int tail_kept = 0, tail_cut = 0, tail_zero = 0, dir_lost = 0, create_lost = 0, rename_undone = 0,
        unlink_undone = 0;
    // Each seed picks one resolution of what was not made durable when fio_power_cut_apply runs.
    for (UINT_T seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE(seed);
        ravu_test::TempDir tmp("/tmp/ravu_pcut_");
        const std::string root = tmp.path() + "/card";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // Written before the model starts, so the cut may not change it.
        put(root + "/old", "wb+", "before the model", false); // never touched again
        ASSERT_EQ(fio_power_model_start(root.c_str()), 0);
        const std::string a = root + "/a";
        ASSERT_EQ(fio_mkdir(a.c_str(), 0755), 0);
        // Syncing root makes the entry for a durable, so a must exist after every cut.
        ASSERT_EQ(fio_fsync_dir(root.c_str()), 0);
        ASSERT_EQ(fio_mkdir((root + "/b").c_str(), 0755), 0); // its directory never synced
        // The first append of 100 bytes is synced, the second of 50 is not, so after the cut f
        // holds between 100 and 150 bytes.
        put(a + "/f", "ab", durable, true);
        put(a + "/f", "ab", tail, false);
        put(a + "/h", "wb+", "renamed", true);
        put(a + "/u", "wb+", "unlinked", true);
        // This sync makes the entries for f, h and u durable; g is created after it, and the
        // rename and remove below follow it too.
        ASSERT_EQ(fio_fsync_dir(a.c_str()), 0);
        put(a + "/g", "wb+", "created", true); // written and synced, its entry not
        ASSERT_EQ(fio_rename((a + "/h").c_str(), (a + "/h2").c_str()), 0);
        ASSERT_EQ(fio_remove((a + "/u").c_str()), 0);
        // The injected EIO makes the next directory sync return -1, so the rename and remove never
        // reach a successful sync.
        fio_fault_set(FIO_OP_ALL, 1, FIO_FAULT_FAIL, TRUE, EIO);
        EXPECT_EQ(fio_fsync_dir(a.c_str()), -1); // the power goes
        fio_fault_clear();

        // The second call with the same seed must return -1 because the first one ended the model.
        ASSERT_GE(fio_power_cut_apply(seed), 0);
        EXPECT_EQ(fio_power_cut_apply(seed), -1) << "the model ended";
        EXPECT_EQ(ravu_test::read_file(root + "/old"), "before the model");
        ASSERT_TRUE(exists(a));
        const std::string f = ravu_test::read_file(a + "/f");
        ASSERT_GE(f.size(), durable.size());
        ASSERT_LE(f.size(), durable.size() + tail.size());
        EXPECT_EQ(f.substr(0, durable.size()), durable);
        // At full length the tail was either kept or reads back as zeros, e.g. 150 bytes with 50
        // 't' or 50 NULs.
        if (f.size() == durable.size() + tail.size()) {
            const std::string t = f.substr(durable.size());
            EXPECT_TRUE(t == tail || t == std::string(tail.size(), '\0'));
            (t == tail ? tail_kept : tail_zero) += 1;
        } else {
            // A shorter file holds a prefix of the tail: at 120 bytes, the first 20 't'.
            EXPECT_EQ(f.substr(durable.size()), tail.substr(0, f.size() - durable.size()));
            ++tail_cut;
        }
        dir_lost += !exists(root + "/b");
        if (exists(a + "/g")) {
            EXPECT_EQ(ravu_test::read_file(a + "/g"), "created");
        } else {
            ++create_lost;
        }
        // The rename is atomic across the cut: exactly one of h and h2 exists and it holds the
        // data.
        EXPECT_NE(exists(a + "/h"), exists(a + "/h2"));
        rename_undone += exists(a + "/h");
        EXPECT_EQ(ravu_test::read_file(exists(a + "/h") ? a + "/h" : a + "/h2"), "renamed");
        // An undone unlink brings u back with its synced contents.
        if (exists(a + "/u")) {
            EXPECT_EQ(ravu_test::read_file(a + "/u"), "unlinked");
            ++unlink_undone;
        }
        // Applying the cut leaves no stash path beside the card folder.
        EXPECT_FALSE(exists(root + ".power_cut_stash"));
    }
    // Each uncertain outcome went both ways over the seeds.
    for (int n : {tail_kept, tail_cut, tail_zero, dir_lost, create_lost, rename_undone, unlink_undone}) {
        // Each outcome occurred on some seed and was avoided on some other.
        EXPECT_GT(n, 0);
        EXPECT_LT(n, 40);
    }
}

} // namespace
