// The names of the four channels ("DOOR 1", "DOOR 2", "CCTV 1", "CCTV 2" until
// renamed), kept one a line in "/DeviceInfo/Channel.conf".
#pragma once

#include "base/types.h"

#include <cstddef>

#define CHANNEL_CNT 4
#define CHANNEL_NAME_SIZE 35
// Longest name a rename sets, and the longest read back from the file.
#define CHANNEL_NAME_MAX 31
#define CHANNEL_CONF_PATH "/DeviceInfo/Channel.conf"

// Loads the names from the file; without a file the defaults are set and written.
OPERATE_RET ChannelInfoInit(VOID_T);

// Copies the name of channel index (0 to 3) into out (cut to out_size - 1).
OPERATE_RET ChannelInfoGetName(INT_T index, CHAR_T* out, size_t out_size);

// Renames channel index in memory to the first 31 characters of name. A name
// holding a line end would break the file's one-name-a-line form: refused.
OPERATE_RET ChannelInfoSetName(INT_T index, const CHAR_T* name);

// Writes the four names to the file, replacing it whole.
OPERATE_RET ChannelInfoSave(VOID_T);
