// The MD5 both sides of the cloud API sign with.
#pragma once

#include "base/types.h"

#include <string>

// The MD5 of text as 32 lower-case hex digits (the request's signature; the
// answer's is digits 8 to 23).
std::string cloud_md5_hex(const std::string& text);
