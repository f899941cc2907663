// The SRTP library's AES-128 counter mode and HMAC-SHA1, the one suite the
// browser road negotiates, done with OpenSSL contexts kept for the life of a
// session key. The library as packaged builds a fresh crypto context for each
// packet's cipher and tag (a dozen allocations and lock rounds a packet); with
// these only the counter and the MAC are restarted. The library keeps the
// protocol: key derivation, packet index, replay window and key limits.
#pragma once

// Puts both kinds in the SRTP library's place of its own (after srtp_init;
// the library runs its known-answer tests on them first). 0, or -1 with the
// library's kinds left in place.
int ravu_srtp_use_kept_crypto(void);
