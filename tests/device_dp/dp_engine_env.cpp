/*
 * Turns each application callback of the data-point engine into one line of text in a shared list,
 * and builds the Engine fixture the command tests run on. SetUp starts the runners and recording
 * hooks, opens the store, writes a base record and initialises gateway control as activated device
 * "own1". It then registers the three recording callbacks, binds own1 and sub1 to the schema
 * fixture and starts the smart frame. Events are cleared last so a test sees only its own.
 */
#include "dp_engine_env.h"

#include "dp_schema_fixture.h"

#include "common/wait_until.h"
#include "device/device_hooks.h"
#include "device/dp/smart_frame.h"
#include "device_core/ws_db.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

// The mutex guards g_events, since callbacks run on engine threads while tests read the list;
// events() returns a copy taken under the lock.
std::mutex g_events_m;
std::vector<std::string> g_events;

void add(const std::string& e)
{
    dptest::record_event(e);
}

void on_obj(const QZ_RECV_OBJ_DP_S* r)
{
    // A null cid is shown as "-": a bool true for data point 1 with cmd_tp 1 and dtt_tp 0 gives
    // "obj 1 0 - 1:b1".
    std::string s = "obj " + std::to_string(r->cmd_tp) + " " + std::to_string(r->dtt_tp) + " " +
                    (r->cid != nullptr ? r->cid : "-") + " ";
    for (UINT_T i = 0; i < r->dps_cnt; ++i) {
        const QZ_OBJ_DP_S& d = r->dps[i];
        s += (i > 0 ? "," : "") + std::to_string(d.dpid) + ":";
        switch (d.type) {
        case PROP_BOOL:
            s += "b" + std::to_string(d.value.dp_bool);
            break;
        case PROP_VALUE:
            s += "v" + std::to_string(d.value.dp_value);
            break;
        case PROP_STR:
            s += std::string("s") + (d.value.dp_str != nullptr ? d.value.dp_str : "(none)");
            break;
        case PROP_ENUM:
            s += "e" + std::to_string(d.value.dp_enum);
            break;
        // Any other property type is printed as a bitmap.
        default:
            s += "m" + std::to_string(d.value.dp_bitmap);
        }
    }
    add(s);
}

void on_raw(const QZ_RECV_RAW_DP_S* r)
{
    std::string hex;
    // Each byte becomes two lowercase hex digits, so bytes 1, 2, 3 give "010203".
    for (UINT_T i = 0; i < r->len; ++i) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", r->data[i]);
        hex += b;
    }
    add("raw " + std::to_string(r->dpid) + " " + hex);
}

void on_query(const QZ_DP_QUERY_S* q)
{
    std::string ids;
    for (UINT_T i = 0; i < q->cnt; ++i) {
        ids += (i > 0 ? "," : "") + std::to_string(q->dpid[i]);
    }
    add(std::string("query ") + (q->cid != nullptr ? q->cid : "-") + " " + ids);
}

} // namespace

namespace dptest
{

void record_event(const std::string& e)
{
    std::lock_guard<std::mutex> lock(g_events_m);
    g_events.push_back(e);
}

std::vector<std::string> events()
{
    std::lock_guard<std::mutex> lock(g_events_m);
    return g_events;
}

void clear_events()
{
    std::lock_guard<std::mutex> lock(g_events_m);
    g_events.clear();
}

bool wait_events(size_t n)
{
    // Returns what wait_until returns, so false means fewer than n events arrived in time.
    return ravu_test::wait_until([&] { return events().size() >= n; });
}

void Engine::SetUp()
{
    devtest::start_runners();
    devtest::install_recording_hooks();
    ASSERT_EQ(OPRT_OK, store.open());
    GW_BASE_IF_S bi{};
    strcpy(bi.uuid, "u");
    strcpy(bi.auth_key, "a");
    ASSERT_EQ(OPRT_OK, wd_gw_base_if_write(&bi));
    const GW_CFG_S cfg{GW_VIRTUAL, GWCM_OLD, FALSE, WF_START_AP_FIRST};
    ASSERT_EQ(OPRT_OK, gw_cntl_init(&cfg, "pk", "1.0.0", "", 0, nullptr, 0));
    // The gateway id is set after init so it matches the device bound below as "own1".
    strcpy(get_gw_cntl()->gw_if.id, "own1");
    get_gw_cntl()->gw_wsm.stat = GW_ACTIVED;
    const QZ_IOT_CBS_S cbs{nullptr, nullptr, nullptr, on_obj, on_raw, on_query, nullptr};
    gw_register_cbs(&cbs);
    const std::string schema = kDpSchemaFixture;
    for (const char* id : {"own1", "sub1"}) {
        DEV_DESC_IF_S d{};
        strcpy(d.id, id);
        strcpy(d.schema_id, "sch");
        d.bind = TRUE;
        ASSERT_EQ(OPRT_OK, gw_lc_bind_device(&d, schema.c_str()));
    }
    ASSERT_EQ(OPRT_OK, smart_frame_init());
    // Drops anything recorded during setup.
    clear_events();
}

void Engine::TearDown()
{
    gw_cntl_uninit();
    store.close();
    gw_cntl_set_hooks(nullptr);
}

void Engine::set_cache_bool(int id, bool v, int pv_stat)
{
    // The lookup happens outside the lock, which is held only for the writes; an unknown id
    // changes nothing.
    DP_CNTL_S* dp = get_dev_dp_cntl("own1", static_cast<BYTE_T>(id));
    gw_dev_lock();
    if (dp != nullptr) {
        dp->prop.prop_bool.value = v ? TRUE : FALSE;
        dp->pv_stat = static_cast<DP_PV_STAT_E>(pv_stat);
    }
    gw_dev_unlock();
}

} // namespace dptest

// The RTC layer's permission to log in; this binary has no RTC layer (weak: a
// binary with the MQTT channel tests' world takes theirs).
__attribute__((weak)) INT_T iot_permit_mqtt_connect_cb(VOID_T)
{
    return 0;
}
