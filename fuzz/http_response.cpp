// links: cloud base platform
// Bytes from an HTTP server, read by a client session over a socket pair: the
// header read (status line, fields, lookups) and the body reads (length or
// chunked) must take any stream to its end without reading or writing out of
// bounds. The first byte sets the body reads' buffer size, so the same stream
// arrives cut at different places.
#include "base/log/log.h"
#include "cloud/httpc/httpc_session.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 60000) {
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        std::abort();
    }
    const int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (send(sv[1], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR); // the end of the input reads as the server's close
    http_session_t s = nullptr;
    if (httpc_session_over_socket(&s, sv[0], "fuzz.test") != 0) {
        std::abort();
    }
    http_req_t req{};
    req.type = HTTP_GET;
    req.resource = "/f";
    req.version = HTTP_VER_1_1;
    if (http_prepare_req(s, &req, HDR_ADD_CONN_KEEP_ALIVE) != 0 || http_send_request(s, &req) != 0) {
        std::abort();
    }
    http_resp_t* resp = nullptr;
    if (http_get_response_hdr(s, &resp) == 0) {
        CHAR_T* value = nullptr;
        if (http_get_response_hdr_value(s, "Content-Type", &value) == 0 &&
            std::strlen(value) > HTTPC_BUF_SIZE) {
            std::abort();
        }
        http_header_pair_t pairs[32];
        INT_T n = 32;
        if (http_get_response_hdr_all(s, pairs, &n) != 0) {
            n = 0;
        }
        for (INT_T i = 0; i < n; ++i) {
            if (std::strlen(pairs[i].name) + std::strlen(pairs[i].value) > HTTPC_BUF_SIZE) {
                std::abort();
            }
        }
        const size_t cap = 1 + data[0] % 64 * 37;
        std::vector<uint8_t> buf(cap + 1, 0xA5);
        for (int round = 0; round < 100000; ++round) {
            const INT_T r = http_read_content(s, buf.data(), static_cast<UINT_T>(cap));
            if (r <= 0) {
                break;
            }
            if (static_cast<size_t>(r) > cap || buf[cap] != 0xA5) {
                std::abort();
            }
        }
    }
    http_close_session(&s); // closes sv[0]
    close(sv[1]);
    return 0;
}
