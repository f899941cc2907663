// Redo record of the key-value database ("ravu_user.db_jnl"). Before a change
// touches the database file, the header it will write (the used part) and the
// data it will write into a slot are stored here with a CRC and made durable.
// A crash while the database file is being changed then leaves a record that
// the next open writes again, so every value ends up old or new and the header
// is never left torn. A torn record is ignored: the database was not yet
// touched. The record names the two headers (before and after) it may be
// applied over, so a stale record never lands on another state of the file.
#pragma once

#include "base/kv/kv_db_format.h"

#include <cstdio>

namespace kvdb
{

// A header as it stands in the file: its CRC and write count.
struct HdId {
    UINT_T crc32;
    UINT_T wr_count;
};

inline HdId hd_id(const DATA_HD_S& hd)
{
    return HdId{hd.crc32, hd.wr_count};
}

struct Change {
    const DATA_HD_S* hd; // header to write, sealed
    UINT_T hd_len;       // bytes of it the record keeps (hd_used_len of the larger count)
    HdId accept_a;       // headers the record may be applied over
    HdId accept_b;
    UINT_T data_off; // slot bytes to write, if any
    const BYTE_T* data;
    UINT_T data_len;
};

// Stores the record and makes it durable; 0 or -1.
OPERATE_RET journal_write(FILE* jf, const Change& c);
// Marks the record spent (after a restore, a new header or a migration); 0 or -1.
OPERATE_RET journal_clear(FILE* jf);
// At open, before the header is read: finishes the change the record names
// when the database file is torn or holds the header before it. 0 (also when
// there was nothing to do) or -1 on an I/O error.
OPERATE_RET journal_replay(FILE* jf, FILE* db);
// Writes the change's slot bytes and hd_bytes of its header into the database
// file and makes them durable; 0 or -1.
OPERATE_RET change_apply(FILE* db, const Change& c, UINT_T hd_bytes);

} // namespace kvdb
