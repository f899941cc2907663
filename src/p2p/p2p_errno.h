// Result codes of the P2P library (0 success). STUN error codes (400, 401, 420,
// 438, 500) pass through as plain numbers beside these.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    RAVU_P2P_SUCCESS = 0,
    RAVU_P2P_EINVALIDOP = 1000, // no object, wrong state, or refused in this state
    RAVU_P2P_ENOMEM = 1001,     // out of memory, or a part object cannot be made
    RAVU_P2P_EINVAL = 1004,     // invalid argument
    RAVU_P2P_ETOOMANY = 1010,   // a fixed list is full
    RAVU_P2P_ENOKEY = 1013,     // MESSAGE-INTEGRITY asked for without a key
    RAVU_P2P_ETOOSMALL = 1019,  // output buffer too small

    RAVU_P2P_EINSTUNMSG = 10001,
    RAVU_P2P_EINSTUNMSGLEN = 10002,
    RAVU_P2P_EINSTUNMSGTYPE = 10003,
    RAVU_P2P_ESTUNTIMEDOUT = 10004,
    RAVU_P2P_ESTUNTOOMANYATTR = 10021,
    RAVU_P2P_ESTUNINATTRLEN = 10022,
    RAVU_P2P_ESTUNDUPATTR = 10023,
    RAVU_P2P_ESTUNFINGERPRINT = 10030,
    RAVU_P2P_ESTUNMSGINTPOS = 10031,
    RAVU_P2P_ESTUNFINGERPOS = 10033,
    RAVU_P2P_ESTUNNOMAPPEDADDR = 10040,
    RAVU_P2P_ESTUNIPV6NOTSUPP = 10041,
    RAVU_P2P_EINVAF = 10042,
    RAVU_P2P_ESTUNINSERVER = 10050,
    RAVU_P2P_ESTUNDESTROYED = 10060,
    RAVU_P2P_ENOICE = 10080,
    RAVU_P2P_EICEINPROGRESS = 10081,
    RAVU_P2P_EICEFAILED = 10082,
    RAVU_P2P_EICEMISMATCH = 10083,
    RAVU_P2P_EICEINCOMPID = 10086,
    RAVU_P2P_EICEINCANDID = 10087,
    RAVU_P2P_EICEINSRCADDR = 10088,
    RAVU_P2P_EICEMISSINGSDP = 10090,
    RAVU_P2P_EICEINCANDSDP = 10091,
    RAVU_P2P_EICENOHOSTCAND = 10092,
    RAVU_P2P_EICENOMTIMEOUT = 10093,
    RAVU_P2P_ETURNINTP = 10120,
};

// Writes the text of code into buffer (at most size bytes, always terminated).
// Does nothing for a null buffer or size 0.
void ravu_p2p_strerror(uint32_t code, char* buffer, size_t size);
