// The online log service's files: upload texts that could not be sent, as
// records ending "/" in "logseq<N>" (at most 1024 bytes each, at most 16
// files), the counters in the 64-byte block "log_seq_stat", and the
// provisioning record "net_cfg_log". The path is a prefix ending in "/".
#pragma once

#include "base/types.h"

#include <string>

#define LOG_SEQ_FILE_MAX 1024
#define LOG_SEQ_FILES_MAX 16
#define LOG_SEQ_STAT_LEN 64

// Codes of the record files.
#define OPRT_LOG_SEQ_NO_FILE (-7)
#define OPRT_LOG_SEQ_FULL (-999)
#define OPRT_LOG_SEQ_SHORT_WRITE (-1000)
#define OPRT_LOG_SEQ_OPEN (-1001)

typedef struct {
    UINT_T max;   // files held
    UINT_T first; // index of the oldest
    UINT_T last;  // index written to
} LOG_SEQ_STAT_S;

std::string log_seq_file(const std::string& prefix, UINT_T index);
std::string log_seq_stat_file(const std::string& prefix);
// Read and written through this one name.
std::string net_cfg_log_file(const std::string& prefix);

// Appends text and its "/" when the file stays within 1024 bytes; flushed
// and synced.
OPERATE_RET log_seq_append(const std::string& file, const std::string& text);
// The whole content with the last "/" dropped. A file of size 0 or above
// 1024 bytes is removed (-1); a short read or a last byte other than "/"
// gives -1; a missing one -7.
OPERATE_RET log_seq_read(const std::string& file, std::string* out);

// The counters as the block holds them: -1 when it is missing, unreadable or
// its counters are impossible (more than 16 files, last before first).
OPERATE_RET log_seq_stat_parse(const std::string& block, LOG_SEQ_STAT_S* out);
OPERATE_RET log_seq_stat_read(const std::string& prefix, LOG_SEQ_STAT_S* out);
// Written whole or not at all: temporary file, sync, rename, folder sync.
OPERATE_RET log_seq_stat_write(const std::string& prefix, const LOG_SEQ_STAT_S& st);
// The counters of the "logseq<N>" files present, oldest index first.
LOG_SEQ_STAT_S log_seq_stat_rebuild(const std::string& prefix);
