// The HTTP client without a server: URL parsing, the URL builder, and the
// session rules of prepare and the header calls over a socket pair.
#include "cloud/httpc/http_inf.h"
#include "cloud/httpc/http_url_h.h"
#include "cloud/httpc/httpc_session.h"
#include "cloud_test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

TEST(HttpcUrl, ParseTable)
{
    struct Row {
        const char* url;
        int ret;
        const char* scheme;
        const char* host;
        unsigned port;
        const char* resource; // nullptr: none
    };
    // A missing port becomes 80 for https as for http, and no path leaves resource null. An empty,
    // too large, non-numeric or negative port, or a missing scheme, returns -2.
    const std::vector<Row> rows = {
        {"http://a.test/x/y?q=1", 0, "http", "a.test", 80, "/x/y?q=1"},
        {"https://a.test", 0, "https", "a.test", 80, nullptr},
        {"https://a.test:8443/", 0, "https", "a.test", 8443, "/"},
        {"http://10.0.0.1:65535/p", 0, "http", "10.0.0.1", 65535, "/p"},
        {"http://a.test:/p", -2, "", "", 0, nullptr},
        {"http://a.test:65536/p", -2, "", "", 0, nullptr},
        {"http://a.test:80x/p", -2, "", "", 0, nullptr},
        {"http://a.test:-1/p", -2, "", "", 0, nullptr},
        {"a.test/p", -2, "", "", 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        char buf[128];
        parsed_url_t p{};
        ASSERT_EQ(r.ret, http_parse_URL(r.url, buf, sizeof buf, &p));
        if (r.ret != 0) {
            continue;
        }
        EXPECT_STREQ(r.scheme, p.scheme);
        EXPECT_STREQ(r.host, p.hostname);
        EXPECT_EQ(r.port, p.portno);
        if (r.resource == nullptr) {
            EXPECT_EQ(nullptr, p.resource);
        } else {
            EXPECT_STREQ(r.resource, p.resource);
        }
    }
    // The copy needs the URL and ten bytes more.
    const char* url = "http://a.test/p"; // 15 characters
    char buf[32];
    parsed_url_t p{};
    // 15 + 10 = 25: a 24-byte buffer returns -1 and a 25-byte one succeeds.
    EXPECT_EQ(-1, http_parse_URL(url, buf, 24, &p));
    EXPECT_EQ(0, http_parse_URL(url, buf, 25, &p));
}

TEST(HttpcUrl, BuilderKeepsHeadAndParametersApart)
{
    cloudtest::base_up();
    // A length of 0 gives the default 1024-byte buffer. 3 is the number of parameter slots, so the
    // fourth parameter below overflows.
    HTTP_URL_H_S* hu = create_http_url_h(0, 3);
    ASSERT_NE(nullptr, hu);
    EXPECT_EQ(1024, hu->buf_len);
    EXPECT_EQ(OPRT_OK, fill_url_head(hu, "https://a.test/d.json"));
    EXPECT_EQ(OPRT_OK, fill_url_param(hu, "a", "ravu.x+y"));
    EXPECT_EQ(OPRT_OK, fill_url_param(hu, "t", "123"));
    // The head gets a '?' appended and ends the buffer text. Each parameter lives in its own slot
    // as key=value and is not joined onto the head.
    EXPECT_STREQ("https://a.test/d.json?", hu->buf);
    EXPECT_EQ(std::strlen("https://a.test/d.json?"), hu->head_size);
    ASSERT_EQ(2, hu->param_h->cnt);
    EXPECT_STREQ("a=ravu.x+y", hu->param_h->pos[0]); // no percent-encoding
    EXPECT_STREQ("t=123", hu->param_h->pos[1]);
    // An empty value still takes the third slot, so the fourth call returns
    // OPRT_HTTP_PARAM_OVERFLOW.
    EXPECT_EQ(OPRT_OK, fill_url_param(hu, "v", ""));
    EXPECT_EQ(OPRT_HTTP_PARAM_OVERFLOW, fill_url_param(hu, "w", "1"));
    EXPECT_EQ(OPRT_INVALID_PARM, fill_url_param(hu, nullptr, "1"));
    del_http_url_h(hu);

    // A text that does not fit, to the byte: head "h" (1) + "?" + NUL, then "k=v" + NUL.
    hu = create_http_url_h(7, 2);
    ASSERT_NE(nullptr, hu);
    EXPECT_EQ(OPRT_OK, fill_url_head(hu, "h"));
    // "h?" and its NUL use 3 of the 7 bytes, leaving 4. "kk=v" plus NUL needs 5 and is refused;
    // "k=v" plus NUL needs exactly 4 and fits.
    EXPECT_EQ(OPRT_HTTP_OS_ERROR, fill_url_param(hu, "kk", "v"));
    EXPECT_EQ(OPRT_OK, fill_url_param(hu, "k", "v"));
    EXPECT_STREQ("k=v", hu->param_h->pos[0]);
    // A 7-character head plus '?' and NUL needs 9 bytes, more than the whole 7-byte buffer.
    EXPECT_EQ(OPRT_HTTP_OS_ERROR, fill_url_head(hu, "1234567"));
    del_http_url_h(hu);
}

// A session over one end of a socket pair; the other end is the "server".
class HttpcSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cloudtest::base_up();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
        // The name given here, not the request's URL, is what the Host field carries.
        ASSERT_EQ(0, httpc_session_over_socket(&s_, sv_[0], "api.test"));
        req_.type = HTTP_GET;
        req_.resource = "/x";
        req_.version = HTTP_VER_1_1;
    }
    void TearDown() override
    {
        http_close_session(&s_);
        ::close(sv_[1]);
    }
    std::string sent()
    {
        char buf[8192];
        const ssize_t n = ::recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    int sv_[2] = {-1, -1};
    http_session_t s_ = nullptr;
    http_req_t req_{};
};

