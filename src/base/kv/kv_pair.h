// A small value rewritten on a command's road (the command guard's floor),
// kept beside the store in a file of its own, "<name>.pair": two fixed slots
// in separate sectors, written in turn in place, each with a sequence number
// and a CRC. A write costs one fdatasync; the reader takes the newest valid
// slot, so a power cut during a write leaves the slot written before it.
// The file is made whole (by an atomic replace) by the first write. Runs under
// the store's lock; one writer per name.
#pragma once

#include "base/types.h"

// OPRT_OK; OPRT_KVS_KEY_NOT_FOUND when no file was made; OPRT_INVALID_PARM
// when the store is not open or the name is not [a-z0-9_] of 1 to 32;
// OPRT_COM_ERROR when the file can't be read or holds no valid slot.
OPERATE_RET kvs_pair_read(const CHAR_T* name, UINT64_T* value);
// OPRT_OK once the value is durable; OPRT_COM_ERROR (logged) otherwise, the
// value before it then still read.
OPERATE_RET kvs_pair_write(const CHAR_T* name, UINT64_T value);
