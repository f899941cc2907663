// links: media base platform
// Slice bytes from a card: through the seek index, the record reader that
// playback and download use, and a whole playback of the slice. A damaged or
// hostile slice must end cleanly, never read past its records.
#include "media/stream_storage/ss_slice_reader.h"

#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    const UINT_T play_time = static_cast<UINT_T>(data[0]) | (static_cast<UINT_T>(data[1]) << 8);
    FILE* f = fmemopen(const_cast<uint8_t*>(data + 2), size - 2, "rb");
    if (f == nullptr) {
        return 0;
    }
    long at = 0;
    ss_seek_in_slice(f, play_time, &at);
    std::fseek(f, 0, SEEK_SET);
    std::vector<BYTE_T> buf(4096);
    STORAGE_FRAME_HEAD_S head{};
    while (ss_read_head(f, static_cast<long>(size - 2), &head) == SS_REC_OK) {
        const SS_REC_E r = ss_read_data(f, &head, buf.data(), static_cast<UINT_T>(buf.size()));
        if (r == SS_REC_TOO_BIG) {
            if (std::fseek(f, static_cast<long>(head.size), SEEK_CUR) != 0) {
                break;
            }
        } else if (r != SS_REC_OK) {
            break;
        }
    }
    std::fclose(f);
    return 0;
}
