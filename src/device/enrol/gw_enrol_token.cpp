/*
 * Takes the binding token handed over by provisioning, checks it and splits it into region, token
 * and registration key in the running work state, then posts the connect step that starts
 * enrolment. gw_nw_cfg_finish stores the credentials and provisioning type first, and
 * gw_user_token_bind reads that type: after AirKiss the stored region and key are kept and the
 * token becomes "wx". Lengths are measured with strnlen bounded at one past kTokenMax, so no more
 * of the input is ever read.
 */
#include "base/log/log.h"
#include "base/outside_text/json_mask.h"
#include "base/queue/cmmod.h"
#include "device/enrol/gw_enrol.h"
#include "device/prov/lan_pro.h"
#include "device_core/gw_cntl.h"

#include <cstring>
#include <string_view>

namespace
{

// Region, token and up to six more characters; cut keeps GW_REGIST_KEY_LEN of those as the
// registration key.
constexpr size_t kTokenMax = GW_REGION_LEN + GW_TOKEN_LEN + 6;

// Region and token go unencoded into the lookup's URL and JSON: only ASCII
// letters and digits are taken, and the refusal comes here at intake.
bool token_text_ok(std::string_view t)
{
    for (const char c : t) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Copies at most n characters of what is there, never past its end.
void cut(char* dst, size_t dst_size, std::string_view src, size_t from, size_t n)
{
    // Cleared first, so a short token leaves later parts empty; e.g. 12 characters with region 2
    // and token 8 leave a 2-character key.
    std::memset(dst, 0, dst_size);
    if (from >= src.size()) {
        return;
    }
    const std::string_view part = src.substr(from, n);
    std::memcpy(dst, part.data(), part.size() < dst_size ? part.size() : dst_size - 1);
}

} // namespace

BOOL_T gw_token_usable(const CHAR_T* token)
{
    if (token == nullptr || token[0] == '\0') {
        PR_ERR("token refused: empty");
        return FALSE;
    }
    const std::string_view t(token, strnlen(token, kTokenMax + 1));
    if (t.size() > kTokenMax) {
        PR_ERR("token len:%d too long", static_cast<int>(t.size()));
        return FALSE;
    }
    if (!token_text_ok(t)) {
        PR_ERR("token holds characters other than letters and digits");
        return FALSE;
    }
    return TRUE;
}

OPERATE_RET gw_user_token_bind(const CHAR_T* token)
{
    GW_CNTL_S* gw = get_gw_cntl();
    GW_WORK_STAT_MAG_S& wsm = gw->gw_wsm;
    if (wsm.nc_tp == GNC_FIN_AIRKISS) {
        // AirKiss hands a random byte in place of a token; the region and
        // registration key stay as they are.
        if (token != nullptr) {
            // The first character handed over; a null token keeps the previous byte.
            wsm.random = static_cast<BYTE_T>(token[0]);
        }
        std::snprintf(wsm.token, sizeof(wsm.token), "%s", "wx");
    } else {
        if (token == nullptr || token[0] == '\0') {
            return OPRT_INVALID_PARM;
        }
        const std::string_view t(token, strnlen(token, kTokenMax + 1));
        if (!gw_token_usable(token)) {
            // An over-long token gives -1, any other refusal -2.
            return t.size() > kTokenMax ? OPRT_COM_ERROR : OPRT_INVALID_PARM;
        }
        cut(wsm.region, sizeof(wsm.region), t, 0, GW_REGION_LEN);
        cut(wsm.token, sizeof(wsm.token), t, GW_REGION_LEN, GW_TOKEN_LEN);
        cut(wsm.regist_key, sizeof(wsm.regist_key), t, GW_REGION_LEN + GW_TOKEN_LEN, GW_REGIST_KEY_LEN);
    }
    PR_NOTICE("region:%s token:%s regkey:%s", wsm.region, "******", "******");
    return cmmod_post_msg(gw->mid_gw_net_conn_set, nullptr, 0);
}

OPERATE_RET gw_nw_cfg_finish(GW_NW_CFG_TP_T type, const CHAR_T* ssid, const CHAR_T* passwd,
                             const CHAR_T* token)
{
    // Types outside 3 to 5 are refused before the stored credentials are touched.
    if (type < GNC_FIN_SMART || type > GNC_FIN_AIRKISS) {
        return OPRT_INVALID_PARM;
    }
    GW_WORK_STAT_MAG_S& wsm = get_gw_cntl()->gw_wsm;
    // Cleared first, so a null SSID or password leaves it empty rather than keeping the old one.
    std::memset(wsm.ssid, 0, sizeof(wsm.ssid));
    std::memset(wsm.passwd, 0, sizeof(wsm.passwd));
    if (ssid != nullptr) {
        std::snprintf(wsm.ssid, sizeof(wsm.ssid), "%s", ssid);
    }
    if (passwd != nullptr) {
        std::snprintf(wsm.passwd, sizeof(wsm.passwd), "%s", passwd);
    }
    wsm.nc_tp = type;
    return gw_user_token_bind(token);
}
