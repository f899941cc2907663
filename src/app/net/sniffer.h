// The 802.11 sniffer used for provisioning: a raw packet socket on "wlan0"
// in monitor mode; each frame goes to the SDK's callback without its radiotap
// header.
#pragma once

#include "base/net/wifi_types.h"

#include <cstddef>

// Frames are read into a buffer of this size (longer ones arrive cut).
#define SNIFFER_FRAME_MAX 512

// Offset of the 802.11 frame in a captured frame of len bytes (after the
// radiotap header, whose length is the little-endian 16 bits at byte 2), or 0
// when nothing is to be handed on: a frame shorter than 4 bytes, a header of
// SNIFFER_FRAME_MAX or more, or no byte after the header.
size_t radiotap_strip(const BYTE_T* frame, size_t len);

// Enable: monitor mode, the callback kept, the thread started. Disable: the
// thread ended, station mode. The same state again only prints "Already in
// status". OPRT_OK, or OPRT_INVALID_PARM to enable without a callback.
OPERATE_RET SnifferSet(BOOL_T enable, SNIFFER_CALLBACK cb);

// True once after a disable (the next station connect waits a moment then).
BOOL_T SnifferTakeStopped(VOID_T);
