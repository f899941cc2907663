/*
 * Uploads data to cloud object storage over HTTP. cloud_put_data_to_file sends one buffer as a
 * single PUT. cloud_append_post_data_to_file sends one chunk, either as an OSS append POST at a
 * byte offset or as an S3 PUT of a numbered object. post_file_to_oss reads a local file in pieces
 * and passes each piece to the append call. Before each request the object path and content type
 * are written into the caller's CLOUD_CONFIG_S, where storage_sign_head_cb reads them to sign, so
 * two uploads sharing one config would overwrite each other's values.
 */
#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/time/uni_time.h"
#include "cloud/httpc/http_inf.h"
#include "cloud/storage/cloud_storage.h"
#include "cloud/storage/heap_buf.h"
#include "cloud/storage/storage_sign.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace
{

// Room for the token, six configuration text fields and 64 more characters for scheme and
// separators.
constexpr size_t kUrlLen = CLOUD_CFG_TOKEN_LEN + 6 * CLOUD_CFG_TEXT_LEN + 64;
// Pieces are 100 KiB for files under 1 MiB and 500 KiB otherwise.
constexpr UINT_T kSmallPiece = 102400;
constexpr UINT_T kLargePiece = 512000;
constexpr UINT_T kLargeFile = 1024 * 1024;

// The shared-access token rides in the query: the log shows the URL without it.
std::string url_query_masked(const CHAR_T* url)
{
    std::string s(url);
    const size_t q = s.find('?');
    return q == std::string::npos ? s : s.substr(0, q + 1) + "******";
}

OPERATE_RET put_status_cb(HTTP_INF_H_S* hand)
{
    // Only 200 and 201 count as success.
    if (hand->status_code != 200 && hand->status_code != 201) {
        PR_ERR("OSS Put Fail.%d", hand->status_code);
        return OPRT_CLOUD_PUT_STATUS;
    }
    return OPRT_OK;
}

// An unknown path kind yields nullptr, which the caller rejects as invalid input.
const CHAR_T* path_of(const CLOUD_CONFIG_S* c, INT_T path)
{
    switch (path) {
    case UPLOAD_PATH_MEDIA:
        return c->media_path;
    case UPLOAD_PATH_LOG:
        return c->log_path;
    case UPLOAD_PATH_DETECT:
        return c->detect_path;
    case UPLOAD_PATH_PRESET:
        return c->preset_path;
    case UPLOAD_PATH_FACE:
        return c->ai_face_path;
    default:
        return nullptr;
    }
}

// Copies only when value and its terminator fit, so a value that is too long leaves dst untouched.
bool set_text(CHAR_T* dst, size_t size, const std::string& value)
{
    if (value.size() >= size) {
        return false;
    }
    std::memcpy(dst, value.c_str(), value.size() + 1);
    return true;
}

} // namespace

OPERATE_RET cloud_put_data_to_file(CLOUD_CONFIG_S* config, const CHAR_T* method, CLOUD_UPLOAD_PATH_E path,
                                   const CHAR_T* file, const CHAR_T* content_type, const BYTE_T* data,
                                   UINT_T len)
{
    // dir is looked up only when config is non-null, so the single check below covers both.
    const CHAR_T* dir = config != nullptr ? path_of(config, path) : nullptr;
    if (config == nullptr || method == nullptr || file == nullptr || content_type == nullptr ||
        data == nullptr || len == 0 || dir == nullptr) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    HeapBuf<CHAR_T> url = heap_alloc<CHAR_T>(kUrlLen);
    if (!url) {
        return OPRT_MALLOC_FAILED;
    }
    INT_T n = 0;
    if (std::strcmp(config->provider, "azure") == 0) {
        // The Azure URL puts config->ak before the endpoint and appends the token straight after
        // the file name, so the token itself must start the query; the other providers use
        // bucket.endpoint.
        n = std::snprintf(url.get(), kUrlLen, "%s://%s%s/%s%s/%s%s", method, config->ak, config->endpoint,
                          config->bucket, dir, file, config->token);
    } else {
        n = std::snprintf(url.get(), kUrlLen, "%s://%s.%s%s/%s", method, config->bucket, config->endpoint,
                          dir, file);
    }
    // snprintf returns the length it needed, so n >= kUrlLen means the URL was cut. object and
    // content_type are set here because the signing callback reads them from config.
    if (n < 0 || static_cast<size_t>(n) >= kUrlLen ||
        !set_text(config->object, sizeof config->object, std::string(dir) + "/" + file) ||
        !set_text(config->content_type, sizeof config->content_type, content_type)) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("url = %s", log_esc(url_query_masked(url.get()).c_str()).s);
    const SYS_TICK_T start = uni_time_get_posix_ms();
    // PUT with an empty subresource, since this URL has no append query to sign.
    STORAGE_SIGN_REQ_S sign = {config, "PUT", ""};
    const OPERATE_RET ret =
        http_inf_client_put(url.get(), put_status_cb, data, len, storage_sign_head_cb, &sign, nullptr);
    if (ret == OPRT_HTTP_OPEN_SESSION_FAILED) {
        PR_ERR("create http handle fails");
    }
    if (ret != OPRT_OK) {
        PR_ERR("HTTPS PUT fail:%s,size %d,ret %d", log_esc(url_query_masked(url.get()).c_str()).s, len, ret);
        // Every transfer or status failure is reported as -5; the specific ret is only logged.
        return -5;
    }
    PR_NOTICE("HTTPS PUT %s done,size %d cost %llu ms", log_esc(config->object).s, len,
              static_cast<unsigned long long>(uni_time_get_posix_ms() - start));
    return OPRT_OK;
}

