// The HTTP client against the local cloud server cloudsrv.py, which answers
// with exact scripted bytes (also split at every byte) and journals every
// request byte for byte: response parsing, the request bytes of each front
// call, URL handling, server names, default ports and the DNS cache.
#include "httpc_test_util.h"

#include "base/crypto/base64.h"
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"
#include "cloud/httpc/httpc.h"
#include "common/free_port.h"
#include "common/loopback_namespace.h"
#include "platform/mono_clock.h"

#include <functional>
#include <vector>

namespace
{

using cloudtest::CloudSim;
using httpctest::collect;
using httpctest::Got;

// Encodes into a buffer that starts as all zeros and is sized past the padded Base64 length. For 5
// bytes, the output is 8 characters in a buffer of 5*4/3+8 = 14. strlen then stops right after the
// encoded text, whatever the encoder writes after it.
std::string b64(const std::string& s)
{
    std::string out(s.size() * 4 / 3 + 8, '\0');
    ravu_base64_encode(reinterpret_cast<const BYTE_T*>(s.data()), out.data(), static_cast<INT_T>(s.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A scripted answer of exact bytes for one path, used once.
std::string raw_script(const std::string& path, const std::string& bytes, bool split)
{
    // The path and the encoded bytes are joined into the JSON as plain text, so a path must hold
    // no character that needs JSON escaping. The faults object is left empty unless split is asked
    // for, and then the server sends the answer one byte at a time.
    return R"({"match":{"path":")" + path + R"("},"answer":{"framing":"raw","raw_b64":")" + b64(bytes) +
           R"(","faults":{)" + (split ? R"("split":"every")" : "") + "}}}";
}

// One GET through the session layer, the body read to its end.
struct Outcome {
    // hdr stays 1 when the session never opened, because the open result overwrites it only when
    // that call runs.
    int hdr = 1;
    int status = 0;
    bool keep_alive = false;
    std::string body;
    // end keeps 1 unless the body was read. The tables expect exactly that for rows whose header
    // read fails.
    int end = 1;
    // Stays -1 only if it is never set, but every path through exchange after a successful open
    // records the real session state here.
    int state = -1;
};

// Opens a session, sends one GET with the default User-Agent and keep-alive headers, reads the
// header, then drains the body. The state is recorded before the session is closed, so callers see
// how the exchange left the session.
Outcome exchange(const std::string& url)
{
    Outcome o;
    http_session_t s = nullptr;
    o.hdr = http_open_session(&s, url.c_str(), 0, 0);
    if (o.hdr != 0) {
        return o;
    }
    http_req_t req{};
    req.type = HTTP_GET;
    req.resource = url.c_str();
    req.version = HTTP_VER_1_1;
    http_resp_t* resp = nullptr;
    if (http_prepare_req(s, &req, HDR_ADD_DEFAULT_USER_AGENT | HDR_ADD_CONN_KEEP_ALIVE) == 0 &&
        http_send_request(s, &req) == 0) {
        o.hdr = http_get_response_hdr(s, &resp);
    }
    if (o.hdr == 0) {
        o.status = resp->status_code;
        o.keep_alive = resp->keep_alive_ack != FALSE;
        // The body arrives in pieces of at most 700 bytes, so a longer answer takes several reads.
        char buf[700];
        INT_T n = 0;
        // The loop stops on 0 (clean end of body) or on a negative code, so end ends up 0 on
        // success and holds the error code otherwise.
        while ((n = http_read_content(s, buf, sizeof buf)) > 0) {
            o.body.append(buf, static_cast<size_t>(n));
        }
        o.end = n;
    }
    // Queried after the body reads, so a keep-alive answer read to its end shows SESSION_INIT_DONE
    // and a closing one shows SESSION_COMPLETE.
    o.state = http_session_state(s);
    http_close_session(&s);
    return o;
}

class HttpcCloudPeer : public ::testing::Test
{
protected:
    // sim_ is built with the fixture, before SetUp runs, so SetUp only checks that the server came
    // up and prints its output if it did not.
    void SetUp() override
    {
        httpctest::env_up();
        ASSERT_TRUE(sim_.ok()) << sim_.output();
    }
    void TearDown() override { httpctest::env_down(); }
    std::string http(const std::string& path) const
    {
        // Uses the name api.test rather than an address, so each request goes through name
        // resolution. Over TLS the name is also what the certificate is checked against.
        return "http://api.test:" + std::to_string(sim_.http_port()) + path;
    }
    std::string https(const std::string& path) const
    {
        return "https://api.test:" + std::to_string(sim_.https_port()) + path;
    }
    // Counts the requests the server journaled since it started or was last reset.
    size_t journal_size() { return sim_.journal().size(); }

