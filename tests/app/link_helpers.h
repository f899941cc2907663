// Helpers of the serial-link tests.
#pragma once

#include "base/types.h"

#include <cstddef>
#include <string>

// Upper-case hex without separators, as the simulator prints frames.
std::string Hex(const BYTE_T* data, size_t len);

// Runs the receiving side of the serial loop (read a byte, feed the receiver,
// take a frame) until a checked frame is taken; false at the deadline.
bool ReceiveTalkFrame(BYTE_T frame[12], int timeout_ms);
