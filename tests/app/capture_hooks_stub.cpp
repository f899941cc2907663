// What the capture pipeline asks of the application and the application does not
// define yet: frames and black frames are dropped.
#include "capture/capture_hooks.h"

HI_S32 RAVU_APP_Put_Frame(HI_S32 /*channel*/, MEDIA_FRAME_S* /*frame*/)
{
    return 0;
}

HI_VOID SendBlackScreen(HI_S32 /*channel*/) {}
