// What the capture pipeline asks of the application and the application does not
// define yet: frames and black frames are dropped, live video is never held back.
#include "capture/capture_hooks.h"

HI_S32 RAVU_APP_Put_Frame(HI_S32 /*channel*/, MEDIA_FRAME_S* /*frame*/)
{
    return 0;
}

HI_VOID SendBlackScreen(HI_S32 /*channel*/) {}

HI_U16 RAVU_APP_Get_DoorOpenWaitTimer(HI_VOID)
{
    return 0xFFFF;
}

HI_U8 RAVU_APP_Get_VideoEnable(HI_VOID)
{
    return 1;
}
