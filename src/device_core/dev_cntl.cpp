// The device list: nodes in a singly linked list and a map by id, both under
// gw_cntl.dev_mutex. Unbound nodes leave the map at once and are freed later
// by tmm_dev_delete, so that a pointer from a recent lookup stays valid.
#include "device_core/dev_cntl.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "base/queue/cmmod.h"
#include "base/time/uni_time.h"
#include "device_core/dp_schema.h"
#include "device_core/gw_cntl.h"
#include "device_core/ws_db.h"

#include <cstring>
#include <vector>

namespace
{

// Holds the device mutex for one scope through gw_dev_lock and gw_dev_unlock; copying is disabled
// so each lock is released exactly once.
class DevLock
{
public:
    DevLock() { gw_dev_lock(); }
    ~DevLock() { gw_dev_unlock(); }
    DevLock(const DevLock&) = delete;
    DevLock& operator=(const DevLock&) = delete;
};

// A text field into one of the same width, always terminated.
template <size_t N> VOID_T copy_field(CHAR_T (&dst)[N], const CHAR_T (&src)[N])
{
    // strnlen bounded by N-1 leaves room for the terminator even when src is unterminated.
    // Example: N=4 and "abcd" with no terminator copies "abc".
    const size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Takes no lock itself; every caller here holds the device lock or relies on the caller of
// get_dev_cntl_unlock to hold it.
DEV_CNTL_N_S* lookup(const CHAR_T* id)
{
    GW_CNTL_S* gw = get_gw_cntl();
    if (id == nullptr || gw->dev_maps == nullptr) {
        return nullptr;
    }
    any_t data = nullptr;
    if (hashmap_get(gw->dev_maps, id, &data) != MAP_OK) {
        return nullptr;
    }
    return static_cast<DEV_CNTL_N_S*>(data);
}

DEV_CNTL_N_S* new_node(const DEV_DESC_IF_S* dev_if, UINT_T dp_num)
{
    // Node and its dp_num data-point records come from one allocation; dp points just past the
    // node, so a single Free releases both. dp_num fits its BYTE_T because the split is capped at
    // DEV_DP_OBJ_LMT (254).
    const size_t size = sizeof(DEV_CNTL_N_S) + sizeof(DP_CNTL_S) * dp_num;
    auto* node = static_cast<DEV_CNTL_N_S*>(Malloc(size));
    if (node == nullptr) {
        return nullptr;
    }
    memset(node, 0, size);
    node->dev_if = *dev_if;
    node->dp_num = static_cast<BYTE_T>(dp_num);
    node->dp = dp_num > 0 ? reinterpret_cast<DP_CNTL_S*>(node + 1) : nullptr;
    return node;
}

VOID_T free_node(DEV_CNTL_N_S* node)
{
    // Schema records exist only on attached nodes; nodes bound without a schema have none to free.
    if (node->attr.attach_dp_if) {
        for (UINT_T i = 0; i < node->dp_num; ++i) {
            dp_schema_free(&node->dp[i]);
        }
    }
    Free(node);
}

// Puts a new node in the map and at the head of the list; the map keys on the
// node's own id text.
OPERATE_RET add_node(DEV_CNTL_N_S* node)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // The map is filled first, so a failed put leaves the list and count untouched. The key is the
    // node's own id text and lives as long as the node.
    if (hashmap_put(gw->dev_maps, node->dev_if.id, node) != MAP_OK) {
        PR_ERR("hashmap put fail dev_id:%s", log_esc(node->dev_if.id).s);
        return OPRT_MALLOC_FAILED;
    }
    node->next = gw->dev;
    gw->dev = node;
    ++gw->dev_num;
    return OPRT_OK;
}

// Marks the node unbound, takes it out of the map and schedules its release.
VOID_T unbind_locked(DEV_CNTL_N_S* node)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // The node leaves the map at once but stays in the list until the timer callback frees it;
    // get_dev_cntl pushes that callback back by restarting the timer at 1500 ms.
    node->dev_delete = 1;
    if (gw->tmm_dev_delete != nullptr) {
        cmmod_start_tm_msg(gw->tmm_dev_delete, DEV_UNBIND_DELETE_MS, TIMER_ONCE);
    }
    if (gw->dev_num > 0) {
        --gw->dev_num;
    }
    if (hashmap_remove(gw->dev_maps, node->dev_if.id, node) != MAP_OK) {
        PR_ERR("hashmap remove fail dev_id:%s", log_esc(node->dev_if.id).s);
    }
}

