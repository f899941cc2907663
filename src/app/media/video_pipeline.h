// The application's names for the video path by input format. The path
// itself (input, processing layout, encoders, stream thread) is the capture
// layer's; these only start and stop it.
#pragma once

#include "base/types.h"

// Starts the path for a width x height input; vi_config is unused (the path
// reads the board's BT656 set-up itself). 0, or -1 when the input does not start.
INT_T Video_Init(UINT_T width, UINT_T height, VOID_T* vi_config);
// Stream thread, overlays, binds, encoders, processing group and input, stopped.
VOID_T Video_UnInit(VOID_T);
// Called on live start, stop and after a rebuild with viewers; nothing to do.
VOID_T CtrVENC(INT_T on);
