// The ICE-server list: "stun:", "turn:" and "nat:" URLs with their host and
// port, in list order. Entries that cannot be used are skipped.
#include "p2p/ice/ice_internal.h"
#include "p2p/p2p_log.h"
#include "p2p/util/addr_probe.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

namespace ice
{
namespace
{

// Texts the sockets' records hold whole; a longer one is never cut.
constexpr size_t kMaxHost = 63;
// Credentials longer than this make add_server drop a TURN entry rather than cut the text.
constexpr size_t kMaxCredential = 63;

// True only for an IPv4 or IPv6 literal of at most 63 characters; a longer literal counts as a
// name here, and add_server then drops it as a name too long to keep.
bool is_literal(const std::string& host)
{
    const uv_buf_t text = uv_buf_init(const_cast<char*>(host.c_str()), static_cast<unsigned>(host.size()));
    return host.size() <= kMaxHost && ravu_p2p_misc_is_ip(text) != 0;
}

bool is_ipv6_literal(const std::string& host)
{
    const uv_buf_t text = uv_buf_init(const_cast<char*>(host.c_str()), static_cast<unsigned>(host.size()));
    return host.size() <= kMaxHost && ravu_p2p_misc_is_ipv6(text) != 0;
}

// Looks only at the three characters after "?transport=", so "turn:h:3478?transport=TCP" makes the
// caller skip the entry while "?transport=udp" or no parameter keeps it.
bool asks_tcp(const std::string& url)
{
    const size_t q = url.find("?transport=");
    if (q == std::string::npos) {
        return false;
    }
    const std::string value = url.substr(q + strlen("?transport="), 3);
    return value == "tcp" || value == "TCP";
}

// Null unless the key holds a string, so a number or a missing field reads the same as absent.
const char* text_of(const cJSON* item, const char* key)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(item, key);
    return cJSON_IsString(v) && v->valuestring != nullptr ? v->valuestring : nullptr;
}

void add_server(const cJSON* item, const std::string& url, int kind, bool has_ipv6, ServerList* out)
{
    // "turn:" and "stun:" are both five characters; the rest, cut at the first '?', is host and
    // port, e.g. "stun:[2001:db8::1]:3478?x" gives "[2001:db8::1]:3478".
    const size_t scheme = kind == kTurnServer ? strlen("turn:") : strlen("stun:");
    auto server = std::make_unique<Server>();
    server->kind = kind;
    std::string rest = url.substr(scheme);
    rest = rest.substr(0, rest.find('?'));
    if (!split_host_port(rest, &server->host, &server->port)) {
        return;
    }
    server->literal = is_literal(server->host);
    // Any failing step drops the entry instead of cutting a text, so every kept entry fits the
    // sockets' records.
    if (!server->literal && (!has_ipv6 || server->host.size() > kMaxHost)) {
        return; // names are looked up for IPv6 only (NAT64)
    }
    // A literal binds by its own family; a name binds IPv6.
    server->ipv6_bind = !server->literal || is_ipv6_literal(server->host);
    // A TURN entry needs both a string username and a string credential, each at most 63
    // characters; a STUN entry ignores them.
    if (kind == kTurnServer) {
        const char* user = text_of(item, "username");
        const char* credential = text_of(item, "credential");
        if (user == nullptr || credential == nullptr || strlen(user) > kMaxCredential ||
            strlen(credential) > kMaxCredential) {
            return;
        }
        server->username = user;
        server->credential = credential;
    }
    out->servers.push_back(std::move(server));
}

} // namespace

// A leading '[' takes the host between the brackets and needs ':' right after ']'; otherwise the
// last ':' splits the text, so "::1:3478" gives host "::1" and port 3478.
bool split_host_port(const std::string& text, std::string* host, uint16_t* port)
{
    std::string port_text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        *host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        *host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // The port must be one to five digits in 1..65535: "0" and "65536" fail, "00080" gives 80.
    if (host->empty() || port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = strtol(port_text.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

bool parse_server_list(const char* json, bool has_ipv6, ServerList* out)
{
    // Unparsable text or a non-array fails the whole list; inside a valid array, bad items are
    // skipped and parsing still succeeds.
    cJSON* root = cJSON_Parse(json);
    if (!cJSON_IsArray(root)) {
        ravu_p2p_log_error("ice servers is not a json array\n");
        cJSON_Delete(root);
        return false;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root)
    {
        // An item that is not an object, or whose "urls" is not a single string, is skipped.
        const char* urls = cJSON_IsObject(item) ? text_of(item, "urls") : nullptr;
        if (urls == nullptr) {
            continue;
        }
        const std::string url = urls;
        if (asks_tcp(url)) {
            continue;
        }
        if (url.rfind("turn:", 0) == 0) {
            add_server(item, url, kTurnServer, has_ipv6, out);
        } else if (url.rfind("stun:", 0) == 0) {
            add_server(item, url, kStunServer, has_ipv6, out);
        } else if (url.rfind("nat:", 0) == 0 && out->nat.size() < 2) {
            NatServer nat;
            std::string rest = url.substr(strlen("nat:"));
            rest = rest.substr(0, rest.find('?'));
            if (split_host_port(rest, &nat.host, &nat.port) && nat.host.size() < 128) {
                out->nat.push_back(nat);
            }
        }
    }
    cJSON_Delete(root);
    return true;
}

} // namespace ice
