// What the cloud library calls in the layers above it. The media library
// defines these; a test of the cloud library defines its own.
#pragma once

#include "base/types.h"

// Number of video channels of the frame ring buffer, for the skill text.
INT_T ravu_ipc_ring_buffer_get_video_num_skill(VOID_T);
