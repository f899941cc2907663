/*
 * Reads slice files back record by record and derives playback positions and open-event lengths
 * from them. ss_read_head reports a record only when its whole header and data lie inside the
 * file, so a short or zero-filled tail ends a walk instead of failing it. ss_seek_in_slice and
 * ss_open_event_length both walk a slice with ss_read_head, skipping each record's data by seeking
 * past it. ss_seek_in_slice indexes I-frame offsets to choose where playback starts, and
 * ss_open_event_length reads the last timestamp of an event's highest slice to give its length in
 * seconds.
 */
#include "media/stream_storage/ss_slice_reader.h"

#include "base/fileio/file_io.h"
#include "base/log/log.h"
#include "base/media_frame.h"
#include "media/stream_storage/ss_layout.h"

#include <algorithm>
#include <array>
#include <string>

// On SS_REC_OK the file is left just past the header, so the caller must then read or skip
// head->size bytes before the next call.
SS_REC_E ss_read_head(FILE* f, long file_len, STORAGE_FRAME_HEAD_S* head)
{
    const long at = std::ftell(f);
    if (at < 0 || file_len - at < static_cast<long>(sizeof(*head))) {
        return SS_REC_END;
    }
    if (fio_read(f, head, sizeof(*head)) != static_cast<INT_T>(sizeof(*head))) {
        return SS_REC_END;
    }
    // The recorder never writes an empty frame: a size 0 is a zero-filled tail.
    if (head->size == 0) {
        return SS_REC_END;
    }
    // Done in 64 bits so a size near the UINT_T limit cannot wrap; file_len - at is at least 24
    // here. With 100 bytes left and size 80, 24 + 80 = 104 > 100, so the record counts as the end.
    if (static_cast<UINT64_T>(file_len - at) < sizeof(*head) + static_cast<UINT64_T>(head->size)) {
        return SS_REC_END;
    }
    return SS_REC_OK;
}

// Expects f just past the header that ss_read_head returned; on SS_REC_TOO_BIG nothing is read and
// f stays at the start of the data.
SS_REC_E ss_read_data(FILE* f, const STORAGE_FRAME_HEAD_S* head, BYTE_T* buf, UINT_T cap)
{
    if (head->size > cap) {
        return SS_REC_TOO_BIG;
    }
    return fio_read(f, buf, head->size) == static_cast<INT_T>(head->size) ? SS_REC_OK : SS_REC_END;
}

INT_T ss_seek_in_slice(FILE* f, UINT_T play_time, long* offset)
{
    const long total = fio_size(f);
    if (total < 0 || fio_seek(f, 0, SEEK_SET) != 0) {
        return -1;
    }
    PR_DEBUG("fileTotolLen = %ld", total);
    struct IFrame {
        long off;
        UINT64_T ts;
    };
    std::array<IFrame, SS_SEEK_MAX_I_FRAMES> index{};
    UINT_T count = 0;
    // Start of the next header; after each record the loop seeks there itself, because
    // ss_read_head leaves f only past the header.
    long pos = 0;
    for (;;) {
        STORAGE_FRAME_HEAD_S head{};
        const long at = pos;
        if (ss_read_head(f, total, &head) != SS_REC_OK) {
            // A header may claim more than SS_MAX_RECORD_SIZE even in a short tail.
            if (total - at >= static_cast<long>(sizeof(head)) && head.size > SS_MAX_RECORD_SIZE) {
                PR_ERR("date too big [%u]", head.size);
                return -1;
            }
            break;
        }
        if (head.size > SS_MAX_RECORD_SIZE) {
            PR_ERR("date too big [%u]", head.size);
            return -1;
        }
        if (head.type == E_VIDEO_I_FRAME) {
            // Only the first SS_SEEK_MAX_I_FRAMES (50) I-frames are indexed, so a play_time beyond
            // the 50th falls back to the last indexed one.
            if (count < index.size()) {
                index[count++] = {at, head.timestamp};
            } else {
                PR_DEBUG("INum[%u] overflow max[%d]", count, SS_SEEK_MAX_I_FRAMES);
            }
        }
        pos = at + static_cast<long>(sizeof(head)) + static_cast<long>(head.size);
        if (fio_seek(f, pos, SEEK_SET) != 0) {
            PR_ERR("fseek failed");
            return -1;
        }
    }
    long target = 0;
    // Picks the I-frame just before the first one at or after play_time. With I-frames at 10 s, 12
    // s and 14 s and play_time 13, i = 2 matches and the 12 s frame is chosen. A time at or before
    // the first frame gives the first, one after all of them gives the last, and a slice without
    // I-frames gives offset 0.
    if (count > 0) {
        target = index[count - 1].off;
        if (play_time <= index[0].ts / 1000) {
            target = index[0].off;
        } else {
            for (UINT_T i = 1; i < count; ++i) {
                if (index[i].ts / 1000 >= play_time) {
                    target = index[i - 1].off;
                    break;
                }
            }
        }
    }
    PR_DEBUG("seek I frame NUM[%u] totolOff = %ld", count, target);
    if (fio_seek(f, target, SEEK_SET) != 0) {
        return -1;
    }
    *offset = target;
    return 0;
}

INT_T ss_open_event_length(const CHAR_T* event_dir, UINT_T start)
{
    // Slice numbers are seconds from the event's start, so the highest number is a lower bound on
    // the length; it is returned as is when that slice cannot be opened or holds no usable record.
    const INT_T top = ss_max_slice_number(event_dir);
    char name[24]; // room for any INT_T
    std::snprintf(name, sizeof(name), "/%04d.media", top);
    FILE* f = fio_open((std::string(event_dir) + name).c_str(), "rb", nullptr);
    if (f == nullptr) {
        return top;
    }
    const long total = fio_size(f);
    bool any = false;
    UINT64_T last_ms = 0;
    if (total > 0 && fio_seek(f, 0, SEEK_SET) == 0) {
        STORAGE_FRAME_HEAD_S head{};
        while (ss_read_head(f, total, &head) == SS_REC_OK) {
            any = true;
            last_ms = head.timestamp;
            if (fio_seek(f, static_cast<long>(head.size), SEEK_CUR) != 0) {
                break;
            }
        }
    }
    fio_close(f);
    if (!any || last_ms / 1000 < start) {
        return top;
    }
    // The last record's whole second counts.
    const UINT64_T covered = last_ms / 1000 - start + 1;
    return std::max<INT_T>(top, static_cast<INT_T>(std::min<UINT64_T>(covered, 9999)));
}
