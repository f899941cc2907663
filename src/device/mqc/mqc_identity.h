// The broker login both MQTT channels use: user name and client id are the
// device id; the password is formed from the device key at run time.
#pragma once

#include "base/types.h"

#define MQC_PASSWD_LEN 16

// 16 lowercase hex characters of bytes 4 to 11 of MD5(key), NUL-terminated.
VOID_T mqc_make_passwd(const CHAR_T* key, CHAR_T out[MQC_PASSWD_LEN + 1]);
