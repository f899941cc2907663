// The power-cut model of the test kit's file seam. While it runs it remembers, for
// every file under its root, the length the last fsync made durable, and for
// every entry created, renamed or removed there whether the directories
// holding it were fsynced afterwards. After a sticky cut the tree is rewritten
// as a card may be found when power returns: a file's tail beyond its durable
// length is kept, cut at some byte or zero-filled; an entry change no
// directory fsync covered is kept or undone. The choices follow a seed.
#include "common/fileio/fio_power_cut.h"

#include "base/log/log.h"
#include "common/fileio/fio_fault.h"
#include "common/fileio/fio_power_cut_model.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Each kind is undone differently by undo_change.
enum class DirOp { MakeDir, RemoveDir, Create, Rename, Unlink };

// One entry change, stored in the order made; it counts as durable once a fsync of the old name's
// directory followed and, for a rename, also one of the new name's directory.
struct EntryChange {
    DirOp op;
    std::string a;       // the path (rename: the old name)
    std::string b;       // rename: the new name
    ino_t ino = 0;       // the file or directory concerned
    std::string stash_a; // unlink: the removed file; rename: an overwritten target
    bool synced_a = false;
    bool synced_b = false;
    bool durable() const { return synced_a && (op != DirOp::Rename || synced_b); }
};

// `written` is the size seen after the last write or truncate; `durable` is the size at the last
// fsync, and only bytes beyond it may be damaged.
struct FileState {
    long written = 0;
    long durable = 0;
};

// `on` is atomic so active() can check it without the lock; every other field is used under
// `lock`. Files are keyed by inode, so a rename keeps their state. The stash is root +
// ".power_cut_stash", which under_root rejects, so damage_files never walks it.
struct PowerModel {
    std::mutex lock;
    std::atomic<bool> on{false};
    std::string root;
    std::string stash;
    UINT64_T stash_seq = 0;
    std::map<ino_t, FileState> files;
    std::vector<EntryChange> changes;
};

PowerModel s_pm;

using Lock = std::lock_guard<std::mutex>;

// Strips trailing slashes but keeps a lone "/": "/a/b//" becomes "/a/b", so recorded paths compare
// equal with the directory paths dir_synced receives.
std::string trimmed(const char* path)
{
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    return p;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parent_of(const std::string& p)
{
    const size_t cut = p.rfind('/');
    return cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
}

// The root itself is not under it, and "/rootx/f" is not under "/root" because the character after
// the prefix must be '/'.
bool under_root(const std::string& p)
{
    return p.size() > s_pm.root.size() && p.compare(0, s_pm.root.size(), s_pm.root) == 0 &&
           p[s_pm.root.size()] == '/';
}

// Uses lstat, so a symlink is judged itself; 0 means nothing is at the path, which undo_change
// reads as a free name.
ino_t ino_of_path(const std::string& p)
{
    struct stat st {
    };
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool fd_stat(FILE* f, struct stat* st)
{
    return f != nullptr && ::fstat(::fileno(f), st) == 0;
}

// Sequence 0 means no link was made; the empty path it yields makes undo_change skip any restore.
std::string stash_path(UINT64_T seq)
{
    return seq == 0 ? std::string() : s_pm.stash + "/" + std::to_string(seq);
}

// A hard link in the stash keeps a file an undo may bring back: its number
// in the stash, 0 when none was made.
UINT64_T stash_link(const std::string& p)
{
    // The number advances even when link fails, so no stash name is ever reused within one run.
    const UINT64_T seq = ++s_pm.stash_seq;
    return ::link(p.c_str(), stash_path(seq).c_str()) == 0 ? seq : 0;
}

// Names are gathered and the directory closed before recursing, so it is not changed while it is
// read; failures are ignored.
void remove_tree(const std::string& p)
{
    struct stat st {
    };
    if (::lstat(p.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(p.c_str())) {
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                    names.emplace_back(e->d_name);
                }
            }
            ::closedir(d);
            for (const auto& n : names) {
                remove_tree(p + "/" + n);
            }
        }
        ::rmdir(p.c_str());
    } else {
        ::unlink(p.c_str());
    }
}