OPERATE_RET bind_with_schema_locked(const DEV_DESC_IF_S* dev_if, const CHAR_T* schema)
{
    // A node already holding a schema is left as is. A node bound without one is replaced: its
    // attributes are carried over and it is unbound only after the new node is fully built.
    DEV_CNTL_N_S* old = lookup(dev_if->id);
    if (old != nullptr && old->attr.attach_dp_if) {
        PR_NOTICE("dev %s already bind and attach.Skip", log_esc(dev_if->id).s);
        return OPRT_OK;
    }
    PR_DEBUG("dev %s bind schema %s", log_esc(dev_if->id).s, log_esc(schema).s);
    // Room for the maximum of 254 objects is taken from the heap rather than the stack.
    std::vector<DP_SCHEMA_OBJ_S> objs(DEV_DP_OBJ_LMT);
    UINT_T n = 0;
    OPERATE_RET rc = dp_schema_split(schema, objs.data(), DEV_DP_OBJ_LMT, &n);
    if (rc != OPRT_OK) {
        return rc;
    }
    DEV_CNTL_N_S* node = new_node(dev_if, n);
    if (node == nullptr) {
        PR_ERR("malloc fail dpnum %d", static_cast<INT_T>(n));
        return OPRT_MALLOC_FAILED;
    }
    if (old != nullptr) {
        node->attr = old->attr;
    }
    BOOL_T passive = FALSE;
    for (UINT_T i = 0; i < n; ++i) {
        rc = dp_schema_parse_obj(schema + objs[i].start, objs[i].len, &node->dp[i], &passive);
        // On a parse failure only the records already parsed are freed, then the node with plain
        // Free, as attach_dp_if is not set yet and free_node would skip them.
        if (rc != OPRT_OK) {
            for (UINT_T j = 0; j < i; ++j) {
                dp_schema_free(&node->dp[j]);
            }
            Free(node);
            return rc;
        }
    }
    // A "passive" object anywhere in the schema sets preprocess; an inherited TRUE is never
    // cleared.
    node->attr.preprocess = passive ? TRUE : node->attr.preprocess;
    node->attr.attach_dp_if = TRUE;
    node->attr.last_ol_time = uni_time_get_posix();
    if (old != nullptr) {
        unbind_locked(old);
    }
    rc = add_node(node);
    if (rc != OPRT_OK) {
        free_node(node);
        return rc;
    }
    PR_NOTICE("Bind Dev Attach Success %s %d", log_esc(dev_if->id).s,
              static_cast<INT_T>(get_gw_cntl()->dev_num));
    return OPRT_OK;
}

} // namespace

