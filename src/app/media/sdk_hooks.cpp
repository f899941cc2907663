/*
 * Serves the SDK's two calls into the application. The snapshot callback copies the shipped JPEG
 * file into the caller's buffer and reports its length. The doorbell cancel callback maps the
 * action word to a small code and only logs it. Neither keeps state between calls.
 */
#include "app/media/sdk_hooks.h"

#include <cstdio>
#include <cstring>

#include "base/log/log.h"

VOID_T ravu_ipc_get_snapshot_cb(BYTE_T* buf, UINT_T* size)
{
    if (size == nullptr) {
        return;
    }
    *size = 0;
    PR_RAW_INFO("get one motion snapshot");
    FILE* f = std::fopen(APP_SNAPSHOT_PATH, "rb");
    if (f == nullptr) {
        PR_RAW_ERR("fail to open snap.jpg");
        return;
    }
    long len = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        len = std::ftell(f);
    }
    // An empty file, a file of APP_SNAPSHOT_MAX bytes or more (102400 is refused), a null buffer
    // or a short read all leave size at 0.
    if (buf != nullptr && len > 0 && len < APP_SNAPSHOT_MAX && std::fseek(f, 0, SEEK_SET) == 0 &&
        std::fread(buf, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len)) {
        *size = static_cast<UINT_T>(len);
    }
    std::fclose(f);
}

INT_T DoorbellWordCode(const CHAR_T* action)
{
    if (action == nullptr) {
        return 0;
    }
    // strncmp with the word's own length matches prefixes, so "stopped" also gives 1 and
    // "heartbeats" gives 2.
    if (std::strncmp(action, "stop", 4) == 0) {
        return 1;
    }
    if (std::strncmp(action, "heartbeat", 9) == 0) {
        return 2;
    }
    return 0; // "accept" and anything else
}

VOID_T ravu_ipc_cancel_doorbell_event(CHAR_T* action)
{
    // The leave-message manager is never armed on this device: the code is
    // only logged.
    PR_DEBUG("doorbell word %d", DoorbellWordCode(action));
}
