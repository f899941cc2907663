// The receive stage both MQTT channels share, after the payload codec: the
// document's checks ("protocol", "t", "data"), the acknowledgement of an
// "ackId" and the call of the first handler of that protocol.
#pragma once

#include "device/mqc/mqc_app.h"

typedef VOID_T (*MQC_ACK_CB)(const CHAR_T* ack_id);
// Whether a well-formed document (its protocol, "t", whole text and tree) is
// taken; a refused one is neither acknowledged nor handled.
typedef BOOL_T (*MQC_ACCEPT_CB)(UINT_T protocol, TIME_T t, const CHAR_T* text, const cJSON* root);

// Decodes a received payload with the payload codec and hands the text to
// handle; a payload the codec refuses is logged and dropped (FALSE).
BOOL_T mqc_decode_payload(const BYTE_T* data, UINT_T len, VOID_T (*handle)(const CHAR_T* text));

// ack may be NULL (no acknowledgements); accept is required: without it
// every document is refused, so that no handler runs unguarded.
// A failed or missing handler is logged with the text, its secrets masked.
VOID_T mqc_dispatch_text(const CHAR_T* text, const MQC_DATA_HANDLER_S* tbl, UINT_T cnt, MQC_ACK_CB ack,
                         MQC_ACCEPT_CB accept);
