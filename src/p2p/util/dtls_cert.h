// The self-signed EC P-256 certificate that DTLS sessions present, and the
// certificate fingerprint that signalling carries and checks.
#pragma once

#include <cstddef>
#include <cstdint>

// Makes a new secp256r1 key as PEM in buffer. On entry *size is the buffer's
// capacity; on success it becomes the text length plus 1. 0 or -1.
int ravu_p2p_misc_generate_pkey(char* buffer, uint32_t* size);

// Self-signs a certificate ("CN=Cert,O=WebRTC,C=US", SHA-256, valid
// 2018-01-01 to 2035-12-31) for the PEM key (key_size counts its terminating
// zero). On entry *size is the buffer's capacity; on success the text length
// plus 1. 0 or -1.
int ravu_p2p_misc_generate_cert(const char* key_pem, uint32_t key_size, char* buffer, uint32_t* size);

// Writes "<md_name> xx:xx:..." (lowercase hex of the digest of the
// certificate's DER bytes). md_name is one of "sha-1", "sha-224", "sha-256",
// "sha-384", "sha-512". cert_size counts the PEM's terminating zero. 0 or -1.
int ravu_p2p_misc_calculate_cert_fingerprint(const char* md_name, const char* cert_pem, uint32_t cert_size,
                                             char* output, uint32_t output_size);

// The same text for a certificate already in DER form (a peer's, as the
// handshake hands it over).
int ravu_p2p_misc_calculate_der_fingerprint(const char* md_name, const uint8_t* der, size_t der_len,
                                            char* output, uint32_t output_size);
