/*
 * Creates the two System V message queues keyed on the device root and stores their ids in the
 * device state, then posts, takes, drains and removes orders through them. A poster with no stored
 * order-queue id opens the queues once more before giving up. Every post wakes the serial loop. A
 * take never waits and zero-fills a short message, so callers always read four defined bytes.
 */
#include "app/controller/order_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/controller/app_state.h"
#include "app/controller/controller_loop.h"
#include "base/log/log.h"
#include "platform/device_path.h"

namespace
{

constexpr int kQueueMode = 0600;

// The device's root folder: "./" on the board, the device root on a host, so
// that runs with their own roots never share a queue.
std::string KeyFolder()
{
    const std::string root = plat_device_root();
    // An empty root falls back to the working folder. ftok needs a path that exists; when it does
    // not, OpenOne logs and returns -1.
    return root.empty() ? "./" : root + "/";
}

int OpenOne(int proj)
{
    const key_t key = ftok(KeyFolder().c_str(), proj);
    if (key == static_cast<key_t>(-1)) {
        PR_ERR("no queue key for %d: %s", proj, std::strerror(errno));
        return -1;
    }
    const int id = msgget(key, IPC_CREAT | kQueueMode);
    if (id < 0) {
        PR_ERR("queue %d not created: %s", proj, std::strerror(errno));
    }
    return id;
}

DEVICE_STATE_S& Dev()
{
    return RAVU_APP_State()->DeviceState;
}

int OrderQueueId()
{
    int id = Dev().SendCodingComDataQueueID.load();
    // A queue never opened, or one removed by OrderQueueRemove, is created again on the next post.
    if (id < 0 && OrderQueueOpen() == OPRT_OK) {
        id = Dev().SendCodingComDataQueueID.load();
    }
    return id;
}

} // namespace

OPERATE_RET OrderQueueOpen(VOID_T)
{
    const int orders = OpenOne(ORDER_QUEUE_PROJ);
    Dev().SendCodingComDataQueueID = orders;
    // The spare queue's id is stored even when it is -1; only the order queue decides the result.
    Dev().SendComDataQueueID = OpenOne(ORDER_SPARE_QUEUE_PROJ);
    return orders >= 0 ? OPRT_OK : OPRT_COM_ERROR;
}

INT_T SendOrderToQueue(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c)
{
    const int id = OrderQueueId();
    if (id < 0) {
        PR_ERR("order %u not queued: no queue", cmd);
        return -1;
    }
    ORDER_MSG_S msg{ORDER_MSG_TYPE, {cmd, a, b, c}};
    int ret;
    // Without IPC_NOWAIT a full queue blocks the sender. A signal interrupts the send with EINTR,
    // so it is retried.
    do {
        ret = msgsnd(id, &msg, sizeof(msg.mtext), 0);
    } while (ret != 0 && errno == EINTR);
    if (ret != 0) {
        PR_ERR("order %u not queued: %s", cmd, std::strerror(errno));
        return -1;
    }
    ControllerLoopWake(); // the serial thread sleeps until there is work
    return 0;
}

OPERATE_RET OrderQueueTake(ORDER_MSG_S* msg)
{
    const int id = Dev().SendCodingComDataQueueID.load();
    if (msg == nullptr || id < 0) {
        return OPRT_INVALID_PARM;
    }
    // Any type; a longer message than an order is cut, never overruns msg.
    const ssize_t n = msgrcv(id, msg, sizeof(msg->mtext), 0, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
        return OPRT_COM_ERROR;
    }
    // A sender's shorter message copies fewer bytes. Example: n = 2 clears mtext[2] and mtext[3],
    // so a stale byte from an earlier take never looks like an argument.
    if (static_cast<size_t>(n) < sizeof(msg->mtext)) {
        std::memset(msg->mtext + n, 0, sizeof(msg->mtext) - static_cast<size_t>(n));
    }
    return OPRT_OK;
}

INT_T OrderQueueDropStale(VOID_T)
{
    INT_T dropped = 0;
    ORDER_MSG_S msg;
    while (OrderQueueTake(&msg) == OPRT_OK) {
        PR_WARN("stale order %u (%u, %u, %u) dropped", msg.mtext[0], msg.mtext[1], msg.mtext[2],
                msg.mtext[3]);
        ++dropped;
    }
    return dropped;
}

VOID_T OrderQueueRemove(VOID_T)
{
    for (std::atomic<INT_T>* id : {&Dev().SendCodingComDataQueueID, &Dev().SendComDataQueueID}) {
        // Each id is set to -1 before removal, so a second call removes nothing twice and a later
        // post reopens the queues.
        const int v = id->exchange(-1);
        if (v >= 0) {
            msgctl(v, IPC_RMID, nullptr);
        }
    }
}
