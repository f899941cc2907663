// The request header as it may appear in the log: credentials travel in the
// query string, in Authorization and in token fields, so those are masked.
#include "cloud/httpc/httpc_session.h"

#include <algorithm>
#include <cctype>

namespace
{

constexpr std::string_view kMask = "***";

std::string lower(std::string_view s)
{
    std::string out(s);
    // Each byte goes to tolower as unsigned char, which keeps bytes above 127 in range.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool secret_field(std::string_view name)
{
    const std::string n = lower(name);
    // Case does not matter: "authorization" matches exactly, and any name containing "token", such
    // as "X-Access-Token", is masked.
    return n == "authorization" || n.find("token") != std::string::npos;
}

// The request line with its query string masked.
std::string mask_request_line(std::string_view line)
{
    const size_t q = line.find('?');
    if (q == std::string_view::npos) {
        return std::string(line);
    }
    // Everything from '?' to the next space is replaced, so "GET /a?k=1 HTTP/1.1" becomes "GET
    // /a?*** HTTP/1.1"; with no space the rest of the line goes.
    size_t end = line.find(' ', q);
    if (end == std::string_view::npos) {
        end = line.size();
    }
    return std::string(line.substr(0, q + 1)).append(kMask).append(line.substr(end));
}

std::string mask_field(std::string_view line)
{
    const size_t colon = line.find(':');
    // Lines without a colon, such as the empty line that ends the header, pass unchanged; a secret
    // field keeps its name, as in "Authorization: ***".
    if (colon == std::string_view::npos || !secret_field(line.substr(0, colon))) {
        return std::string(line);
    }
    return std::string(line.substr(0, colon + 1)).append(" ").append(kMask);
}

} // namespace

std::string httpc_masked_header(std::string_view header)
{
    std::string out;
    out.reserve(header.size());
    bool first = true;
    while (!header.empty()) {
        // Lines are split at CRLF and keep their terminators; the first is the request line, and a
        // last line with no CRLF is masked too.
        size_t end = header.find("\r\n");
        const size_t next = end == std::string_view::npos ? header.size() : end + 2;
        if (end == std::string_view::npos) {
            end = header.size();
        }
        const std::string_view line = header.substr(0, end);
        out += first ? mask_request_line(line) : mask_field(line);
        out.append(header.substr(end, next - end));
        header.remove_prefix(next);
        first = false;
    }
    return out;
}
