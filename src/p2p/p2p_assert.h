// An assertion that stays on in every build: a broken guard word or a corrupted
// ring means memory is already damaged, and going on would only spread it.
#pragma once

#include "p2p/p2p_log.h"

[[noreturn]] void ravu_p2p_assert_fail(const char* expr, const char* file, int line, const char* func);

#define RAVU_P2P_ASSERT(expr)                                                                                \
    ((expr) ? static_cast<void>(0)                                                                           \
            : ravu_p2p_assert_fail(#expr, ravu_p2p_log_short_file(__FILE__), __LINE__, __func__))
