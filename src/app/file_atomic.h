// Whole-file replacement that survives a power cut: the new content goes to a
// temporary file beside the target, is synced, and is renamed over the target,
// so the file holds either the old or the new content, never a part.
#pragma once

#include "base/types.h"

#include <cstddef>

OPERATE_RET WriteFileAtomic(const CHAR_T* device_path, const void* data, size_t len);
