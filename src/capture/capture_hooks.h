// What the capture pipeline needs of the application, which defines these
// functions (tests of the pipeline define their own).
#pragma once

#include "base/media_frame.h"
#include "platform/media/mpi_types.h"

// Appends one frame to ring-buffer channel `channel`. The data points into the
// encoder's stream buffer and is released when this returns: copy it.
HI_S32 RAVU_APP_Put_Frame(HI_S32 channel, MEDIA_FRAME_S* frame);

// Appends the stored black frame of video channel 0 or 1.
HI_VOID SendBlackScreen(HI_S32 channel);

// Live-video hold: the door-open wait (10 ms ticks; 0xFFFF idle, 0 expired) and the
// video enable flag. Read by the stream thread for every frame.
HI_U16 RAVU_APP_Get_DoorOpenWaitTimer(HI_VOID);
HI_U8 RAVU_APP_Get_VideoEnable(HI_VOID);
// Whether anyone takes the captured frames now: a viewer, or a reader of the
// ring (the card's recorder). While nobody does, the capture threads rest
// until kicked (capture_idle.h); whoever makes this true kicks them.
HI_BOOL RAVU_APP_Frames_Wanted(HI_VOID);

// Hides the OSD overlays before the encoders are unbound in a video stop.
HI_VOID RAVU_APP_Video_Hide_Osd(HI_VOID);
