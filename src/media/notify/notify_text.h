// The texts of the notification service, built to their real length: the
// message data points (plain and generic), the presigned snapshot URLs of the
// three providers, the "padding" member of a notification with text, and the
// content keys. No state; used by the uploads and the notification operations.
#pragma once

#include "base/time/uni_calendar.h"
#include "base/types.h"
#include "cloud/api/cloud_config.h"
#include "media/notify/notify_message.h"
#include "media/notify/ravu_ipc_notify.h"

#include <string>

#define NOTIFY_CONTENT_KEY_LEN 16

// The generic message's own members; NULL members read as "".
typedef struct {
    const CHAR_T* cmd;
    const CHAR_T* type;
    const CHAR_T* with;
    const CHAR_T* extra_data; // a JSON fragment put after "bucket", may be NULL or empty
} NOTIFY_GENERIC_TEXT_S;

// The message text of a record; generic may be NULL for the plain form.
std::string notify_message_text(const NOTIFICATION_MESSAGE* message, const NOTIFY_GENERIC_TEXT_S* generic);

// The presigned 60-second GET URL of config->object at POSIX time now, by
// provider ("s3", "azure", else OSS); "" when a member cannot be encoded.
std::string notify_presigned_url(const CLOUD_CONFIG_S* config, TIME_T now);
// The same URL without its query, for log lines.
std::string notify_url_for_log(const std::string& url);

// The signature of a presigned S3 URL: 64 lower-case hex characters and a NUL
// into signature (65 bytes). tm carries the C library's offsets (year - 1900,
// month from 0). 0; -2 for missing input or members that cannot be encoded.
OPERATE_RET cloud_calculate_s3_signature_for_url(POSIX_TM_S tm, CLOUD_CONFIG_S* config, CHAR_T* http_verb,
                                                 CHAR_T* version, CHAR_T* signature);

// extra_data of a notification with text: the old text and "," when it is not
// empty, then "padding" with the power and temperature entries (values read
// to at most 15 characters, other keys left out).
std::string notify_text_extra(const CHAR_T* extra_data, const NOTIFY_TEXT_T* text);

// A fresh content key: 16 characters of "0123456789abcdef" and a NUL.
OPERATE_RET notify_content_key(CHAR_T key[NOTIFY_CONTENT_KEY_LEN + 1]);
