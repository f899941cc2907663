// A received frame on a link of version "4.0": before the session is open
// only its handshake is taken; after, every frame is opened under the
// session's key. Anything else ends the connection with one line.
#pragma once

#include "device/lan/lan_link.h"

// TRUE with *inner the frame to dispatch (its data opened into buf, of
// LAN_FRAME_LIMIT bytes); FALSE when the frame was the handshake's (answered
// here) or refused (the client marked to close).
BOOL_T lan_sess_receive(LAN_PRO_CNTL_S* ctx, INT_T fd, const LAN_APP_FRAME_S* f, LAN_APP_FRAME_S* inner,
                        BYTE_T* buf);
