// Settings: every built-in key, password or credential of the design is a named
// setting whose default is the designed value. A value comes, in this order, from
// a value set at run time (plat_setting_set), the environment variable
// RAVU_SETTING_<NAME> (name upper-cased, '.' and '-' as '_'), the file
// "/etc/ravu_settings.conf" under the device root ("name=value" lines, '#'
// comments), or the default given by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string plat_setting(std::string_view name, std::string_view default_value);

// A numeric setting: its value is decimal digits only (no sign, space or other
// text) of at most `max`; any other value is refused with one error line
// naming the setting and gives `default_value`.
unsigned long plat_setting_uint(std::string_view name, unsigned long default_value, unsigned long max);

// A text setting of min_len to max_len bytes, none of them a control byte;
// any other value (empty below min_len) is refused with one error line naming
// the setting, and its value escaped unless it is a secret, and gives
// `default_value`.
std::string plat_setting_text(std::string_view name, std::string_view default_value, size_t min_len,
                              size_t max_len, bool secret);

// Overrides a setting for this process (tests, tools); an empty name is refused (-2).
int plat_setting_set(std::string_view name, std::string_view value);

// Forgets run-time overrides and the cached settings file.
void plat_setting_reset();
