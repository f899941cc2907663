// Migration of older database files to version 2, done on an image of the whole
// file in memory so that the caller can replace the file in one step.
#pragma once

#include "base/kv/kv_db_format.h"

#include <vector>

namespace kvdb
{

// img holds a version-0 or version-1 file. On success (0) img is the
// version-2 file and hd its header: plain values encrypted under key, free
// slots filled with 'X'. -8 a damaged version-0 file; -10 a damaged version-1
// header; -9 a value fails its CRC or can't be re-stored.
OPERATE_RET migrate_image(std::vector<BYTE_T>& img, DATA_HD_S& hd, const BYTE_T* key);

} // namespace kvdb
