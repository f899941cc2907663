// The video path by input format: the controller's format codes, the rebuild
// for a new input and the single JPEG snapshot.
#pragma once

#include "base/types.h"

typedef struct {
    BYTE_T fmt; // the controller's format code, 1 to 4
    UINT_T width;
    UINT_T height;
    INT_T src_frame_rate;
} VIDEO_FORMAT_S;

// The input of a format code; NULL for a code outside 1 to 4.
const VIDEO_FORMAT_S* VideoFormatByCode(INT_T fmt);
// Source frame rate of a width x height input (25 for a size of no format).
INT_T VideoSourceRate(UINT_T width, UINT_T height);

// Rebuilds the video path for a height x width input at its format's source
// rate (25 for a size no format has), shows the running overlays again on the
// new encoders and prints "SetViPara %d\n" with the rate. 0 or -1.
INT_T SetVideoPara(UINT_T height, UINT_T width);

// One JPEG picture into "/dev/demo_snapshot.jpg". 0 or -1.
INT_T CapturePicture(VOID_T);
