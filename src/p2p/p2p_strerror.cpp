/*
 * Turns a library error code into readable text in a caller's buffer. Success is checked first,
 * then the code is looked up by a linear scan of a constant table that pairs each code with its
 * message. The first matching row wins, so row order only matters for duplicates. Every write goes
 * through snprintf, so the text is cut to fit and always terminated. A code absent from the table
 * is printed as a number instead.
 */
#include "p2p/p2p_errno.h"

#include <cstdio>

namespace
{

// One table row: the numeric code and the static message returned for it.
struct ErrText {
    uint32_t code;
    const char* text;
};

// Only ravu_p2p_strerror reads this table, through the unnamed namespace. A new code needs a row
// here, or it is reported as unknown.
constexpr ErrText err_str[] = {
    {RAVU_P2P_EINSTUNMSG, "Invalid STUN message (RAVU_P2P_EINSTUNMSG)"},
    {RAVU_P2P_EINSTUNMSGLEN, "Invalid STUN message length (RAVU_P2P_EINSTUNMSGLEN)"},
    {RAVU_P2P_EINSTUNMSGTYPE, "Invalid or unexpected STUN message type (RAVU_P2P_EINSTUNMSGTYPE)"},
    {RAVU_P2P_ESTUNTIMEDOUT, "STUN transaction has timed out (RAVU_P2P_ESTUNTIMEDOUT)"},
    {RAVU_P2P_ESTUNTOOMANYATTR, "Too many STUN attributes (RAVU_P2P_ESTUNTOOMANYATTR)"},
    {RAVU_P2P_ESTUNINATTRLEN, "Invalid STUN attribute length (RAVU_P2P_ESTUNINATTRLEN)"},
    {RAVU_P2P_ESTUNDUPATTR, "Found duplicate STUN attribute (RAVU_P2P_ESTUNDUPATTR)"},
    {RAVU_P2P_ESTUNFINGERPRINT, "STUN FINGERPRINT verification failed (RAVU_P2P_ESTUNFINGERPRINT)"},
    {RAVU_P2P_ESTUNMSGINTPOS, "Invalid STUN attribute after MESSAGE-INTEGRITY (RAVU_P2P_ESTUNMSGINTPOS)"},
    {RAVU_P2P_ESTUNFINGERPOS, "Invalid STUN attribute after FINGERPRINT (RAVU_P2P_ESTUNFINGERPOS)"},
    {RAVU_P2P_ESTUNNOMAPPEDADDR,
     "STUN (XOR-)MAPPED-ADDRESS attribute not found (RAVU_P2P_ESTUNNOMAPPEDADDR)"},
    {RAVU_P2P_ESTUNIPV6NOTSUPP, "STUN IPv6 attribute not supported (RAVU_P2P_ESTUNIPV6NOTSUPP)"},
    {RAVU_P2P_EINVAF, "Invalid address family value in STUN message (RAVU_P2P_EINVAF)"},
    {RAVU_P2P_ESTUNINSERVER, "Invalid STUN server or server not configured (RAVU_P2P_ESTUNINSERVER)"},
    {RAVU_P2P_ESTUNDESTROYED, "STUN object has been destoyed (RAVU_P2P_ESTUNDESTROYED)"},
    {RAVU_P2P_ENOICE, "ICE session not available (RAVU_P2P_ENOICE)"},
    {RAVU_P2P_EICEINPROGRESS, "ICE check is in progress (RAVU_P2P_EICEINPROGRESS)"},
    {RAVU_P2P_EICEFAILED, "ICE connectivity check has failed (RAVU_P2P_EICEFAILED)"},
    {RAVU_P2P_EICEMISMATCH, "Default destination does not match any ICE candidates (RAVU_P2P_EICEMISMATCH)"},
    {RAVU_P2P_EICEINCOMPID, "Invalid ICE component ID (RAVU_P2P_EICEINCOMPID)"},
    {RAVU_P2P_EICEINCANDID, "Invalid ICE candidate ID (RAVU_P2P_EICEINCANDID)"},
    {RAVU_P2P_EICEINSRCADDR, "Source address mismatch (RAVU_P2P_EICEINSRCADDR)"},
    {RAVU_P2P_EICEMISSINGSDP, "Missing ICE SDP attribute (RAVU_P2P_EICEMISSINGSDP)"},
    {RAVU_P2P_EICEINCANDSDP, "Invalid SDP candidate attribute (RAVU_P2P_EICEINCANDSDP)"},
    {RAVU_P2P_EICENOHOSTCAND, "No host candidate associated with srflx (RAVU_P2P_EICENOHOSTCAND)"},
    {RAVU_P2P_EICENOMTIMEOUT,
     "Controlled timed-out waiting for  Controlling  to send nominated check (RAVU_P2P_EICENOMTIMEOUT)"},
    {RAVU_P2P_ETURNINTP, "Invalid or unsupported TURN transport (RAVU_P2P_ETURNINTP)"},
};

} // namespace

void ravu_p2p_strerror(uint32_t code, char* buffer, size_t size)
{
    // With no buffer or no room nothing is written at all, not even a terminating zero, so the
    // buffer keeps its old contents.
    if (buffer == nullptr || size == 0) {
        return;
    }
    if (code == RAVU_P2P_SUCCESS) {
        // Passing the text as an argument to %s keeps any percent sign in it literal. With size 5
        // the buffer ends up holding "Succ" plus the terminator.
        snprintf(buffer, size, "%s", "Success");
        return;
    }
    for (const ErrText& e : err_str) {
        if (e.code == code) {
            snprintf(buffer, size, "%s", e.text);
            return;
        }
    }
    snprintf(buffer, size, "Unknown ravu p2p error %d", static_cast<int>(code));
}
