// Rounding a size up to the alignment the media platform asks of strides and buffers.
#pragma once

#include "platform/media/mpi_types.h"

// v rounded up to a multiple of a (a > 0).
constexpr HI_U32 AlignUp(HI_U32 v, HI_U32 a)
{
    return (v + a - 1) / a * a;
}