TEST_F(HttpcSession, PrepareRefusals)
{
    // Keep-alive and close together return -2 and drop the session into SESSION_ERROR, where a
    // further prepare returns -1.
    EXPECT_EQ(-2, http_prepare_req(s_, &req_, HDR_ADD_CONN_KEEP_ALIVE | HDR_ADD_CONN_CLOSE));
    EXPECT_EQ(SESSION_ERROR, http_session_state(s_));
    EXPECT_EQ(-1, http_prepare_req(s_, &req_, 0)); // state 7
    http_close_session(&s_);

    struct Row {
        http_method_t type;
        http_ver_t version;
        const char* resource;
        int ret;
    };
    // DELETE, a tab or DEL byte in the target, or a target without a leading slash is refused. An
    // absolute URL, or no resource at all, is accepted.
    const std::vector<Row> rows = {
        {HTTP_DELETE, HTTP_VER_1_1, "/x", -1},
        {HTTP_GET, HTTP_VER_1_1, "/a\tb", -1},
        {HTTP_GET, HTTP_VER_1_1, "/a\x7f", -1},
        {HTTP_GET, HTTP_VER_1_1, "nourl", -1},
        {HTTP_HEAD, HTTP_VER_1_0, "http://h.test:1/whole?x", 0},
        {HTTP_GET, HTTP_VER_1_1, nullptr, 0},
    };
    // Each row gets a fresh session, since a refusal leaves the session in SESSION_ERROR.
    for (const Row& r : rows) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        http_session_t s = nullptr;
        ASSERT_EQ(0, httpc_session_over_socket(&s, sv[0], "api.test"));
        http_req_t req{};
        req.type = r.type;
        req.version = r.version;
        req.resource = r.resource;
        EXPECT_EQ(r.ret, http_prepare_req(s, &req, 0)) << (r.resource ? r.resource : "(null)");
        EXPECT_EQ(r.ret == 0 ? SESSION_PREPARE : SESSION_ERROR, http_session_state(s));
        http_close_session(&s);
        ::close(sv[1]);
    }
}

TEST_F(HttpcSession, RequestLineTargetAndFieldOrder)
{
    http_req_t req{};
    req.type = HTTP_HEAD;
    req.version = HTTP_VER_1_0;
    req.resource = "http://h.test:1/whole?x";
    // 0x7F with the close and chunked bits cleared turns on every other header flag. The bytes
    // sent show the absolute URL cut to its path and query, and Host taken from the session rather
    // than from h.test. The fields go out in the order Host, User-Agent, Connection, Content-Type,
    // Range.
    ASSERT_EQ(0, http_prepare_req(s_, &req, 0x7F & ~HDR_ADD_CONN_CLOSE & ~HDR_ADD_TYPE_CHUNKED));
    ASSERT_EQ(0, http_send_request(s_, &req));
    EXPECT_EQ(
        "HEAD /whole?x HTTP/1.0\r\nHost: api.test\r\nUser-Agent: RAVU_IOT_SDK\r\nConnection: keep-alive\r\n"
        "Content-Type: application/json\r\nRange: bytes=0-\r\n\r\n",
        sent());
}

