// Firmware upgrade and version sync: offers from the MQTT channel's upgrade
// request or the silent check reach the application; the accepted image is
// streamed to it from one download thread, progress goes out on MQTT, and the
// file HMAC is checked before the application hears the result.
#pragma once

#include "base/types.h"
#include "device_core/gw_cntl.h"
#include "device_core/gw_cntl_hooks.h"

struct FW_UG_S {
    DEV_TYPE_T tp;
    CHAR_T fw_url[256];
    CHAR_T fw_md5[33];
    CHAR_T sw_ver[21];
    UINT_T file_size;
    CHAR_T fw_hmac[65];
};

typedef struct {
    FW_UG_S ug;
    BYTE_T tp;                    // cloud device type
    CHAR_T dev_id[GW_ID_LEN + 1]; // empty for the device itself
} GW_UG_MAG_S;

// Each block of the image: total_len the file size, offset the bytes received
// so far (this block included), *remain_len the bytes of data left for the
// next call. Non-zero aborts the download.
typedef OPERATE_RET (*GET_FILE_DATA_CB)(const FW_UG_S* fw, UINT_T total_len, UINT_T offset,
                                        const BYTE_T* data, UINT_T len, UINT_T* remain_len, VOID_T* pri_data);
// The final result: 0 the image is whole and its HMAC matched; anything else
// failed and the staged image must be thrown away.
typedef VOID_T (*UPGRADE_NOTIFY_CB)(const FW_UG_S* fw, INT_T download_result, VOID_T* pri_data);

#define UG_STAT_DOWNLOADING 2
#define UG_STAT_FAILED 4
#define UG_DEFAULT_BUF_SIZE 15360

// Takes the record (a Malloc block) on success; on failure the caller frees it.
OPERATE_RET gw_get_upgrd_if(GW_UG_MAG_S* ug);

// -2 without fw, notify or data callback; -1 while a download runs; -3 no memory.
OPERATE_RET gw_start_upgrade(const CHAR_T* devid, const FW_UG_S* fw, GET_FILE_DATA_CB get_file_cb,
                             VOID_T* pri_data, UPGRADE_NOTIFY_CB upgrd_nofity_cb,
                             BOOL_T upload_upgrade_percent, UINT_T download_buf_size);

// -1 before init, -2 an invalid version; a changed version is stored and sent.
OPERATE_RET gw_update_version(BYTE_T type, const CHAR_T* ver);

// The offer memory of the device's own upgrades, kept in the record store
// across restarts. Each download of an own offer counts as a try before it
// starts; until the application says its image was stored, the same offer
// (version and HMAC) waits a back-off after each try (2 h doubling to 24 h),
// and the silent check skips it meanwhile. A different offer is taken at once.
// TRUE when the offer may be taken now (also when fw is not remembered).
BOOL_T gw_upgrade_offer_allowed(const FW_UG_S* fw);
// The application calls this once the offer's image is stored and marked for
// flashing: the same offer is never taken again, by the silent check or the
// cloud's upgrade request (a board that still runs the old version after its
// restart would otherwise store the same image again). 0 or the store's code.
OPERATE_RET gw_upgrade_offer_stored(const FW_UG_S* fw);

// The folder the application stores images in (NULL or "" unsets it; the
// text is copied). While set, each download first checks that its file
// system has room for the offered size; without room it fails with -930
// before the image is asked for, as a failed download does (status 4).
#define OPRT_UG_NO_ROOM (-930)
VOID_T gw_upgrade_set_image_dir(const CHAR_T* dir);

// TRUE while a download runs (read under the service's lock).
BOOL_T gw_upgrade_is_running(VOID_T);

// download_percent of offset bytes of total, at most 98 before the result.
UINT_T gw_upgrade_percent(UINT_T offset, UINT_T total);

// The device core's hook entries of the upgrade: the upgrade request handler
// and the silent check.
VOID_T gw_upgrade_fill_hooks(GW_CNTL_HOOKS_S* hooks);
