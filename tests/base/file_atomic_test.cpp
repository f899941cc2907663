/*
 * Tests file_write_atomic and file_fill_atomic, which replace a target file through a
 * FILE_ATOMIC_OPS_S table of steps: open_write, write, fsync, rename, fsync_dir and remove.
 * failing_ops copies the POSIX table and wraps each step so that the global s_fail can make one
 * chosen step fail with a set errno. Each test sets s_fail before a call and resets it afterwards.
 * The checks cover the result code, the errno reported through err, whether the target holds the
 * old or the new bytes, and whether target + ".tmp" is left behind.
 */
#include "base/util/file_atomic.h"

#include "common/file_util.h"
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace file_atomic_test
{

namespace
{

using ravu_test::read_file;
using ravu_test::TempDir;
using ravu_test::write_file;

// Used to check whether the ".tmp" temporary remains after a call.
bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The POSIX table with one step made to fail, as a full disk or a lost
// medium would.
enum class Fail { none, open, write, fsync, rename, fsync_dir };
// Read by every wrapper in failing_ops. The wrappers capture nothing and reach s_fail as a
// namespace global and posix as a static local.
Fail s_fail = Fail::none;

FILE_ATOMIC_OPS_S failing_ops()
{
    // Copied once; each wrapper forwards to this unmodified POSIX step when its failure is not
    // selected.
    static const FILE_ATOMIC_OPS_S posix = *file_atomic_posix_ops();
    FILE_ATOMIC_OPS_S ops = posix;
    ops.open_write = [](const char* p, INT_T* err) -> FILE* {
        if (s_fail == Fail::open) {
            *err = EACCES;
            return nullptr;
        }
        return posix.open_write(p, err);
    };
    ops.write = [](FILE* f, const void* b, size_t n) -> size_t {
        if (s_fail == Fail::write) {
            errno = ENOSPC;
            // Writes only half the bytes to produce a short write. For the four-byte "new\n", two
            // bytes are written.
            return posix.write(f, b, n / 2);
        }
        return posix.write(f, b, n);
    };
    ops.fsync = [](FILE* f) -> INT_T {
        if (s_fail == Fail::fsync) {
            errno = EIO;
            return -1;
        }
        return posix.fsync(f);
    };
    ops.rename = [](const char* a, const char* b) -> INT_T {
        if (s_fail == Fail::rename) {
            errno = EXDEV;
            return -1;
        }
        return posix.rename(a, b);
    };
    ops.fsync_dir = [](const char* d) -> INT_T {
        if (s_fail == Fail::fsync_dir) {
            errno = EIO;
            return -1;
        }
        return posix.fsync_dir(d);
    };
    return ops;
}

TEST(FileAtomic, ReplacesTheWholeFileAndLeavesNoTemporary)
{
    TempDir dir("/tmp/ravu_fatomic_");
    const std::string target = dir.file("conf");
    // 4096 bytes against 12 new ones, so any leftover tail of the old file would show in the
    // read-back.
    write_file(target, std::string(4096, 'o'));
    const std::string fresh = "new content\n";
    EXPECT_EQ(file_write_atomic(file_atomic_posix_ops(), target.c_str(), dir.path().c_str(), fresh.data(),
                                fresh.size(), nullptr),
              FILE_ATOMIC_OK);
    EXPECT_EQ(read_file(target), fresh); // not the new bytes over the tail of the old ones
    EXPECT_FALSE(exists(target + ".tmp"));
    struct stat st {
    };
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The replaced file is expected to carry mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileAtomic, AFailedStepKeepsTheOldFileWhole)
{
    // Each row gives the step made to fail, the expected result, the errno expected in err, and
    // whether the target should already hold the new text.
    const struct {
        Fail fail;
        FILE_ATOMIC_E result;
        int err;
        bool replaced;
    } cases[] = {
        {Fail::open, FILE_ATOMIC_OPEN_FAILED, EACCES, false},
        {Fail::write, FILE_ATOMIC_WRITE_FAILED, ENOSPC, false},
        {Fail::fsync, FILE_ATOMIC_WRITE_FAILED, EIO, false},
        {Fail::rename, FILE_ATOMIC_RENAME_FAILED, EXDEV, false},
        {Fail::fsync_dir, FILE_ATOMIC_DIR_SYNC_FAILED, EIO, true},
    };
    const FILE_ATOMIC_OPS_S ops = failing_ops();
    const std::string old_text = "old content, longer than the new one\n";
    const std::string new_text = "new\n";
    for (const auto& c : cases) {
        // Adds the enum's index to any failure message, so the failing case can be identified.
        SCOPED_TRACE(static_cast<int>(c.fail));
        // A fresh directory for each case keeps one case's leftovers out of the next.
        TempDir dir("/tmp/ravu_fatomic_");
        const std::string target = dir.file("conf");
        write_file(target, old_text);
        s_fail = c.fail;
        INT_T err = 0;
        EXPECT_EQ(file_write_atomic(&ops, target.c_str(), dir.path().c_str(), new_text.data(),
                                    new_text.size(), &err),
                  c.result);
        // Restored right after the call, so later cases and tests run the real POSIX steps.
        s_fail = Fail::none;
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(read_file(target), c.replaced ? new_text : old_text);
        EXPECT_FALSE(exists(target + ".tmp")); // cleared by the table's remove step
    }
}

TEST(FileAtomic, WithoutARemoveStepTheTemporaryStaysForTheCaller)
{
    TempDir dir("/tmp/ravu_fatomic_");
    const std::string target = dir.file("db");
    write_file(target, "old");
    FILE_ATOMIC_OPS_S ops = failing_ops();
    // With no remove step, the rename failure leaves the fully written temporary in place for the
    // caller.
    ops.remove = nullptr;
    s_fail = Fail::rename;
    EXPECT_EQ(file_write_atomic(&ops, target.c_str(), dir.path().c_str(), "new", 3, nullptr),
              FILE_ATOMIC_RENAME_FAILED);
    s_fail = Fail::none;
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(target + ".tmp"), "new");
}

// Content written in pieces by the caller: all of it replaces the file; a
// fill that fails part way leaves the old file whole and no temporary.
TEST(FileAtomic, FilledInPiecesOrNotAtAll)
{
    TempDir dir("/tmp/ravu_fatomic_");
    const std::string target = dir.file("copy");
    write_file(target, "old content\n");
    struct Fill {
        int pieces;
        bool fail_last;
    };
    const auto fill = [](FILE* f, void* ctx) -> INT_T {
        const auto* want = static_cast<const Fill*>(ctx);
        for (int i = 0; i < want->pieces; ++i) {
            // With fail_last set, the last piece is never written, and the callback fails with
            // ENOSPC, which the call reports as WRITE_FAILED.
            if (want->fail_last && i == want->pieces - 1) {
                errno = ENOSPC;
                return -1;
            }
            // Piece i is 1000 copies of 'a' + i, so three pieces give 3000 bytes: a's, then b's,
            // then c's.
            const std::string piece(1000, static_cast<char>('a' + i));
            if (file_atomic_posix_ops()->write(f, piece.data(), piece.size()) != piece.size()) {
                return -1;
            }
        }
        return 0;
    };
    Fill broken{3, true};
    INT_T err = 0;
    EXPECT_EQ(
        file_fill_atomic(file_atomic_posix_ops(), target.c_str(), dir.path().c_str(), fill, &broken, &err),
        FILE_ATOMIC_WRITE_FAILED);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(read_file(target), "old content\n");
    EXPECT_FALSE(exists(target + ".tmp"));
    // Filling the same target after the failed fill shows that the failure left nothing blocking a
    // later replacement.
    Fill whole{3, false};
    EXPECT_EQ(
        file_fill_atomic(file_atomic_posix_ops(), target.c_str(), dir.path().c_str(), fill, &whole, nullptr),
        FILE_ATOMIC_OK);
    EXPECT_EQ(read_file(target), std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
    EXPECT_FALSE(exists(target + ".tmp"));
}

} // namespace

} // namespace file_atomic_test