TEST_F(HttpcSession, HeaderCallsKeepToTheirStates)
{
    // Before prepare, header adds, response reads and chunked writes are all refused, since no
    // request exists yet.
    EXPECT_EQ(-1, http_add_header(s_, &req_, "X-A", "1")); // state 1
    EXPECT_EQ(-1, http_get_response_hdr(s_, nullptr));     // nothing sent
    CHAR_T* v = nullptr;
    EXPECT_EQ(-1, http_get_response_hdr_value(s_, "X", &v));
    char buf[8];
    EXPECT_EQ(-2, http_read_content(s_, buf, sizeof buf));
    EXPECT_EQ(-2, httpc_write_chunked(s_, "a", 1));
    ASSERT_EQ(0, http_prepare_req(s_, &req_, 0));
    EXPECT_EQ(0, http_add_header(s_, &req_, "X-A", "1"));
    // A null name returns -1 and an oversized 4096-byte value returns -2; neither changes the
    // session's state.
    EXPECT_EQ(-1, http_add_header(s_, &req_, nullptr, "1"));
    EXPECT_EQ(-2, http_add_header(s_, &req_, "X-Big", std::string(4096, 'b').c_str()));
    EXPECT_EQ(SESSION_PREPARE, http_session_state(s_)); // outside the callback a refusal is the caller's
    ASSERT_EQ(0, http_send_request(s_, &req_));
    EXPECT_EQ(-1, http_add_header(s_, &req_, "X-B", "1")); // state 3
    // With flags 0, only Host and the added X-A go out; the refused X-Big and X-B leave no trace.
    EXPECT_EQ("GET /x HTTP/1.1\r\nHost: api.test\r\nX-A: 1\r\n\r\n", sent());
    EXPECT_EQ(-2, httpc_write_chunked(s_, "a", 1)); // not a chunked request

    const std::string answer = "HTTP/1.1 200 OK\r\nX-Dup: one\r\nx-dup: two\r\nContent-Length: 3\r\n"
                               "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\nabc";
    ASSERT_EQ(static_cast<ssize_t>(answer.size()), ::send(sv_[1], answer.data(), answer.size(), 0));
    // The two fields differ only in case, and each lookup returns the one whose name matches
    // exactly: "x-dup" gives "two" and "X-Dup" gives "one".
    ASSERT_EQ(0, http_get_response_hdr_value(s_, "x-dup", &v)); // reads the header first
    EXPECT_STREQ("two", v);
    ASSERT_EQ(0, http_get_response_hdr_value(s_, "X-Dup", &v));
    EXPECT_STREQ("one", v);
    EXPECT_EQ(-2, http_get_response_hdr_value(s_, "X-None", &v));
    http_header_pair_t pairs[2];
    INT_T n = 2;
    // n goes in as the array's room, 2, and comes back as the count filled. Of the answer's four
    // fields, the first two come back in arrival order.
    ASSERT_EQ(0, http_get_response_hdr_all(s_, pairs, &n));
    ASSERT_EQ(2, n);
    EXPECT_STREQ("x-dup", pairs[1].name);
    // Content-Length 3 yields "abc" and then 0 at the end of the body, and the session returns to
    // SESSION_INIT_DONE for the next request.
    EXPECT_EQ(3, http_read_content(s_, buf, sizeof buf));
    EXPECT_EQ(0, http_read_content(s_, buf, sizeof buf));
    EXPECT_EQ(SESSION_INIT_DONE, http_session_state(s_));
}

TEST_F(HttpcSession, LastModifiedAndRawAccess)
{
    ASSERT_EQ(0, http_prepare_req(s_, &req_, 0));
    ASSERT_EQ(0, http_send_request(s_, &req_));
    // Drains the request bytes so that the last sent() sees only the raw write.
    sent();
    const std::string answer = "HTTP/1.1 101 Switching\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 "
                               "GMT\r\nContent-Length: 0\r\n\r\nRAW";
    ASSERT_EQ(static_cast<ssize_t>(answer.size()), ::send(sv_[1], answer.data(), answer.size(), 0));
    http_resp_t* resp = nullptr;
    ASSERT_EQ(0, http_get_response_hdr(s_, &resp));
    // The Last-Modified date, read as GMT, in seconds since the Unix epoch.
    EXPECT_EQ(784887151u, resp->modify_time);
    // Zeroed so that the 3 bytes read into it compare as a C string.
    char buf[8] = {};
    EXPECT_EQ(3, http_lowlevel_read(s_, buf, sizeof buf)); // bytes after the header first
    EXPECT_STREQ("RAW", buf);
    // After a 101 answer the session is raw: http_lowlevel_write puts "hi" on the socket exactly
    // as given.
    EXPECT_EQ(SESSION_RAW, http_session_state(s_));
    EXPECT_EQ(2, http_lowlevel_write(s_, "hi", 2));
    EXPECT_EQ("hi", sent());
}

} // namespace