bool is_dir(const std::string& p)
{
    struct stat st {
    };
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each case first checks that the tree still looks as the change left it, so an entry replaced
// later is left alone.
void undo_change(const EntryChange& c)
{
    switch (c.op) {
    case DirOp::MakeDir:
        PR_NOTICE("power cut: directory %s lost", c.a.c_str());
        // Removes the whole tree, including any files created inside it.
        remove_tree(c.a);
        break;
    case DirOp::Create:
        if (ino_of_path(c.a) == c.ino) {
            PR_NOTICE("power cut: file %s lost", c.a.c_str());
            ::unlink(c.a.c_str());
        }
        break;
    case DirOp::Rename:
        // The move back happens only if the new name still holds the moved inode, the old name's
        // directory exists and the old name is free; an overwritten target then returns from its
        // stash link.
        if (ino_of_path(c.b) == c.ino && is_dir(parent_of(c.a)) && ino_of_path(c.a) == 0) {
            PR_NOTICE("power cut: %s back to %s", c.b.c_str(), c.a.c_str());
            ::rename(c.b.c_str(), c.a.c_str());
            if (!c.stash_a.empty()) {
                ::link(c.stash_a.c_str(), c.b.c_str());
            }
        }
        break;
    case DirOp::Unlink:
        // The removed file comes back through its stash hard link, so it has the same inode and
        // the data it had.
        if (!c.stash_a.empty() && is_dir(parent_of(c.a)) && ino_of_path(c.a) == 0) {
            PR_NOTICE("power cut: %s back", c.a.c_str());
            ::link(c.stash_a.c_str(), c.a.c_str());
        }
        break;
    case DirOp::RemoveDir:
        // Brings back only an empty directory with mode 0755; the files it held are not restored.
        if (is_dir(parent_of(c.a)) && ino_of_path(c.a) == 0) {
            PR_NOTICE("power cut: directory %s back", c.a.c_str());
            ::mkdir(c.a.c_str(), 0755);
        }
        break;
    }
}

// True when the tail was changed.
bool damage_tail(const std::string& p, const FileState& fs, std::mt19937& rng)
{
    struct stat st {
    };
    // A tail exists only beyond the durable length; a file no longer than that is left untouched.
    if (::lstat(p.c_str(), &st) != 0 || st.st_size <= fs.durable) {
        return false;
    }
    const long len = static_cast<long>(st.st_size);
    switch (rng() % 3) {
    case 0:
        return false; // the tail reached the card
    case 1: {
        // With durable 100 and length 150, the cut falls in 100..149: at least one tail byte is
        // lost and every durable byte stays.
        const long cut = fs.durable + static_cast<long>(rng() % static_cast<unsigned>(len - fs.durable));
        PR_NOTICE("power cut: %s cut from %ld to %ld bytes", p.c_str(), len, cut);
        return ::truncate(p.c_str(), cut) == 0;
    }
    default: {
        // Keeps the length and overwrites bytes from durable up to the length with zeros.
        PR_NOTICE("power cut: %s zero from %ld to %ld", p.c_str(), fs.durable, len);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            const std::vector<char> zeros(static_cast<size_t>(len - fs.durable), 0);
            if (::pwrite(fd, zeros.data(), zeros.size(), fs.durable) < 0) {
                PR_ERR("power cut: zero fill of %s failed", p.c_str());
            }
            ::close(fd);
        }
        return true;
    }
    }
}

// The number of files whose tail was changed.
int damage_files(const std::string& dir, std::mt19937& rng)
{
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return 0;
    }
    int changed = 0;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end()); // the seed alone decides, not the directory order
    for (const auto& n : names) {
        const std::string p = dir + "/" + n;
        struct stat st {
        };
        if (::lstat(p.c_str(), &st) != 0) {
            continue;
        }
        // Symlinks are not followed, and only regular files the model tracks by inode can be
        // damaged.
        if (S_ISDIR(st.st_mode)) {
            changed += damage_files(p, rng);
        } else if (S_ISREG(st.st_mode)) {
            // The lookup is by inode, so a file renamed since its fsync keeps its durable length.
            const auto it = s_pm.files.find(st.st_ino);
            if (it != s_pm.files.end() && damage_tail(p, it->second, rng)) {
                ++changed;
            }
        }
    }
    return changed;
}

// The state of an open file the model follows, and its size; null when none
// (called with the lock held).
FileState* tracked(FILE* f, long* size)
{
    // Follows only files that opened() saw under the root; `size` is the current fstat size.
    struct stat st {
    };
    if (!s_pm.on || !fd_stat(f, &st)) {
        return nullptr;
    }
    const auto it = s_pm.files.find(st.st_ino);
    if (it == s_pm.files.end()) {
        return nullptr;
    }
    *size = static_cast<long>(st.st_size);
    return &it->second;
}

void reset_locked()
{
    // Clearing `on` first makes active() report false; removing the stash drops every link taken
    // for undo.
    s_pm.on = false;
    if (!s_pm.stash.empty()) {
        remove_tree(s_pm.stash);
    }
    s_pm.root.clear();
    s_pm.stash.clear();
    s_pm.files.clear();
    s_pm.changes.clear();
}

