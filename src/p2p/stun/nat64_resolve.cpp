/*
 * Resolves a server name for IPv6 only on the libuv loop and gives the owner the first IPv6
 * address with the stored port. Start allocates a request record whose first member is the libuv
 * request, so the completion can cast the request pointer back to the record; the record carries
 * the callback, owner, port and log prefix. The completion frees the results and the record before
 * it calls back, and it calls nothing once cancel has cleared the owner.
 */
#include "p2p/stun/nat64_resolve.h"

#include "p2p/p2p_errno.h"
#include "p2p/p2p_log.h"
#include "p2p/pool/pool_alloc.h"

#include <netdb.h>

struct ravu_p2p_nat64_resolve {
    uv_getaddrinfo_t req; // first: the completion gets the record back
    ravu_p2p_nat64_resolved_fn done;
    void* owner; // null once cancelled
    uint16_t port;
    const char* log_tag;
};

namespace
{

void nat64_on_resolved(uv_getaddrinfo_t* req, int status, addrinfo* res)
{
    auto* r = reinterpret_cast<ravu_p2p_nat64_resolve*>(req);
    ravu_p2p_log_debug("%son nat64 discovery: status = %d\n", r->log_tag, status);
    ravu_p2p_sockaddr server{};
    for (const addrinfo* ai = res; status == 0 && ai != nullptr; ai = ai->ai_next) {
        ravu_p2p_log_debug("query ip, type = %d(%d)\n", ai->ai_family, AF_INET6);
        // Only the first IPv6 entry is kept: after the conversion server.family is AF_INET6, so
        // later entries are skipped.
        if (ai->ai_family == AF_INET6 && server.family != AF_INET6) {
            ravu_p2p_convert_sockaddr(&server, ai->ai_addr);
            sockaddr_set_port(&server, r->port);
        }
    }
    uv_freeaddrinfo(res);
    // The callback and owner are copied out because the record is freed before the call.
    const ravu_p2p_nat64_resolved_fn done = r->done;
    void* const owner = r->owner;
    ravu_p2p_delete(r);
    if (owner != nullptr) {
        const bool found = status == 0 && server.family == AF_INET6;
        // A successful look-up without any IPv6 entry is reported as UV_EAI_NONAME.
        done(owner, found ? 0 : (status != 0 ? status : UV_EAI_NONAME), found ? &server : nullptr);
    }
}

} // namespace

int ravu_p2p_nat64_resolve_start(uv_loop_t* loop, const char* name, uint16_t port, const char* log_tag,
                                 ravu_p2p_nat64_resolved_fn done, void* owner,
                                 ravu_p2p_nat64_resolve** request)
{
    auto* r = ravu_p2p_new<ravu_p2p_nat64_resolve>();
    if (r == nullptr) {
        return RAVU_P2P_ENOMEM;
    }
    r->done = done;
    r->owner = owner;
    r->port = port;
    r->log_tag = log_tag != nullptr ? log_tag : "";
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    if (uv_getaddrinfo(loop, &r->req, nat64_on_resolved, name, nullptr, &hints) != 0) {
        ravu_p2p_log_error("uv_getaddrinfo failed\n");
        ravu_p2p_delete(r);
        return RAVU_P2P_ENOMEM;
    }
    *request = r;
    return RAVU_P2P_SUCCESS;
}

void ravu_p2p_nat64_resolve_cancel(ravu_p2p_nat64_resolve* request)
{
    if (request != nullptr) {
        request->owner = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(&request->req));
    }
}
