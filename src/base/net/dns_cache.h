// Host-name resolution through an 8-slot DNS cache, in front of the
// platform resolver or one the application registers.
#pragma once

#include "base/net/uni_network.h"

// Name resolution failure, in every path.
#define UNW_DNS_FAIL (-3000)

// The application's resolver: host name -> address; 0 on success.
typedef OPERATE_RET (*FUNC_GETHOSTBYNAME)(const CHAR_T* domain, UNW_IP_ADDR_T* addr);

OPERATE_RET unw_init_dns_cache(VOID_T);
OPERATE_RET unw_gethostbyname(const CHAR_T* domain, UNW_IP_ADDR_T* addr);
OPERATE_RET unw_clear_dns_cache(const CHAR_T* domain);
OPERATE_RET unw_clear_all_dns_cache(VOID_T);
VOID_T unw_register_extern_gethostbyname(FUNC_GETHOSTBYNAME func);
