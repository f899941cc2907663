// links: device device_core base platform
// The online log service's stored files as they may be found after a crash
// or on a damaged card: the first byte picks the file ("log_seq_stat" block
// or a "logseq<N>" record file), the rest is its content. Reading refuses or
// removes what is out of form; the counters read are always possible ones.
#include "device/jobs/log_seq_store.h"
#include "scratch_dir.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const dir = fuzzdir::make("ravu_fuzz_logseq_", false);
    if (dir == nullptr || size == 0) {
        return 0;
    }
    const std::string prefix = std::string(dir) + "/";
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        std::ofstream(log_seq_stat_file(prefix), std::ios::binary | std::ios::trunc) << body;
        LOG_SEQ_STAT_S st = {};
        if (log_seq_stat_read(prefix, &st) == OPRT_OK && (st.max > LOG_SEQ_FILES_MAX || st.last < st.first)) {
            abort();
        }
        std::remove(log_seq_stat_file(prefix).c_str());
    } else {
        const std::string file = log_seq_file(prefix, data[0] % 16);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
        std::string out;
        if (log_seq_read(file, &out) == OPRT_OK && out.size() + 1 != body.size()) {
            abort();
        }
        const LOG_SEQ_STAT_S st = log_seq_stat_rebuild(prefix);
        if (st.max > LOG_SEQ_FILES_MAX) {
            abort();
        }
        for (UINT_T i = 0; i < LOG_SEQ_FILES_MAX; ++i) {
            std::remove(log_seq_file(prefix, i).c_str());
        }
    }
    return 0;
}
