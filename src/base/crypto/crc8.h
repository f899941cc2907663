// CRC-8 Dallas/Maxim (polynomial 0x31 reflected, initial 0, no final inversion).
#pragma once

#include "base/types.h"

BYTE_T get_crc_8(const BYTE_T* data, USHORT_T len);