    CloudSim sim_;
};

// ---- answers ----------------------------------------------------------------

struct Row {
    const char* name;
    std::string answer;
    int hdr;          // header read result
    int end;          // the last body read (when the header was read)
    const char* body; // checked when the body ended well
    // Expected keep_alive_ack. It is compared only when the header was read.
    bool keep_alive;
};

std::string chunked(const std::string& chunks)
{
    // A 200 header with chunked transfer and no Content-Length, followed by the raw chunk text
    // given.
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// A header of exactly `size` bytes, empty line included.
std::string header_of(size_t size)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Fill: ";
    // The fill is size minus the 44-byte head minus the 4 bytes of the final CRLF CRLF. For 4095
    // that is 4047 'f's, and the two body bytes come after the counted header. size must be at
    // least 48, or the subtraction wraps.
    return head + std::string(size - head.size() - 4, 'f') + "\r\n\r\nok";
}

TEST_F(HttpcCloudPeer, ResponseTableWholeSplitAndOverTls)
{
    const std::string abc26 = "abcdefghijklmnopqrstuvwxyz";
    // hdr -2 means the header was refused, and end -2 means a body read was refused. A size line
    // of 29 zeros plus "1a" is 31 characters and is accepted, while 30 zeros make it 32 and
    // refused. "body cut short" promises 10 bytes but sends 5.
    const std::vector<Row> rows = {
        {"http 1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 0, "hello", false},
        {"lower-case names", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: Keep-Alive\r\n\r\nhello", 0,
         0, "hello", true},
        {"connection close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", 0, 0,
         "hi", false},
        {"keep-alive without max", "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nhi",
         0, 0, "hi", false},
        {"keep-alive with max",
         "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5, max=100\r\nContent-Length: 2\r\n\r\nhi", 0, 0, "hi",
         true},
        {"protocol HTXP", "HTXP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", -2, 1, "", false},
        {"version 2.0", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", -2, 1, "", false},
        {"header of 4095 bytes", header_of(4095), 0, 0, "ok", true},
        {"header of 4096 bytes", header_of(4096), -2, 1, "", false},
        {"chunk extension", chunked("1a;x=1\r\n" + abc26 + "\r\n0\r\n\r\n"), 0, 0, abc26.c_str(), true},
        {"size line of 31", chunked(std::string(29, '0') + "1a\r\n" + abc26 + "\r\n0\r\n\r\n"), 0, 0,
         abc26.c_str(), true},
        {"size line of 32", chunked(std::string(30, '0') + "1a\r\n" + abc26 + "\r\n0\r\n\r\n"), 0, -2, "",
         true},
        {"chunk without CRLF", chunked("5\r\nhelloXX0\r\n\r\n"), 0, -2, "", true},
        {"chunk size over 31 bits", chunked("80000000\r\nx"), 0, -2, "", true},
        {"chunk size not hex", chunked("1g\r\nx"), 0, -2, "", true},
        {"length with a letter", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nhello", -2, 1, "", false},
        {"length over 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nhello", -2, 1, "",
         false},
        {"neither length nor chunked", "HTTP/1.1 200 OK\r\n\r\n", 0, -2, "", true},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, -12, "", true},
    };
    // Each scripted answer is used once, so every run of every row gets a fresh path from this
    // counter.
    int n = 0;
    for (const Row& row : rows) {
        // Whole and split at every byte in plain HTTP, and whole over TLS.
        for (const auto& [split, tls] :
             {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
            const std::string path = "/t/" + std::to_string(n++);
            // The server returns a positive value when it takes the script.
            ASSERT_GT(sim_.script(raw_script(path, row.answer, split)), 0);
            const Outcome o = exchange(tls ? https(path) : http(path));
            SCOPED_TRACE(std::string(row.name) + (split ? " (split)" : "") + (tls ? " (tls)" : ""));
            EXPECT_EQ(row.hdr, o.hdr);
            // After a refused header only the session state is checked, since status, body and end
            // were never read.
            if (row.hdr != 0) {
                EXPECT_EQ(SESSION_ERROR, o.state);
                continue;
            }
            EXPECT_EQ(row.end, o.end);
            EXPECT_EQ(row.keep_alive, o.keep_alive);
            // The body and the final state are compared only when the body ended cleanly. After a
            // body error only end and keep_alive are checked.
            if (row.end == 0) {
                EXPECT_EQ(row.body, o.body);
                // A keep-alive answer read to its end leaves the session ready for another
                // request. Otherwise the session is complete.
                EXPECT_EQ(row.keep_alive ? SESSION_INIT_DONE : SESSION_COMPLETE, o.state);
            }
        }
    }
}

// Ranged GETs take only an answer that is really the asked range.
TEST_F(HttpcCloudPeer, RangedAnswersTable)
{
    const std::string file = "0123456789abcdefghij";
    // Bytes 10 to 14 of the 20-byte file, "abcde", which matches "bytes 10-14/20" in the good row.
    const std::string part = file.substr(10, 5);
    struct RangeRow {
        const char* name;
        std::string answer;
        UINT_T offset;
        OPERATE_RET ret;
    };
    // Only two answers pass here: a 206 whose Content-Range starts at the asked offset with a
    // plain length, or a 200 when the range starts at zero. Everything else, a 404 included, gives
    // OPRT_HTTP_NOT_SUPPORT_RANGE.
    const std::vector<RangeRow> rows = {
        {"206 of the range",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/20\r\nContent-Length: 5\r\n\r\n" + part,
         10, OPRT_OK},
        {"200 from zero without Accept-Ranges", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + file, 0,
         OPRT_OK},
        {"Accept-Ranges none",
         "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: none\r\nContent-Range: bytes "
         "10-14/20\r\nContent-Length: "
         "5\r\n\r\n" +
             part,
         10, OPRT_HTTP_NOT_SUPPORT_RANGE},
        {"chunked",
         "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + part + "\r\n0\r\n\r\n",
         10, OPRT_HTTP_NOT_SUPPORT_RANGE},
        {"whole file to a resumed range", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + file, 10,
         OPRT_HTTP_NOT_SUPPORT_RANGE},
        {"206 from another offset",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/20\r\nContent-Length: 5\r\n\r\n" +
             file.substr(0, 5),
         10, OPRT_HTTP_NOT_SUPPORT_RANGE},
        {"206 without Content-Range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n" + part, 10,
         OPRT_HTTP_NOT_SUPPORT_RANGE},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 10, OPRT_HTTP_NOT_SUPPORT_RANGE},
    };
    int n = 0;
    for (const RangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/r/" + std::to_string(n++);
        ASSERT_GT(sim_.script(raw_script(path, row.answer, false)), 0);
        Got got;
        // Asks for 5 bytes from row.offset.
        EXPECT_EQ(row.ret, http_inf_client_get_file(http(path).c_str(), collect, &got, row.offset, 5));
        // The callback runs once on success and never when the answer is refused.
        EXPECT_EQ(row.ret == OPRT_OK ? 1 : 0, got.calls);
        if (row.ret == OPRT_OK) {
            // The offset-0 row takes the whole 20-byte file from the 200, even though only 5 bytes
            // were asked for.
            EXPECT_EQ(row.offset == 0 ? file : part, got.body);
        }
    }
    // The built-in route's own range handling, and the same file once the server ignores ranges.
    ravu_test::write_file(sim_.file("f.txt"), file);
    Got ranged;
    EXPECT_EQ(OPRT_OK, http_inf_client_get_file(http("/files/f.txt").c_str(), collect, &ranged, 10, 5));
    EXPECT_EQ(part, ranged.body);
    // Once the route ignores ranges it sends the whole file with 200. For offset 10 that is
    // refused, as in the "whole file to a resumed range" row.
    sim_.state("files", R"({"ranges":"ignore"})");
    Got ignored;
    EXPECT_EQ(OPRT_HTTP_NOT_SUPPORT_RANGE,
              http_inf_client_get_file(http("/files/f.txt").c_str(), collect, &ignored, 10, 5));
}

// The callback gets the answer whatever its status, and the close code of a
// body that ends early; a 200 without any length gives -2 on its first read.
TEST_F(HttpcCloudPeer, FrontHandsEveryAnswerToTheCallback)
{
    ASSERT_GT(
        sim_.script(
            R"({"match":{"path":"/err"},"answer":{"status":500,"reason":"Oops","body_text":"{\"e\":1}"}})"),
        0);
    Got err;
    // A 500 still returns OPRT_OK, and the callback gets the status and the body.
    EXPECT_EQ(OPRT_OK, http_inf_client_get(http("/err").c_str(), collect, &err));
    EXPECT_EQ(500, err.status);
    EXPECT_EQ("{\"e\":1}", err.body);

    ASSERT_GT(
        sim_.script(
            R"({"match":{"path":"/cut"},"answer":{"body_text":"0123456789","faults":{"cut_after":44}}})"),
        0);
    Got cut;
    // cut_after closes the connection after that many answer bytes. The callback still runs once,
    // and its close code is what the call returns.
    EXPECT_EQ(-WM_E_HTTPC_SOCKET_SHUTDOWN, http_inf_client_get(http("/cut").c_str(), collect, &cut));
    EXPECT_EQ(1, cut.calls);

    ASSERT_GT(sim_.script(raw_script("/nolen", "HTTP/1.1 200 OK\r\n\r\nbody", false)), 0);
    Got nolen;
    // A 200 with neither a length nor chunking gives -WM_FAIL after the callback has run once.
    EXPECT_EQ(-WM_FAIL, http_inf_client_get(http("/nolen").c_str(), collect, &nolen));
    EXPECT_EQ(1, nolen.calls);

    ASSERT_GT(sim_.script(R"({"match":{"path":"/rst"},"answer":{"faults":{"reset":true,"cut_after":0}}})"),
              0);
    Got rst;
    // A reset before any byte fails the header read, so the callback never runs.
    EXPECT_EQ(OPRT_HTTP_GET_RESP_FAILED, http_inf_client_get(http("/rst").c_str(), collect, &rst));
    EXPECT_EQ(0, rst.calls);
}

// ---- request bytes ----------------------------------------------------------

void add_auth(http_session_t s, VOID_T* data)
{
    // The request value is empty and is only passed because http_add_header takes one. The headers
    // appear in the request after the library's own, in this order.
    const http_req_t req{};
    http_add_header(s, &req, "Authorization", static_cast<const CHAR_T*>(data));
    http_add_header(s, &req, "Content-Type", "image/jpeg");
}

TEST_F(HttpcCloudPeer, RequestBytesOfEachFrontCall)
{
    const std::string body = "data=0A1B";
    const auto* data = reinterpret_cast<const BYTE_T*>(body.data());
    const auto len = static_cast<UINT_T>(body.size());
    CHAR_T auth[] = "Sig abc";
    // Host carries the name without the port, even though every URL here has an explicit port.
    const std::string host = "Host: api.test\r\n";
    ravu_test::write_file(sim_.file("r.bin"), std::string(30, 'r'));
    // Only get, get_file and post send these two lines, while add_head_cb_post and put send
    // neither.
    const std::string ua_ka = "User-Agent: RAVU_IOT_SDK\r\nConnection: keep-alive\r\n";
    struct Call {
        const char* name;
        std::function<OPERATE_RET(Got*)> run;
        std::string raw;
    };
    // get_file with offset 10 and length 10 asks for "bytes=10-19", so the end is offset+length-1.
    // With length 0 no Range line is sent at all, whatever the offset.
    const std::vector<Call> calls = {
        {"get", [&](Got* g) { return http_inf_client_get(http("/a/b?x=1+2&y=%41").c_str(), collect, g); },
         "GET /a/b?x=1+2&y=%41 HTTP/1.1\r\n" + host + ua_ka + "\r\n"},
        {"get_file ranged",
         [&](Got* g) { return http_inf_client_get_file(http("/files/r.bin").c_str(), collect, g, 10, 10); },
         "GET /files/r.bin HTTP/1.1\r\n" + host + ua_ka + "Range: bytes=10-19\r\n\r\n"},
        {"get_file whole",
         [&](Got* g) { return http_inf_client_get_file(http("/f").c_str(), collect, g, 10, 0); },
         "GET /f HTTP/1.1\r\n" + host + ua_ka + "\r\n"},
        {"post",
         [&](Got* g) {
             // post adds its own form Content-Type and a Content-Length of 9 before the callback's
             // headers, so the request carries two Content-Type lines. The "key" argument shows up
             // nowhere in the bytes.
             return http_inf_client_post(http("/d.json?a=1").c_str(), collect, data, len, add_auth, auth,
                                         "key", g);
         },
         "POST /d.json?a=1 HTTP/1.1\r\n" + host + ua_ka +
             "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: 9\r\n"
             "Authorization: Sig abc\r\nContent-Type: image/jpeg\r\n\r\n" +
             body},
        {"add_head_cb_post",
         [&](Got* g) {
             return http_inf_client_add_head_cb_post(http("/p").c_str(), collect, data, len, add_auth, auth,
                                                     g);
         },
         "POST /p HTTP/1.1\r\n" + host +
             "Content-Length: 9\r\nAuthorization: Sig abc\r\nContent-Type: image/jpeg\r\n\r\n" + body},
        {"put",
         [&](Got* g) {
             return http_inf_client_put(http("/o/k.jpg").c_str(), collect, data, len, add_auth, auth, g);
         },
         "PUT /o/k.jpg HTTP/1.1\r\n" + host +
             "Content-Length: 9\r\nAuthorization: Sig abc\r\nContent-Type: image/jpeg\r\n\r\n" + body},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        // Clears the journal and scripts, so the journal holds only this call's request.
        ASSERT_TRUE(sim_.reset());
        Got got;
        // The return code is not checked here, only the callback count and the exact bytes the
        // server received.
        c.run(&got);
        EXPECT_EQ(1, got.calls);
        const auto j = sim_.journal();
        ASSERT_EQ(1u, j.size());
        EXPECT_EQ(c.raw, j[0].raw);
    }
}

// A field that does not fit fails the request before anything is sent.
void add_huge(http_session_t s, VOID_T* /*data*/)
{
    const http_req_t req{};
    // 4050 characters plus the field name cannot fit in the request header, so the put fails while
    // preparing the request.
    http_add_header(s, &req, "Authorization", std::string(4050, 'a').c_str());
}

TEST_F(HttpcCloudPeer, HeaderThatDoesNotFitSendsNothing)
{
    Got got;
    // Request line and Host fit; Connection no longer does.
    EXPECT_EQ(OPRT_HTTP_PREPARE_REQ_FAILED,
              http_inf_client_get(http("/" + std::string(4020, 'p')).c_str(), collect, &got));
    const BYTE_T body[] = "x";
    EXPECT_EQ(OPRT_HTTP_PREPARE_REQ_FAILED,
              http_inf_client_put(http("/o").c_str(), collect, body, 1, add_huge, nullptr, &got));
    // Neither refused call reached the callback or the server.
    EXPECT_EQ(0, got.calls);
    EXPECT_EQ(0u, journal_size());
    // A long field that fits still goes.
    EXPECT_EQ(OPRT_OK, http_inf_client_get(http("/" + std::string(3900, 'p')).c_str(), collect, &got));
    EXPECT_EQ(1u, journal_size());
}

// Credentials never reach the log: query strings, Authorization and token fields.
void add_secrets(http_session_t s, VOID_T* /*data*/)
{
    const http_req_t req{};
    http_add_header(s, &req, "Authorization", "Bearer SECRET-ONE");
    http_add_header(s, &req, "x-oss-security-token", "SECRET-TWO");
    http_add_header(s, &req, "Content-Type", "text/plain");
}

TEST_F(HttpcCloudPeer, LoggedHeaderMasksCredentials)
{
    const BYTE_T body[] = "x";
    Got got;
    // Sent over TLS with secrets in the query, in Authorization and in the token field.
    EXPECT_EQ(OPRT_OK, http_inf_client_put(https("/o?sign=SECRET-THREE&e=1").c_str(), collect, body, 1,
                                           add_secrets, nullptr, &got));
    ASSERT_EQ(1u, journal_size());
    // The capture holds the whole process's log, earlier tests included. The secret strings appear
    // only in this test, so finding none of them is meaningful.
    const std::string log = cloudtest::LogCapture::get().text();
    // Everything after '?' in the logged request line is replaced by ***.
    EXPECT_NE(std::string::npos, log.find("send header:PUT /o?*** HTTP/1.1"));
    EXPECT_NE(std::string::npos, log.find("Authorization: ***"));
    EXPECT_NE(std::string::npos, log.find("x-oss-security-token: ***"));
    EXPECT_NE(std::string::npos, log.find("Content-Type: text/plain"));
    for (const char* secret : {"SECRET-ONE", "SECRET-TWO", "SECRET-THREE"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    }
}

// ---- URLs, names and ports --------------------------------------------------

TEST_F(HttpcCloudPeer, UrlTable)
{
    // 256 characters is refused and 255 is accepted.
    const std::string long_name(256, 'h');
    // Both names resolve: only the length check can refuse the longer one.
    plat_resolver_map(long_name, httpctest::kLoopback);
    plat_resolver_map(long_name.substr(1), httpctest::kLoopback);
    const std::string port = std::to_string(sim_.http_port());
    struct UrlRow {
        std::string url;
        int open;
    };
    const std::vector<UrlRow> rows = {
        {"http://api.test:" + port, 0}, // no path: "/"
        {"http://127.0.0.1:" + port + "/x", 0},
        {"api.test:" + port + "/x", -2}, // no scheme
        {"http://" + long_name + ":" + port + "/", -2},
        {"http://" + long_name.substr(1) + ":" + port + "/", 0},
        {"http://api.test:65537/", -2}, // not port 1 (refused: -7)
        {"http://api.test:" + port + "x/", -2},
        {"http://127.0.0.300:" + port + "/", -2},
        {"http://1.2.3:" + port + "/", -2},
        {"http://api.test\r\nX:" + port + "/", -2},
    };
    for (const UrlRow& row : rows) {
        SCOPED_TRACE(row.url);
        http_session_t s = nullptr;
        EXPECT_EQ(row.open, http_open_session(&s, row.url.c_str(), 0, 0));
        // The session pointer is set only when the open succeeds.
        EXPECT_EQ(row.open == 0, s != nullptr);
        http_close_session(&s);
    }
    // Resets so the journal below holds only these three gets.
    ASSERT_TRUE(sim_.reset());
    Got got;
    EXPECT_EQ(OPRT_OK, http_inf_client_get(("http://api.test:" + port).c_str(), collect, &got));
    // A target that could split the request line is refused before sending.
    EXPECT_EQ(OPRT_HTTP_PREPARE_REQ_FAILED, http_inf_client_get(http("/a b").c_str(), collect, &got));
    EXPECT_EQ(OPRT_HTTP_PREPARE_REQ_FAILED,
              http_inf_client_get(http("/a\r\nX-Injected: 1").c_str(), collect, &got));
    const auto j = sim_.journal();
    ASSERT_EQ(1u, j.size());
    // The one journaled request is the URL without a path, sent with the target "/".
    EXPECT_EQ("/", j[0].target);
}

// Over TLS the name is sent as SNI and checked against the certificate; only
// the "https" scheme selects TLS, with an explicit port kept.
TEST_F(HttpcCloudPeer, TlsByNameAndScheme)
{
    Got got;
    EXPECT_EQ(OPRT_OK, http_inf_client_get(https("/x").c_str(), collect, &got));
    // Plain HTTP to the TLS port: the server drops it.
    EXPECT_EQ(OPRT_HTTP_GET_RESP_FAILED,
              http_inf_client_get(("http://api.test:" + std::to_string(sim_.https_port()) + "/y").c_str(),
                                  collect, &got));
    // Only the TLS request was journaled, because the plain one to the TLS port was dropped before
    // a request was read.
    auto j = sim_.journal();
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ("https", j[0].listener);
    EXPECT_EQ("api.test", j[0].sni);

    // A second server whose certificate is for another name fails the name check. The session
    // never opens, and that server journals nothing.
    CloudSim wrong({"--cert", "wrongname"});
    ASSERT_TRUE(wrong.ok());
    EXPECT_EQ(OPRT_HTTP_OPEN_SESSION_FAILED,
              http_inf_client_get(("https://api.test:" + std::to_string(wrong.https_port()) + "/x").c_str(),
                                  collect, &got));
    EXPECT_TRUE(wrong.journal().empty());
}

// After a refused connect the next open resolves the name again; after a
// good one the cache answers.
TEST_F(HttpcCloudPeer, RefusedConnectClearsTheCachedName)
{
    plat_resolver_map("dns.test", httpctest::kLoopback);
    // Starts with no cached entry, so the first open must ask the resolver.
    unw_clear_dns_cache("dns.test");
    const ravu_test::HeldPort closed(SOCK_STREAM, ravu_test::HeldPort::refusing);
    ASSERT_NE(closed.port(), 0);
    const std::string refused = "http://dns.test:" + std::to_string(closed.port()) + "/";
    // The resolver count is read before any open, so the checks below count only lookups made by
    // this test.
    const uint64_t before = plat_resolver_lookups();
    for (int i = 0; i < 2; ++i) {
        http_session_t s = nullptr;
        EXPECT_EQ(-WM_E_HTTPC_TCP_CONNECT_FAIL, http_open_session(&s, refused.c_str(), 0, 0));
        EXPECT_EQ(nullptr, s);
    }
    // Each refused connect drops the cached name, so both opens resolve again, which adds 2.
    EXPECT_EQ(before + 2, plat_resolver_lookups());
    const std::string good = "http://dns.test:" + std::to_string(sim_.http_port()) + "/";
    for (int i = 0; i < 2; ++i) {
        http_session_t s = nullptr;
        EXPECT_EQ(0, http_open_session(&s, good.c_str(), 0, 0));
        http_close_session(&s);
    }
    // The first good open resolves once and caches the name, and the second uses the cache, so the
    // total rises by 3.
    EXPECT_EQ(before + 3, plat_resolver_lookups());
}

// A URL without a port means 443 with TLS for "https" and 80 for "http": run
// in a namespace of its own, where the server can take those ports.
TEST(HttpcDefaultPortsPeer, HttpsOn443AndHttpOn80)
{
    // Outside the namespace the test reruns only itself inside one. It checks the exit code and,
    // unless it was skipped, the line gtest prints for one passed test. On failure it shows at
    // most the last 6000 characters of the output.
    if (!ravu_test::LoopbackNamespace::inside()) {
        std::string out;
        const int rc =
            ravu_test::LoopbackNamespace::run_self("HttpcDefaultPortsPeer.HttpsOn443AndHttpOn80", "", &out);
        EXPECT_EQ(0, rc) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
        if (!::testing::Test::IsSkipped()) {
            EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test.")) << "nothing ran in the namespace";
        }
        return;
    }
    httpctest::env_up();
    // Inside the namespace the server listens on 443 for TLS and 80 for plain HTTP, so URLs
    // without a port reach it.
    CloudSim sim({}, 443, 80);
    ASSERT_TRUE(sim.ok()) << sim.output();
    Got got;
    EXPECT_EQ(OPRT_OK, http_inf_client_get("https://api.test/secure", collect, &got));
    EXPECT_EQ(OPRT_OK, http_inf_client_get("http://api.test/plain", collect, &got));
    const auto j = sim.journal();
    // Journal entries come in request order: the https request first, then the http one.
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ("https", j[0].listener);
    EXPECT_EQ("api.test", j[0].sni);
    EXPECT_EQ("/secure", j[0].target);
    EXPECT_EQ("http", j[1].listener);
    httpctest::env_down();
}

// A server that never answers: the header read gives up after its 10 s wait.
TEST(HttpcSilentServerSlow, HeaderReadTimesOut)
{
    httpctest::env_up();
    CloudSim sim;
    ASSERT_TRUE(sim.ok());
    // The server holds its answer for 13 s, longer than the client's 10 s header wait.
    ASSERT_GT(sim.script(R"({"match":{"path":"/silent"},"answer":{"faults":{"hold_ms":13000}}})"), 0);
    const uint64_t t0 = plat_monotonic_ms();
    const Outcome o = exchange("http://api.test:" + std::to_string(sim.http_port()) + "/silent");
    EXPECT_EQ(-WM_E_HTTPC_SOCKET_TIMEOUT, o.hdr);
    // At least 9900 ms must pass, which leaves 100 ms of slack under the 10 s wait.
    EXPECT_GE(plat_monotonic_ms() - t0, 9900u);
    httpctest::env_down();
}

} // namespace
