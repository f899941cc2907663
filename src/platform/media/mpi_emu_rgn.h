// Region controls of the host media-platform emulator, for tests and host runs.
//
// Regions are not burnt into the encoded video. Tests read a region's state and
// the canvas it shows instead. Each HI_MPI_RGN_UpdateCanvas also writes the shown
// canvas to a dump file under the device root: u32Height rows of u32Width pixels
// (2 bytes each for ARGB1555/ARGB4444, 4 for ARGB8888, little-endian), without
// the stride padding; ffmpeg reads an ARGB1555 dump as
// `-f rawvideo -pixel_format rgb555le -video_size WxH`. Destroying the region
// removes its dump.
#pragma once

#include <string>
#include <vector>

#include "platform/media/mpi_rgn.h"

#define MPI_EMU_RGN_DUMP_FMT "/tmp/mpi_rgn%u.canvas"

struct MpiEmuRgnAttach {
    MPP_CHN_S chn;
    RGN_CHN_ATTR_S attr;
};

struct MpiEmuRegion {
    RGN_ATTR_S attr{};
    std::vector<MpiEmuRgnAttach> attached; // in attach order
    HI_U32 stride = 0;                     // bytes a canvas row
    int drawing = -1;                      // canvas handed out by GetCanvasInfo, not yet updated
    int shown = -1;                        // canvas shown by the last UpdateCanvas
    unsigned updates = 0;
};

// The region's state and the bytes of the canvas it shows (stride x height; empty
// before the first update). false when the region does not exist.
bool mpi_emu_region(RGN_HANDLE handle, MpiEmuRegion* state, std::vector<HI_U8>* shown_canvas = nullptr);

// Canvas rows are padded to a multiple of this many bytes (default 1: a 300-pixel
// ARGB1555 canvas has a 600-byte stride).
void mpi_emu_set_canvas_stride_align(HI_U32 bytes);

// Device path of the region's canvas dump.
std::string mpi_emu_rgn_dump_file(RGN_HANDLE handle);