void record(EntryChange c)
{
    s_pm.changes.push_back(std::move(c));
}

} // namespace

namespace
{

// A created file gets a Create change; created or truncated files start with nothing durable; a
// file reopened without truncation keeps its state.
void opened(const char* path, FILE* f, bool created, bool truncated)
{
    struct stat st {
    };
    Lock g(s_pm.lock);
    const std::string p = trimmed(path);
    if (!s_pm.on || !under_root(p) || !fd_stat(f, &st)) {
        return;
    }
    if (created) {
        record({DirOp::Create, p, {}, st.st_ino, {}});
    }
    auto it = s_pm.files.find(st.st_ino);
    if (it == s_pm.files.end() || created || truncated) {
        const long size = static_cast<long>(st.st_size);
        // A 200-byte file first opened without truncation becomes {200, 200}, all of it taken as
        // durable; opened with "w" it becomes {0, 0}.
        s_pm.files[st.st_ino] = FileState{size, created || truncated ? 0 : size};
    }
}

void written(FILE* f)
{
    Lock g(s_pm.lock);
    long size = 0;
    if (FileState* fs = tracked(f, &size)) {
        // Stores the file's size after the write, so a write inside the file does not grow
        // `written`.
        fs->written = size;
    }
}

void file_synced(FILE* f)
{
    Lock g(s_pm.lock);
    long size = 0;
    if (FileState* fs = tracked(f, &size)) {
        // A fsync makes everything up to the current size durable.
        fs->written = size;
        fs->durable = size;
    }
}

void truncated(FILE* f, long len)
{
    Lock g(s_pm.lock);
    long size = 0;
    if (FileState* fs = tracked(f, &size)) {
        fs->written = len;
        // A truncate below the durable length lowers it, and growing leaves it: durable 100 with
        // len 50 gives 50, with len 300 it stays 100.
        fs->durable = std::min(fs->durable, len);
    }
}

void dir_synced(const char* dir)
{
    Lock g(s_pm.lock);
    if (!s_pm.on) {
        return;
    }
    const std::string d = trimmed(dir);
    // Covers every change recorded so far whose directory is `d`; paths are compared as strings,
    // so the same directory named another way does not match.
    for (EntryChange& c : s_pm.changes) {
        c.synced_a = c.synced_a || parent_of(c.a) == d;
        c.synced_b = c.synced_b || (c.op == DirOp::Rename && parent_of(c.b) == d);
    }
}

void made_dir(const char* path)
{
    Lock g(s_pm.lock);
    const std::string p = trimmed(path);
    if (s_pm.on && under_root(p)) {
        record({DirOp::MakeDir, p, {}, ino_of_path(p), {}});
    }
}

void removed_dir(const char* path)
{
    Lock g(s_pm.lock);
    const std::string p = trimmed(path);
    if (s_pm.on && under_root(p)) {
        // No stash is taken for a removed directory.
        record({DirOp::RemoveDir, p, {}, 0, {}});
    }
}

UINT64_T before_rename(const char* to)
{
    Lock g(s_pm.lock);
    const std::string b = trimmed(to);
    struct stat st {
    };
    // An overwritten target comes back if the rename is undone.
    if (s_pm.on && under_root(b) && ::lstat(b.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return stash_link(b);
    }
    return 0;
}

void renamed(const char* from, const char* to, bool ok, UINT64_T seq)
{
    Lock g(s_pm.lock);
    const std::string a = trimmed(from);
    const std::string b = trimmed(to);
    // A rename into or out of the root is recorded with the inode now at the new name; when it
    // failed or the model is off, the stash link of the overwritten target is dropped.
    if (s_pm.on && ok && (under_root(a) || under_root(b))) {
        record({DirOp::Rename, a, b, ino_of_path(b), stash_path(seq)});
    } else if (seq != 0) {
        ::unlink(stash_path(seq).c_str());
    }
}

UINT64_T before_remove(const char* path)
{
    Lock g(s_pm.lock);
    const std::string p = trimmed(path);
    // Linking before the unlink keeps the file's data alive for an undo.
    return s_pm.on && under_root(p) ? stash_link(p) : 0;
}

void removed(const char* path, bool ok, UINT64_T seq)
{
    Lock g(s_pm.lock);
    const std::string p = trimmed(path);
    if (s_pm.on && ok && under_root(p)) {
        record({DirOp::Unlink, p, {}, 0, stash_path(seq)});
    } else if (seq != 0) {
        ::unlink(stash_path(seq).c_str());
    }
}

} // namespace

namespace fio_pc
{

bool active()
{
    return s_pm.on.load(std::memory_order_acquire);
}

void before(FIO_CALL_S* call)
{
    switch (call->op) {
    case FIO_OP_OPEN: {
        struct stat st {
        };
        // A note of 1 means the path existed before the open; after reads a note of 0 as a new
        // file.
        call->note = ::lstat(call->path, &st) == 0 ? 1 : 0;
        break;
    }
    case FIO_OP_RENAME:
        call->note = before_rename(call->to);
        break;
    case FIO_OP_REMOVE:
        call->note = before_remove(call->path);
        break;
    default:
        break;
    }
}

void after(const FIO_CALL_S* call)
{
    const bool ok = call->ok != FALSE;
    switch (call->op) {
    case FIO_OP_OPEN:
        // Only a mode starting with 'w' counts as truncating; "a" or "r+" do not.
        opened(call->path, call->file, call->note == 0, call->mode[0] == 'w');
        break;
    case FIO_OP_WRITE:
        written(call->file);
        break;
    case FIO_OP_FSYNC:
        // A fsync with a file syncs that file; without one, `path` names the directory that was
        // synced.
        if (ok && call->file != nullptr) {
            file_synced(call->file);
        } else if (ok) {
            dir_synced(call->path);
        }
        break;
    case FIO_OP_TRUNCATE:
        if (ok) {
            truncated(call->file, call->len);
        }
        break;
    case FIO_OP_MKDIR:
        if (ok) {
            made_dir(call->path);
        }
        break;
    case FIO_OP_RMDIR:
        if (ok) {
            removed_dir(call->path);
        }
        break;
    case FIO_OP_RENAME:
        // Rename and remove are passed on even when they failed, so their stash links can be
        // dropped.
        renamed(call->path, call->to, ok, call->note);
        break;
    case FIO_OP_REMOVE:
        removed(call->path, ok, call->note);
        break;
    default:
        break;
    }
}

} // namespace fio_pc

INT_T fio_power_model_start(const CHAR_T* root)
{
    fio_fault_seam_install();
    // The seam is installed even when the root is refused; the root must be absolute.
    if (root == nullptr || root[0] != '/') {
        return -1;
    }
    Lock g(s_pm.lock);
    // Ends any earlier model and removes its stash.
    reset_locked();
    s_pm.root = trimmed(root);
    s_pm.stash = s_pm.root + ".power_cut_stash";
    // A stash left from an earlier run is removed first; mkdir fails when anything still remains
    // there.
    remove_tree(s_pm.stash);
    if (::mkdir(s_pm.stash.c_str(), 0700) != 0) {
        s_pm.root.clear();
        s_pm.stash.clear();
        return -1;
    }
    // The model starts only once the root and the stash are set.
    s_pm.on = true;
    return 0;
}

namespace
{

INT_T apply_cut(UINT_T seed, bool lose_every_entry)
{
    Lock g(s_pm.lock);
    if (!s_pm.on) {
        return -1;
    }
    // From here on active() reports false, so the model records no further calls.
    s_pm.on = false;
    std::mt19937 rng(seed);
    INT_T changed = 0;
    // Changes are undone newest first: after a create then a rename, the rename moves the file
    // back to its created name before the create removes it.
    for (auto it = s_pm.changes.rbegin(); it != s_pm.changes.rend(); ++it) {
        // A coin is drawn only for changes that are not durable, and never when every entry is
        // lost, so the tail choices that follow depend on both.
        if (!it->durable() && (lose_every_entry || (rng() & 1u) != 0)) {
            undo_change(*it);
            ++changed;
        }
    }
    // Tails are damaged in the tree as already undone; a file brought back from the stash is found
    // by its inode.
    changed += damage_files(s_pm.root, rng);
    // Removing the stash leaves restored files intact, since they are hard links to the same data.
    reset_locked();
    return changed;
}

} // namespace

INT_T fio_power_cut_apply(UINT_T seed)
{
    return apply_cut(seed, false);
}

INT_T fio_power_cut_apply_losing_entries(UINT_T seed)
{
    return apply_cut(seed, true);
}

long fio_power_durable_length(const CHAR_T* path)
{
    struct stat st {
    };
    if (path == nullptr || ::lstat(path, &st) != 0) {
        return -1;
    }
    Lock g(s_pm.lock);
    const auto it = s_pm.files.find(st.st_ino);
    // -1 when the model is off, the file is missing, or the model does not follow it.
    return s_pm.on && it != s_pm.files.end() ? it->second.durable : -1;
}

VOID_T fio_power_model_stop(VOID_T)
{
    Lock g(s_pm.lock);
    // The tree is left as it is; only the stash and the model's records go.
    reset_locked();
}