OPERATE_RET cloud_append_post_data_to_file(CLOUD_CONFIG_S* config, const CHAR_T* method, INT_T path,
                                           const CHAR_T* file, const CHAR_T* content_type, const BYTE_T* data,
                                           UINT_T len, UINT_T position, INT_T sque)
{
    if (config == nullptr || method == nullptr || file == nullptr || content_type == nullptr ||
        data == nullptr || len == 0) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    // 0 selects media, 1 log and any other value detect, so dir is never nullptr here.
    const CHAR_T* dir = path == 0 ? config->media_path : path == 1 ? config->log_path : config->detect_path;
    const bool oss = std::strcmp(config->provider, "oss") == 0;
    if (!oss && std::strcmp(config->provider, "s3") != 0) {
        PR_ERR("config->provider = %s.", log_esc(config->provider).s);
        return OPRT_INVALID_PARM;
    }
    // OSS appends every chunk to one object named file + "1"; S3 writes each chunk as its own
    // object, file1, file2, ..., numbered by sque.
    const std::string name = std::string(file) + std::to_string(oss ? 1 : sque);
    std::array<CHAR_T, 64> sub{};
    // The same text goes into the OSS URL and the signed resource, so the two stay identical.
    std::snprintf(sub.data(), sub.size(), "?append&position=%u", position);
    std::string url =
        std::string(method) + "://" + config->bucket + "." + config->endpoint + dir + "/" + name;
    if (oss) {
        url += sub.data();
    }
    if (!set_text(config->object, sizeof config->object, std::string(dir) + "/" + name) ||
        !set_text(config->content_type, sizeof config->content_type, content_type)) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    config->position = position;
    PR_DEBUG("url = %s.", log_esc(url_query_masked(url.c_str()).c_str()).s);
    PR_DEBUG("Final PUT:%s", log_esc(url_query_masked(url.c_str()).c_str()).s);
    // The append request is signed with the verb it goes out with and its subresource.
    STORAGE_SIGN_REQ_S sign = {config, oss ? "POST" : "PUT", oss ? sub.data() : ""};
    const OPERATE_RET ret = oss ? http_inf_client_add_head_cb_post(url.c_str(), put_status_cb, data, len,
                                                                   storage_sign_head_cb, &sign, nullptr)
                                : http_inf_client_put(url.c_str(), put_status_cb, data, len,
                                                      storage_sign_head_cb, &sign, nullptr);
    if (ret != OPRT_OK) {
        PR_ERR("HTTP Put Content Fails: %d", ret);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

OPERATE_RET post_file_to_oss(CLOUD_CONFIG_S* config, const CHAR_T* method, INT_T path,
                             const CHAR_T* cFileLocalname, const CHAR_T* cFileUploadname,
                             const CHAR_T* content_type, CHAR_T* logSuf)
{
    if (config == nullptr || method == nullptr || cFileLocalname == nullptr || cFileUploadname == nullptr ||
        content_type == nullptr || logSuf == nullptr) {
        PR_ERR("Input Is Invalid");
        PR_ERR("oss_put_object_from_file failed:%d", -1);
        return OPRT_COM_ERROR;
    }
    struct stat st {
    };
    if (stat(cFileLocalname, &st) != 0 || !S_ISREG(st.st_mode)) {
        PR_ERR("File Not Exist:%s", log_esc(cFileLocalname).s);
        PR_ERR("oss_put_object_from_file failed:%d", -2);
        return -2;
    }
    // The deleter closes the file on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> fp(std::fopen(cFileLocalname, "rb"), std::fclose);
    if (!fp) {
        PR_ERR("File Open Fails:%s", log_esc(cFileLocalname).s);
        PR_ERR("oss_put_object_from_file failed:%d", -3);
        return -3;
    }
    const UINT_T total = static_cast<UINT_T>(st.st_size);
    // E.g. a 300000-byte file is under 1 MiB, so it goes out as 102400, 102400 and 95200 bytes at
    // positions 0, 102400 and 204800.
    const UINT_T piece = total < kLargeFile ? kSmallPiece : kLargePiece;
    HeapBuf<BYTE_T> buf = heap_alloc<BYTE_T>(piece);
    if (!buf) {
        PR_ERR("Malloc Fail");
        PR_ERR("oss_put_object_from_file failed:%d", -4);
        return -4;
    }
    // Only one leading '/' is dropped.
    const CHAR_T* name = cFileUploadname[0] == '/' ? cFileUploadname + 1 : cFileUploadname;
    const bool oss = std::strcmp(config->provider, "oss") == 0;
    std::string suffix;
    UINT_T pos = 0;
    INT_T seq = 1;
    for (;;) {
        const size_t got = std::fread(buf.get(), 1, piece, fp.get());
        // A zero read ends the loop, both at end of file and on a read error; an empty file sends
        // nothing and returns OPRT_OK with an empty suffix.
        if (got == 0) {
            break;
        }
        PR_DEBUG("pos:%d total size:%d actual_read:%d", pos, total, static_cast<INT_T>(got));
        const OPERATE_RET ret = cloud_append_post_data_to_file(config, method, path, name, content_type,
                                                               buf.get(), static_cast<UINT_T>(got), pos, seq);
        if (ret != OPRT_OK) {
            PR_ERR("oss_put_object_from_file put object failed=[%d] ", ret);
            PR_ERR("oss_put_object_from_file failed:%d", -5);
            return -5;
        }
        // Lists the object numbers written: only "1" for OSS, which appends into one object, and
        // "1,2,3" for three S3 pieces.
        if (!oss || seq == 1) {
            suffix += (suffix.empty() ? "" : ",") + std::to_string(seq);
        }
        pos += static_cast<UINT_T>(got);
        ++seq;
    }
    // The caller must provide at least 128 bytes; a longer list is cut there.
    std::snprintf(logSuf, 128, "%s", suffix.c_str());
    return OPRT_OK;
}
