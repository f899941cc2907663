// The engine's four threads and the DTLS certificate they keep ready.
#pragma once

#include "rtc/engine/rtc_ctx.h"

void* ctx_worker_thread(void* arg);
void* ctx_async_thread(void* arg);
void* ctx_mqtt_thread(void* arg);
void* ctx_lan_thread(void* arg);

// Key, self-signed certificate and its SHA-256 fingerprint. 0 or -1.
int ctx_make_dtls_cert(ravu_p2p_rtc_dtls_cert_t* cert);
// The worker's view of the certificate queue: takes the ready record into
// g_dtls_cert when there is one; either way copies g_dtls_cert to out.
void ctx_take_dtls_cert(ravu_p2p_rtc_ctx_t* ctx, ravu_p2p_rtc_dtls_cert_t* out);
