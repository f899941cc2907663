// The AES-128 key of the EZ encoding, the setting "ez.key": the EZ receiver
// decrypts with it and the thing-config sender encrypts with it, so both must
// read the same place.
#pragma once

#include "base/types.h"

#include <array>

// The setting's first 16 bytes, zero-padded.
std::array<BYTE_T, 16> ez_key_get();

// The pattern the EZ header fields spell out, two characters a field; the
// sender writes it and the receiver looks for it.
constexpr std::array<CHAR_T, 6> kEzPattern = {'Q', 'Z', 'S', 'T', '0', '1'};
