// Taking one ready frame of an encoder channel: the pack table is sized from
// the channel's status, allocated, and filled by HI_MPI_VENC_GetStream. Shared
// by the stream thread and the snapshot, which differ only in what they do
// with the frame.
#pragma once

#include <cstdlib>
#include <memory>

#include "platform/media/mpi_venc.h"

struct VencPackFree {
    void operator()(VENC_PACK_S* p) const { std::free(p); }
};

// A taken frame; the caller gives `stream` back with HI_MPI_VENC_ReleaseStream.
struct VencFrame {
    VENC_STREAM_S stream{};
    std::unique_ptr<VENC_PACK_S, VencPackFree> packs;
};

enum class VencTake {
    taken,  // frame holds a stream to use and release
    empty,  // the channel had no pack ready; nothing to release
    failed, // a call failed (printed); nothing to release
};

// s32MilliSec as for HI_MPI_VENC_GetStream (-1 blocks).
VencTake VencTakeFrame(VENC_CHN chn, HI_S32 s32MilliSec, VencFrame* frame);
