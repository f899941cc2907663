/*
 * Supplies the environment the device tests run in. A single Wi-Fi fake backs the hwl_wf_*
 * hardware functions: tests set its IP, MAC and connect result, and read back the connects and AP
 * starts it records. Recording hooks installed into the control block append named events, with
 * copies of log sequences, to a list guarded by one mutex; tests snapshot the list or poll it
 * until an event appears. StoreRoot opens ws_db with the test key, and seeds and dumps records
 * through a Python peer script run as a subprocess. The command-module runners start once per
 * process, and the tick clock is moved by hand.
 */
#include "device_env.h"

#include "base/kv/kv_storage.h"
#include "base/mem/mem_pool.h"
#include "base/net/wifi_hwl_hooks.h"
#include "base/queue/cmmod.h"
#include "common/subprocess.h"
#include "common/tick_clock.h"
#include "common/wait_until.h"
#include "device_core/log_seq.h"
#include "device_core/ws_db.h"
#include "platform/mono_clock.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace devtest
{

// ---------------------------------------------------------------- Wi-Fi fake

WifiFake& wifi()
{
    // A single function-local fake, built on first use, is shared by every hardware function and
    // test.
    static WifiFake w;
    return w;
}

// The atomics are reset without the lock. set_station_ip takes the mutex itself, so it runs before
// the guard here: std::mutex is not recursive and locking it twice would block.
void wifi_reset()
{
    wifi().mode = WWM_STATION;
    wifi().mqtt = 0;
    wifi().connect_result = 0;
    set_station_ip("");
    std::lock_guard<std::mutex> g(wifi().m);
    wifi().mac = {0x02, 0x00, 0x5e, 0x10, 0xab, 0x0c};
    wifi().connects.clear();
    wifi().ap_ssid.clear();
    // -1 stands for "no AP started since the reset".
    wifi().ap_auth = -1;
    wifi().ap_starts = 0;
    wifi().ap_stops = 0;
}

void set_station_ip(const std::string& ip)
{
    std::lock_guard<std::mutex> g(wifi().m);
    wifi().station_ip = ip;
}

} // namespace devtest

