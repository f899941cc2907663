// The URL builder. Layout of buf: the head, "?" after the first parameter,
// its terminator, then each "key=value" with its own terminator.
#include "cloud/httpc/http_url_h.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "cloud/httpc/http_inf.h"

#include <cstdio>
#include <cstring>

namespace
{

// The limit is 255 because the count is stored in the BYTE_T field total.
constexpr size_t kMaxParams = 255;

// This rounds up to the alignment of HTTP_PARAM_H_S. With an alignment of 8, 70 becomes 72.
size_t align_up(size_t n)
{
    const size_t a = alignof(HTTP_PARAM_H_S);
    return (n + a - 1) / a * a;
}

CHAR_T* buf_end(HTTP_URL_H_S* hu)
{
    return hu->buf + hu->buf_len;
}

} // namespace

// One block holds the struct with its buf_len text bytes, padding, then the parameter header and
// param_cnt pointers. buf_len 0 selects HTTP_URL_DEFAULT_LEN.
HTTP_URL_H_S* create_http_url_h(USHORT_T buf_len, USHORT_T param_cnt)
{
    if (param_cnt > kMaxParams) {
        PR_ERR("too many url params %u", param_cnt);
        return nullptr;
    }
    const size_t len = buf_len == 0 ? HTTP_URL_DEFAULT_LEN : buf_len;
    const size_t list_at = align_up(sizeof(HTTP_URL_H_S) + len);
    const size_t total = list_at + sizeof(HTTP_PARAM_H_S) + param_cnt * sizeof(CHAR_T*);
    auto* mem = static_cast<BYTE_T*>(Malloc(total));
    if (mem == nullptr) {
        PR_ERR("malloc http url fail");
        return nullptr;
    }
    std::memset(mem, 0, total);
    auto* hu = reinterpret_cast<HTTP_URL_H_S*>(mem);
    hu->buf_len = static_cast<USHORT_T>(len);
    hu->param_h = reinterpret_cast<HTTP_PARAM_H_S*>(mem + list_at);
    hu->param_h->total = static_cast<BYTE_T>(param_cnt);
    hu->param_in = hu->buf + 1;
    return hu;
}

// A single Free releases everything, because create_http_url_h makes one allocation.
VOID_T del_http_url_h(HTTP_URL_H_S* hu)
{
    if (hu != nullptr) {
        Free(hu);
    }
}

OPERATE_RET fill_url_head(HTTP_URL_H_S* hu, const CHAR_T* head)
{
    if (hu == nullptr || head == nullptr) {
        return OPRT_INVALID_PARM;
    }
    const size_t len = std::strlen(head);
    if (len + 1 > hu->buf_len) {
        PR_ERR("url head too long %zu", len);
        return OPRT_HTTP_OS_ERROR;
    }
    std::memcpy(hu->buf, head, len + 1);
    hu->head_size = static_cast<USHORT_T>(len);
    // Setting the head also resets the count, so parameters added before are dropped.
    hu->param_in = hu->buf + len + 1;
    hu->param_h->cnt = 0;
    return OPRT_OK;
}

OPERATE_RET fill_url_param(HTTP_URL_H_S* hu, const CHAR_T* key, const CHAR_T* value)
{
    if (hu == nullptr || key == nullptr || value == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (hu->param_h->cnt >= hu->param_h->total) {
        PR_ERR("url param count over %u", hu->param_h->total);
        return OPRT_HTTP_PARAM_OVERFLOW;
    }
    const bool first = hu->param_h->cnt == 0;
    const size_t text = std::strlen(key) + 1 + std::strlen(value) + 1;
    // The first parameter moves the head's terminator one place for the "?".
    CHAR_T* at = first ? hu->buf + hu->head_size + 2 : hu->param_in;
    if (at + text > buf_end(hu)) {
        PR_ERR("url param does not fit: %s", log_esc(key).s);
        return OPRT_HTTP_OS_ERROR;
    }
    if (first) {
        hu->buf[hu->head_size] = '?';
        hu->head_size = static_cast<USHORT_T>(hu->head_size + 1);
        hu->buf[hu->head_size] = '\0';
    }
    // text counts both lengths plus '=' and the terminator, so "key=value" fills exactly its
    // reserved bytes.
    std::snprintf(at, text, "%s=%s", key, value);
    hu->param_h->pos[hu->param_h->cnt++] = at;
    hu->param_in = at + text;
    return OPRT_OK;
}
