// The seam's side of the power-cut model (kv_db_power_cut.cpp): every
// successful file or directory call is told here, so the model knows what a
// fsync made durable. Not for other modules; tests use the kvf_power_* calls.
#pragma once

#include <cstdio>
#include <string>

namespace kvf_pc
{

// True while a model runs (a cheap check before the calls below).
bool active();

// Before an open or a rename: whether the path exists.
bool exists(const char* path);
// A file was opened; created: it did not exist; truncated: opened with "w".
void opened(const char* path, FILE* f, bool created, bool truncated);
// After a write, a fsync or a truncation of an open file.
void written(FILE* f);
void file_synced(FILE* f);
void truncated(FILE* f, long len);
void dir_synced(const char* dir);
void made_dir(const char* path);
void removed_dir(const char* path);
// Before a rename or unlink: a link to what it would take away (empty when
// nothing), kept for an undo; after it, whether it was done.
std::string before_rename(const char* to);
void renamed(const char* from, const char* to, bool ok, const std::string& stash);
std::string before_remove(const char* path);
void removed(const char* path, bool ok, const std::string& stash);

} // namespace kvf_pc
