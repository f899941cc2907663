// The TLS 1.2 client of the SDK over mbedtls: one session per connected TCP
// socket. Sessions trust the built-in CA (a certificate file named by the
// setting "tls.ca_file") plus the CA stored for the host, offer a fixed list of
// cipher suites, and after the handshake move their traffic to the caller's
// own send and receive routines. The caller keeps the handle and owns the socket.
#pragma once

#include "base/types.h"

#include <mbedtls/x509_crt.h>

#include <ctime>

typedef void* ravu_tls_hander;

// Socket routines of the caller: bytes moved, or a negative mbedtls code
// (MBEDTLS_ERR_SSL_WANT_READ when nothing is there yet).
typedef int (*RAVU_TLS_SEND_CB)(void* ctx, const unsigned char* buf, size_t len);
typedef int (*RAVU_TLS_RECV_CB)(void* ctx, unsigned char* buf, size_t len);

// Per-host CA hooks, installed by the CA store. The lookup adds the CA stored
// for host:port to the chain (nothing when none is stored; its result is not
// checked). The replace hook is called once after a failed handshake so that
// the next attempt runs with a freshly fetched CA.
typedef int (*RAVU_TLS_CA_LOOKUP_CB)(mbedtls_x509_crt* chain, const CHAR_T* hostname, USHORT_T port);
typedef void (*RAVU_TLS_CA_REPLACE_CB)(const CHAR_T* hostname);

// Setting naming the built-in CA certificate (DER or PEM, a device path).
#define RAVU_TLS_CA_SETTING "tls.ca_file"
#define RAVU_TLS_CA_DEFAULT "/etc/ravu/cloud_ca.der"

// Seeds the shared random generator; 0 or the mbedtls code.
OPERATE_RET ravu_tls_init(VOID_T);
VOID_T ravu_tls_register_constant(const CHAR_T* p_uuid, const CHAR_T* p_authkey);
VOID_T ravu_tls_set_ssl_verify(INT_T verify_mode);
// The verification mode in force (MBEDTLS_SSL_VERIFY_*).
INT_T ravu_tls_get_ssl_verify(VOID_T);
VOID_T ravu_tls_set_ca_hooks(RAVU_TLS_CA_LOOKUP_CB lookup, RAVU_TLS_CA_REPLACE_CB replace);
INT_T ravu_tls_register_x509_crt_der(mbedtls_x509_crt* chain, const BYTE_T* der, UINT_T len);
// Test seam: the kernel clock that decides whether certificate dates are
// judged (NULL: time()).
typedef time_t (*RAVU_TLS_KERNEL_CLOCK_CB)(void);
VOID_T ravu_tls_set_kernel_clock(RAVU_TLS_KERNEL_CLOCK_CB clock);

// Mode of the next connect only: TRUE certificate mode; FALSE pre-shared-key
// mode, which is refused (-1): no pre-shared key is ever configured.
VOID_T ravu_tls_set_load_cert(BOOL_T load);

// Builds the session and completes the handshake over socket_fd (the layer's
// own select-based routines, each read waiting at most overtime_s seconds and
// the whole handshake at most twice that). 0 with *tls_handler set; else the
// mbedtls code or -1/-2/-3. When *tls_handler is set on failure the caller
// must still call ravu_tls_disconnect on it.
OPERATE_RET ravu_tls_connect(ravu_tls_hander* tls_handler, const CHAR_T* hostname, INT_T port_num,
                             BOOL_T sethostname, void* p_custom_net_ctx, RAVU_TLS_SEND_CB send_cb,
                             RAVU_TLS_RECV_CB recv_cb, INT_T socket_fd, INT_T overtime_s);
// Writes the whole buffer: len, or the mbedtls error; -2 for bad input (len 0 too).
INT_T ravu_tls_write(ravu_tls_hander tls_handler, const BYTE_T* buf, UINT_T len);
// One read: bytes read, 0 at the end of the stream, or the mbedtls error
// (MBEDTLS_ERR_SSL_WANT_READ when the socket's receive time-out passed).
// Waits for the socket outside the session lock, so writers are not held up.
INT_T ravu_tls_read(ravu_tls_hander tls_handler, BYTE_T* buf, UINT_T len);
// Waits for a read in progress, then frees the session (no close-notify; the
// socket stays open). Writers must have stopped.
OPERATE_RET ravu_tls_disconnect(ravu_tls_hander tls_handler);