OPERATE_RET gw_lc_bind_device(const DEV_DESC_IF_S* dev_if, const CHAR_T* schema)
{
    if (dev_if == nullptr || schema == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    DevLock lock;
    return bind_with_schema_locked(dev_if, schema);
}

OPERATE_RET gw_lc_bind_device_pk(const DEV_DESC_IF_S* dev_if, BOOL_T attach)
{
    if (dev_if == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (attach) {
        CHAR_T* schema = nullptr;
        // The schema is read before the lock is taken and released with wd_common_free_data
        // whether or not the bind succeeded.
        const OPERATE_RET rc = wd_dev_schema_read(dev_if->schema_id, &schema);
        if (rc != OPRT_OK) {
            PR_ERR("dev %s read schema fails", log_esc(dev_if->id).s);
            return rc;
        }
        const OPERATE_RET bound = gw_lc_bind_device(dev_if, schema);
        wd_common_free_data(reinterpret_cast<BYTE_T*>(schema));
        return bound;
    }
    DevLock lock;
    // Without attach, an existing entry is kept unchanged, schema or not.
    if (lookup(dev_if->id) != nullptr) {
        PR_NOTICE("dev %s Already In List. Return", log_esc(dev_if->id).s);
        return OPRT_OK;
    }
    DEV_CNTL_N_S* node = new_node(dev_if, 0);
    if (node == nullptr) {
        PR_ERR("Malloc Fail");
        return OPRT_MALLOC_FAILED;
    }
    const OPERATE_RET rc = add_node(node);
    if (rc != OPRT_OK) {
        free_node(node);
        return rc;
    }
    PR_NOTICE("Bind Dev No Attach Success %s %d", log_esc(dev_if->id).s,
              static_cast<INT_T>(get_gw_cntl()->dev_num));
    return OPRT_OK;
}

OPERATE_RET gw_single_dev_bind(VOID_T)
{
    const GW_CNTL_S* gw = get_gw_cntl();
    DEV_DESC_IF_S d{};
    copy_field(d.id, gw->gw_if.id);
    copy_field(d.sw_ver, gw->gw_if.dev_sw_ver);
    copy_field(d.schema_id, gw->gw_if.schema_id);
    copy_field(d.product_key, gw->gw_if.product_key);
    d.tp = gw->gw_if.tp;
    d.bind = TRUE;
    d.sync = FALSE;
    // A registered device has no schema stored yet.
    return gw_lc_bind_device_pk(&d, get_gw_wsm_stat() != GW_REGISTERED);
}

OPERATE_RET gw_lc_unbind_device(const CHAR_T* id)
{
    if (id == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("unbind dev:%s", log_esc(id).s);
    DevLock lock;
    DEV_CNTL_N_S* node = lookup(id);
    if (node == nullptr) {
        PR_NOTICE("not find. curr dev num:%d", static_cast<INT_T>(get_gw_cntl()->dev_num));
        return OPRT_OK;
    }
    // Unbound nodes are already out of the map, so this only guards a node marked while still
    // mapped.
    if (node->dev_delete) {
        PR_NOTICE("device is already unbinded");
        return OPRT_OK;
    }
    unbind_locked(node);
    PR_NOTICE("unbind ok.curr dev num:%d", static_cast<INT_T>(get_gw_cntl()->dev_num));
    return OPRT_OK;
}

DEV_CNTL_N_S* get_dev_cntl_unlock(const CHAR_T* id)
{
    DEV_CNTL_N_S* node = lookup(id);
    if (node != nullptr && node->dev_delete) {
        PR_ERR("ERR dev is deleted.should not in hashmap. %s", log_esc(id).s);
        return nullptr;
    }
    return node;
}

DEV_CNTL_N_S* get_dev_cntl(const CHAR_T* id)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // The release timer is restarted before the lock is taken, so each lookup delays freeing of
    // unbound nodes by at least 1500 ms.
    if (gw->tmm_dev_delete != nullptr) {
        cmmod_start_tm_msg(gw->tmm_dev_delete, DEV_DELETE_DELAY_MS, TIMER_ONCE);
    }
    DevLock lock;
    return get_dev_cntl_unlock(id);
}

DP_CNTL_S* get_dev_dp_cntl(const CHAR_T* id, BYTE_T dpid)
{
    // The record returned points into the node's own allocation and is valid only as long as the
    // node.
    DEV_CNTL_N_S* node = get_dev_cntl(id != nullptr ? id : get_gw_cntl()->gw_if.id);
    if (node == nullptr) {
        return nullptr;
    }
    for (UINT_T i = 0; i < node->dp_num; ++i) {
        if (node->dp[i].dp_desc.dp_id == dpid) {
            return &node->dp[i];
        }
    }
    return nullptr;
}

DEV_CNTL_N_S* get_gw_dev_cntl(VOID_T)
{
    const GW_CNTL_S* gw = get_gw_cntl();
    if (get_gw_wsm_stat() == GW_UNREGISTERED) {
        return nullptr;
    }
    return get_dev_cntl(gw->gw_if.id);
}

VOID_T gw_dev_delete_tm_cb(TM_MSG_S*)
{
    PR_DEBUG("dev delete -->>");
    GW_CNTL_S* gw = get_gw_cntl();
    {
        DevLock lock;
        // Walks the address of each next link, so a marked node is unlinked without tracking its
        // predecessor; unmarked nodes stay in order.
        DEV_CNTL_N_S** link = &gw->dev;
        while (*link != nullptr) {
            DEV_CNTL_N_S* node = *link;
            if (node->dev_delete) {
                *link = node->next;
                free_node(node);
            } else {
                link = &node->next;
            }
        }
    }
    PR_DEBUG("dev delete <<--");
}

VOID_T gw_dev_list_free(VOID_T)
{
    GW_CNTL_S* gw = get_gw_cntl();
    // Without a mutex the list was never set up, so there is nothing to free.
    if (gw->dev_mutex == nullptr) {
        return;
    }
    DevLock lock;
    while (gw->dev != nullptr) {
        DEV_CNTL_N_S* node = gw->dev;
        gw->dev = node->next;
        // Marked nodes have already left the map; only bound ones are removed before freeing.
        if (!node->dev_delete && gw->dev_maps != nullptr) {
            hashmap_remove(gw->dev_maps, node->dev_if.id, node);
        }
        free_node(node);
    }
    gw->dev_num = 0;
}

namespace
{
struct TypePair {
    DEV_TYPE_T local;
    INT_T cloud;
};
// Pairs of local and cloud types, searched linearly in both directions. Example: local 1 gives
// cloud 9 and cloud 9 gives local 1; an unknown value gives 0, the same as type 0.
constexpr TypePair kTypes[] = {{0, 0}, {1, 9}, {2, 3}, {3, 4}, {4, 1}};
} // namespace

INT_T get_cloud_dev_tpye(DEV_TYPE_T local)
{
    for (const TypePair& p : kTypes) {
        if (p.local == local) {
            return p.cloud;
        }
    }
    return 0;
}

DEV_TYPE_T get_local_dev_tpye(INT_T cloud)
{
    for (const TypePair& p : kTypes) {
        if (p.cloud == cloud) {
            return p.local;
        }
    }
    return 0;
}