// A scan always reports no access points.
OPERATE_RET hwl_wf_assign_ap_scan(const CHAR_T*, AP_IF_S** ap)
{
    if (ap == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *ap = nullptr;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_get_ip(const WF_IF_E wf, NW_IP_S* ip)
{
    if (ip == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The AP interface always reports 192.168.1.1. The station reports the fake's IP, copied with
    // at most size - 1 characters into the zeroed struct so that it stays terminated, and an unset
    // IP reads as an empty string.
    memset(ip, 0, sizeof(*ip));
    if (wf == WF_AP) {
        strcpy(ip->ip, "192.168.1.1");
        return OPRT_OK;
    }
    std::lock_guard<std::mutex> g(devtest::wifi().m);
    strncpy(ip->ip, devtest::wifi().station_ip.c_str(), sizeof(ip->ip) - 1);
    return OPRT_OK;
}

OPERATE_RET hwl_wf_get_mac(const WF_IF_E, NW_MAC_S* mac)
{
    if (mac == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> g(devtest::wifi().m);
    memcpy(mac->mac, devtest::wifi().mac.data(), sizeof(mac->mac));
    return OPRT_OK;
}

OPERATE_RET hwl_wf_set_mac(const WF_IF_E, const NW_MAC_S* mac)
{
    return mac == nullptr ? OPRT_INVALID_PARM : OPRT_OK;
}

OPERATE_RET hwl_wf_wk_mode_set(const WF_WK_MD_E mode)
{
    devtest::wifi().mode = mode;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_wk_mode_get(WF_WK_MD_E* mode)
{
    if (mode == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *mode = static_cast<WF_WK_MD_E>(devtest::wifi().mode.load());
    return OPRT_OK;
}

// Every connect is logged by SSID, with a null SSID logged as "", and returns whatever result the
// test set.
OPERATE_RET hwl_wf_station_connect(const CHAR_T* ssid, const CHAR_T*)
{
    std::lock_guard<std::mutex> g(devtest::wifi().m);
    devtest::wifi().connects.push_back(ssid != nullptr ? ssid : "");
    return devtest::wifi().connect_result.load();
}

OPERATE_RET hwl_wf_station_disconnect(VOID_T)
{
    return OPRT_OK;
}

OPERATE_RET hwl_wf_station_get_conn_ap_rssi(SCHAR_T* rssi)
{
    if (rssi == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *rssi = 80;
    return OPRT_OK;
}

// As the application's: always "got IP", whatever the link does.
OPERATE_RET hwl_wf_station_stat_get(WF_STATION_STAT_E* stat)
{
    if (stat == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *stat = WSS_GOT_IP;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_ap_start(const WF_AP_CFG_IF_S* cfg)
{
    if (cfg == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> g(devtest::wifi().m);
    // Exactly s_len bytes of the SSID are copied, without looking for a terminator.
    devtest::wifi().ap_ssid.assign(reinterpret_cast<const char*>(cfg->ssid), cfg->s_len);
    devtest::wifi().ap_auth = cfg->md;
    ++devtest::wifi().ap_starts;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_ap_stop(VOID_T)
{
    std::lock_guard<std::mutex> g(devtest::wifi().m);
    devtest::wifi().ap_ssid.clear();
    ++devtest::wifi().ap_stops;
    return OPRT_OK;
}

OPERATE_RET hwl_wf_set_country_code(const CHAR_T* country_code)
{
    std::lock_guard<std::mutex> g(devtest::wifi().m);
    devtest::wifi().country = country_code != nullptr ? country_code : "";
    return OPRT_OK;
}

namespace devtest
{

// ---------------------------------------------------------- Recording hooks

namespace
{

// One mutex guards both the event list and the last uuid seen by the TLS hook.
struct Recorder {
    std::mutex m;
    std::vector<Recorded> events;
    std::string uuid;
};

Recorder& rec()
{
    static Recorder r;
    return r;
}

void record(const std::string& name)
{
    std::lock_guard<std::mutex> g(rec().m);
    rec().events.push_back({name, "", {}, 0});
}

// The sequence callbacks copy what they keep: the "router" sequence is freed
// right after its callback.
void record_seq(const char* name, LOG_SEQ_S* ls, BYTE_T repeat)
{
    // Steps are read in ring order from oldest to newest. When all LOG_SEQ_DATA_NUM slots are
    // used, the walk starts after db_index and wraps: with db_index 2 it reads slot 3 onward and
    // ends at slot 2. Otherwise it reads slots 0 to db_index. The printed text is freed once it
    // has been copied into the record.
    Recorded r{name, "", {}, repeat};
    CHAR_T* text = nullptr;
    if (make_log_seq_string(ls, &text) == OPRT_OK) {
        r.seq_text = text;
        Free(text);
    }
    const UINT_T n = ls->db_count;
    const UINT_T first = n == LOG_SEQ_DATA_NUM ? (ls->db_index + 1u) % LOG_SEQ_DATA_NUM : 0u;
    for (UINT_T i = 0; i < (n == LOG_SEQ_DATA_NUM ? n : ls->db_index + 1u); ++i) {
        r.steps.push_back(ls->data_buf[(first + i) % LOG_SEQ_DATA_NUM].seq_num);
    }
    // The lock is taken only for the push, not while formatting.
    std::lock_guard<std::mutex> g(rec().m);
    rec().events.push_back(r);
}

// Each macro defines a hook named rec_ plus its argument that records that name, e.g.
// REC_MSG(wf_reset) defines rec_wf_reset recording "wf_reset".
#define REC_MSG(name)                                                                                        \
    void rec_##name(MESSAGE*)                                                                                \
    {                                                                                                        \
        record(#name);                                                                                       \
    }
#define REC_TMM(name)                                                                                        \
    void rec_##name(TM_MSG_S*)                                                                               \
    {                                                                                                        \
        record(#name);                                                                                       \
    }

REC_MSG(gw_nw_lowpower)
REC_MSG(gw_nw_smt_cfg)
REC_MSG(gw_nw_smt_cfg_stop)
REC_MSG(gw_nw_ap_cfg)
REC_MSG(gw_nw_ap_cfg_stop)
REC_MSG(wf_reset)
REC_MSG(gw_net_conn_set)
REC_MSG(gw_actived)
REC_MSG(get_upgrd_if)
REC_MSG(gw_upload_log)
REC_MSG(gw_unregister)
REC_MSG(gw_unactive)
REC_TMM(tmm_get_url_cfg)
REC_TMM(tmm_gw_register)
REC_TMM(tmm_gw_actv)
REC_TMM(tmm_gw_if_sync)
REC_TMM(tmm_gw_fw_ug)
REC_TMM(tmm_rst_log)
REC_TMM(tmm_gw_ugcfg)
REC_TMM(tmm_short)
REC_TMM(tmm_long)
REC_TMM(tmm_gw_monitor)

void rec_def(LOG_SEQ_S* ls, TIME_T, BYTE_T repeat)
{
    record_seq("def_seq", ls, repeat);
}

void rec_router(LOG_SEQ_S* ls, TIME_T, BYTE_T repeat)
{
    record_seq("router_seq", ls, repeat);
}

// Keeps the uuid for tls_uuid(). The second argument is ignored.
void rec_tls(const CHAR_T* uuid, const CHAR_T*)
{
    std::lock_guard<std::mutex> g(rec().m);
    rec().uuid = uuid != nullptr ? uuid : "";
    rec().events.push_back({"tls_register", "", {}, 0});
}

OPERATE_RET rec_http_seq()
{
    record("http_log_seq_init");
    return OPRT_OK;
}

// The MQTT status hook returns whatever value the test stored in the fake.
INT_T rec_mqc_stat()
{
    return wifi().mqtt.load();
}

} // namespace

void install_recording_hooks()
{
    // The initializer is positional, so this order must follow the member order of
    // GW_CNTL_HOOKS_S.
    const GW_CNTL_HOOKS_S hooks = {
        rec_gw_nw_lowpower,
        rec_gw_nw_smt_cfg,
        rec_gw_nw_smt_cfg_stop,
        rec_gw_nw_ap_cfg,
        rec_gw_nw_ap_cfg_stop,
        rec_wf_reset,
        rec_gw_net_conn_set,
        rec_gw_actived,
        rec_get_upgrd_if,
        rec_gw_upload_log,
        rec_gw_unregister,
        rec_gw_unactive,
        rec_tmm_get_url_cfg,
        rec_tmm_gw_register,
        rec_tmm_gw_actv,
        rec_tmm_gw_if_sync,
        rec_tmm_gw_fw_ug,
        rec_tmm_rst_log,
        rec_tmm_gw_ugcfg,
        rec_tmm_short,
        rec_tmm_long,
        rec_tmm_gw_monitor,
        rec_def,
        rec_router,
        rec_tls,
        rec_http_seq,
        rec_mqc_stat,
    };
    gw_cntl_set_hooks(&hooks);
}

// Returns a copy made under the lock, so callers can read it while hooks keep recording.
std::vector<Recorded> recorded()
{
    std::lock_guard<std::mutex> g(rec().m);
    return rec().events;
}

void clear_recorded()
{
    std::lock_guard<std::mutex> g(rec().m);
    rec().events.clear();
    rec().uuid.clear();
}

bool wait_recorded(const std::string& name)
{
    // Each poll takes a fresh snapshot and succeeds once any event carries the name.
    return ravu_test::wait_until([&] {
        for (const Recorded& r : recorded()) {
            if (r.name == name) {
                return true;
            }
        }
        return false;
    });
}

std::string tls_uuid()
{
    std::lock_guard<std::mutex> g(rec().m);
    return rec().uuid;
}

// -------------------------------------------------------------------- Store

namespace
{

std::string peer()
{
    // The interpreter and source directory come from build definitions.
    return std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tests/device/records_peer.py";
}

std::string key_hex()
{
    // The peer gets the same 16-byte caller key, in hex, that open() passes to ws_db_init.
    return kvtest::hex(std::string(reinterpret_cast<const char*>(kvtest::kCallerKey), 16));
}

} // namespace

StoreRoot::StoreRoot(bool fast) : root_(fast) {}

StoreRoot::~StoreRoot()
{
    close();
}

// Writes one "key json" line per record into a temporary file, feeds it to the peer's write
// command through shell redirection, and removes the file. The call succeeds only on exit status
// 0.
bool StoreRoot::seed(const std::vector<std::pair<std::string, std::string>>& records)
{
    const std::string in_path = root_.dir() + "seed.txt";
    {
        std::ofstream f(in_path);
        for (const auto& [key, json] : records) {
            f << key << " " << json << "\n";
        }
    }
    int status = 0;
    ravu_test::run_command(peer() + " write " + root_.dir() + " " + key_hex() + " < " + in_path, &status);
    unlink(in_path.c_str());
    return status == 0;
}

OPERATE_RET StoreRoot::open()
{
    const OPERATE_RET rc = ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16);
    // open_ makes close, and so the destructor, call ws_db_uninit only after a successful open,
    // and at most once.
    open_ = rc == OPRT_OK;
    return rc;
}

void StoreRoot::close()
{
    if (open_) {
        ws_db_uninit();
        open_ = false;
    }
}

// Each dump line is split at its first tab into key and record. Lines without a tab are skipped,
// and a repeated key keeps its last record.
std::map<std::string, std::string> StoreRoot::py_records()
{
    std::map<std::string, std::string> out;
    int status = 0;
    const std::string text = ravu_test::run_command(peer() + " dump " + root_.dir(), &status);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) {
            out[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return out;
}

std::map<std::string, std::string> StoreRoot::py_header()
{
    return kvtest::py_dump(root_.dir()).header;
}

void start_runners()
{
    // The static initializer runs cmmod_init once per process, however many fixtures call this,
    // and its result is not checked.
    static const OPERATE_RET rc = cmmod_init();
    (void)rc;
}

void advance_clock_ms(int64_t ms)
{
    ravu_test::move_tick_by(ms);
}

namespace
{

// Expects a JSON array of [name, type, value] triples. The value is printed back unformatted, so
// [["a","int",5]] calls f("a", "int", "5").
template <typename F> void each_member(const std::string& py_record, F f)
{
    cJSON* arr = cJSON_Parse(py_record.c_str());
    const int n = cJSON_GetArraySize(arr);
    for (int i = 0; i < n; ++i) {
        const cJSON* m = cJSON_GetArrayItem(arr, i);
        const cJSON* value = cJSON_GetArrayItem(m, 2);
        char* v = cJSON_PrintUnformatted(value);
        f(cJSON_GetArrayItem(m, 0)->valuestring, cJSON_GetArrayItem(m, 1)->valuestring, std::string(v));
        cJSON_free(v);
    }
    cJSON_Delete(arr);
}

} // namespace

std::map<std::string, std::string> members(const std::string& py_record)
{
    std::map<std::string, std::string> out;
    each_member(py_record, [&](const std::string& name, const std::string& type, const std::string& value) {
        // Each member maps to "type:value", e.g. "int:5".
        out[name] = type + ":" + value;
    });
    return out;
}

std::vector<std::string> member_names(const std::string& py_record)
{
    std::vector<std::string> out;
    each_member(py_record, [&](const std::string& name, const std::string&, const std::string&) {
        // Names are kept in record order, so a test can check ordering as well as presence.
        out.push_back(name);
    });
    return out;
}

} // namespace devtest

// The next file of a unity build unit does not see these.
#undef REC_MSG
#undef REC_TMM
