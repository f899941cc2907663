// URL parsing of the client, and the checks on the texts a URL brings in
// (host and request target) before they reach a socket or a request line.
#include "cloud/httpc/httpc_session.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>

namespace
{

// Used when the URL names no port.
constexpr UINT_T kDefaultPort = 80;
constexpr UINT_T kMaxPort = 65535;

// Decimal digits only, at most kMaxPort.
bool parse_port(std::string_view text, UINT_T* port)
{
    // At most five characters, so the sum cannot overflow before the range check. "65536" is
    // refused, "080" gives 80, and an empty port as in "host:/" is refused.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    UINT_T v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<UINT_T>(c - '0');
    }
    if (v > kMaxPort) {
        return false;
    }
    *port = v;
    return true;
}

bool name_char(char c)
{
    // The cast to unsigned char keeps isalnum defined for bytes above 0x7F.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

} // namespace

INT_T http_parse_URL(const CHAR_T* url, CHAR_T* tmp_buf, INT_T tmp_buf_len, parsed_url_t* parsed_url)
{
    if (url == nullptr || tmp_buf == nullptr || parsed_url == nullptr) {
        PR_ERR("Cannot parse URL");
        return -WM_E_INVAL;
    }
    const std::string_view u(url);
    // Three terminators are added to the copy; ten bytes of room are asked.
    if (tmp_buf_len < 0 || u.size() + 10 > static_cast<size_t>(tmp_buf_len)) {
        PR_ERR("Cannot parse URL");
        PR_ERR("Temporary buffer size is less than required");
        return -WM_E_INVAL;
    }
    const size_t sep = u.find("://");
    if (sep == std::string_view::npos) {
        PR_ERR("No scheme in given URL");
        return -WM_FAIL;
    }
    const size_t host_at = sep + 3;
    // The host ends at the first ':' or '/' after "://". The resource then starts at the first '/'
    // after the host.
    size_t host_end = u.find_first_of(":/", host_at);
    if (host_end == std::string_view::npos) {
        host_end = u.size();
    }
    UINT_T port = kDefaultPort;
    size_t res_at = u.find('/', host_end);
    if (host_end < u.size() && u[host_end] == ':') {
        const size_t port_end = res_at == std::string_view::npos ? u.size() : res_at;
        const std::string_view port_text = u.substr(host_end + 1, port_end - host_end - 1);
        if (!parse_port(port_text, &port)) {
            PR_ERR("Port number parsing failed: %s", log_esc_n(port_text.data(), port_text.size()).s);
            return -WM_FAIL;
        }
    }

    // Layout of the copy: scheme NUL host NUL resource NUL.
    CHAR_T* out = tmp_buf;
    std::memcpy(out, url, sep);
    out[sep] = '\0';
    parsed_url->scheme = out;
    out += sep + 1;
    const size_t host_len = host_end - host_at;
    std::memcpy(out, url + host_at, host_len);
    out[host_len] = '\0';
    parsed_url->hostname = out;
    out += host_len + 1;
    parsed_url->portno = port;
    // With no path the resource is nullptr, and request_target substitutes "/".
    if (res_at == std::string_view::npos) {
        PR_DEBUG("No resource specified in given URL");
        parsed_url->resource = nullptr;
    } else {
        const size_t res_len = u.size() - res_at;
        std::memcpy(out, url + res_at, res_len);
        out[res_len] = '\0';
        parsed_url->resource = out;
    }
    return WM_SUCCESS;
}

// http_parse_URL does not apply this; a caller checks a host with it separately.
bool httpc_host_valid(std::string_view host)
{
    if (host.empty() || host.size() > HTTPC_HOST_MAX) {
        return false;
    }
    if (std::isalpha(static_cast<unsigned char>(host[0])) != 0) {
        for (const char c : host) {
            if (!name_char(c)) {
                return false;
            }
        }
        return true;
    }
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool httpc_resource_valid(std::string_view resource)
{
    for (const char c : resource) {
        const auto b = static_cast<unsigned char>(c);
        // Space, control characters and DEL are refused, since any of them could end or split the
        // request line. An empty resource passes.
        if (b <= 0x20 || b == 0x7F) {
            return false;
        }
    }
    return true;
}
