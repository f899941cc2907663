// The CA list of the storage hosts: up to 10 CA certificates fetched from the
// cloud per host (as Base64 DER), which the TLS layer adds to the trust store
// when it connects to such a host and fetches again when a handshake fails.
// The first cloud_require_new_ca installs the two hooks into the TLS layer.
#pragma once

#include "base/types.h"

#include <mbedtls/x509_crt.h>

#define STORAGE_CA_MAX 10
#define STORAGE_CA_URL_LEN 256

// Service tags of the entries.
#define STORAGE_CA_TYPE_RECORD 1
#define STORAGE_CA_TYPE_NOTIFY 2
#define STORAGE_CA_TYPE_AI 7
#define STORAGE_CA_TYPE_LOG 9

// Fetches and stores the CA for host p_url unless it is held already. 0; -2 no
// host; -1 the table is full; -803 three failed fetches, no data or bad
// Base64; -3 no memory. A second request for a host whose fetch is running
// waits for it. Byte-identical certificates of one type are kept once (the newer).
OPERATE_RET cloud_require_new_ca(const CHAR_T* p_url, UINT_T ca_type);
// Fetches the CA of a host in the table again and installs it in place of the
// old one. 0; -2 no host; -1 no entry for the host (no request made); -803; -3.
OPERATE_RET cloud_replace_ca(const CHAR_T* p_url);
// The TLS layer's lookup: adds the CA held for hostname to p_ctx. 0 or the
// parse error; -2 bad input; -901 nothing held for the host.
INT_T iot_tls_register_x509_crt_der_cb(mbedtls_x509_crt* p_ctx, const CHAR_T* hostname, USHORT_T port_num);

// Tests: the number of entries that hold a certificate, and the host of each
// (hosts must hold STORAGE_CA_MAX texts of STORAGE_CA_URL_LEN bytes).
UINT_T storage_ca_count(CHAR_T (*hosts)[STORAGE_CA_URL_LEN]);
// Tests: empties the table.
VOID_T storage_ca_clear(VOID_T);
