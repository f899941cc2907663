// Random texts and bytes. They feed handshake nonces, IVs and ICE credentials,
// so they come from the kernel's generator; characters are drawn without
// modulo bias.
#pragma once

#include <cstdint>

// n - 1 characters of [0-9A-Za-z] and a terminating zero. 0, or -1 (buffer
// left as an empty text) when n < 1 or the generator fails.
int ravu_p2p_misc_rand_string(char* buffer, int n);
// The same with the digits 0-9.
int ravu_p2p_misc_rand_string_dec(char* buffer, int n);
// n raw random bytes (full range, no terminator). 0, or -1 (zeroed).
int ravu_p2p_misc_rand_hex(uint8_t* buffer, int n);
