// The overlay pictures: eight 24-bit Windows bitmaps made in code on first use
// (nothing binary is kept in the sources). White glyphs (open lock, gate, busy
// bar, speech bubble) on pure red, the overlays' transparent key colour.
#pragma once

#include "base/types.h"
#include "platform/media/mpi_types.h"

typedef enum {
    OSD_ART_UNLOCK_360P = 0, // 50x50
    OSD_ART_UNLOCK_720P,     // 100x100
    OSD_ART_LINEBUSY_360P,   // 192x32
    OSD_ART_LINEBUSY_720P,   // 387x67
    OSD_ART_GATE_360P,       // 50x50
    OSD_ART_GATE_720P,       // 100x100
    OSD_ART_TALKING_360P,    // 50x50
    OSD_ART_TALKING_720P,    // 100x100
    OSD_ART_NUM,
} OSD_ART_E;

// The whole bitmap file of a picture and its size in bytes; NULL for an unknown one.
const HI_U8* OSD_GetArtwork(HI_S32 art, HI_U32* pu32Size);
