// links: cloud base platform
// URLs from the cloud: the URL parser, the host and target checks, the target
// extraction of prepare and the header masking of the log must take any text.
// A target that prepare accepts never holds a space or a control character.
#include "cloud/httpc/httpc_session.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 5000) {
        return 0;
    }
    const std::string url(reinterpret_cast<const char*>(data), size);
    const std::string text(url.c_str()); // up to the first NUL, as C callers see it
    std::vector<CHAR_T> buf(text.size() + 10);
    parsed_url_t p{};
    if (http_parse_URL(text.c_str(), buf.data(), static_cast<INT_T>(buf.size()), &p) == 0) {
        const CHAR_T* end = buf.data() + buf.size();
        for (const CHAR_T* part : {p.scheme, p.hostname, p.resource}) {
            if (part != nullptr && (part < buf.data() || part + std::strlen(part) >= end)) {
                std::abort();
            }
        }
        if (p.portno > 65535) {
            std::abort();
        }
        httpc_host_valid(p.hostname);
    }
    (void)httpc_masked_header(url);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        std::abort();
    }
    http_session_t s = nullptr;
    if (httpc_session_over_socket(&s, sv[0], "fuzz.test") != 0) {
        std::abort();
    }
    http_req_t req{};
    req.type = HTTP_GET;
    req.resource = text.c_str();
    req.version = HTTP_VER_1_1;
    if (http_prepare_req(s, &req, 0) == 0 && http_send_request(s, &req) == 0) {
        char line[8192];
        const ssize_t n = recv(sv[1], line, sizeof line, MSG_DONTWAIT);
        const std::string sent(line, n > 0 ? static_cast<size_t>(n) : 0);
        const size_t sp1 = sent.find(' ');
        const size_t sp2 = sent.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos ||
            sent.compare(sp2, 11, " HTTP/1.1\r\n") != 0) {
            std::abort();
        }
    }
    http_close_session(&s);
    close(sv[1]);
    return 0;
}
