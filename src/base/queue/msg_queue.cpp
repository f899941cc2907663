/*
 * Keeps a message list, a counting semaphore and a table of handlers indexed by message id, served
 * by one loop thread that takes the head node under the queue's mutex and runs its handler
 * unlocked. Posters link a node under the mutex and then post the semaphore, so a woken loop may
 * find the list already emptied by an unregister. Unregister and silence drop the queued messages
 * of an id and then wait, through the in-flight fields and a condition variable, for a handler
 * that is running to return. A release stops the loop with a head message and frees the queue
 * either at once or, when the loop cannot be awaited, from the loop as it ends.
 */
#include "base/queue/msg_queue.h"

#include "base/log/log.h"
#include "base/mem/pool_object.h"
#include "base/sys/handle_lockable.h"
#include "base/sys/sync_prims.h"
#include "base/sys/sys_calls.h"
#include "base/timer/sys_timer.h"
#include "base/util/ravu_list.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{

// Slots added each time the handler table grows: a full table of 8 slots becomes 12.
constexpr USHORT_T kTableStep = 4;
// Length recorded on each timer message; its data is the timer record's pointer, which the queue
// never frees.
constexpr MSG_DATA_LEN kTmMsgLen = 4;
// How long a release waits for a loop on another thread to end before it leaves the freeing to the
// loop.
constexpr auto kLoopEndWait = std::chrono::milliseconds(100);

// Loop state: MsgQueAttachLoop or MessageLoop sets RUNNING, a release sets STOP while the state is
// not ENDED, and the loop sets ENDED on its way out.
enum : INT_T {
    LOOP_ENDED = -1, // also: no loop has served the queue yet
    LOOP_STOP = 0,
    LOOP_RUNNING = 1,
};

} // namespace

struct MSG_QUE_S {
    // An empty list is the head linked to itself.
    LIST_HEAD listHead{&listHead, &listHead};
    // Count of nodes in the list; the semaphore count can exceed it after drops, since dropping a
    // node never takes a count back.
    USHORT_T msgNodeNum = 0;
    MUTEX_HANDLE mutexHandle = nullptr;
    SEM_HANDLE semHandle = nullptr;
    // Handler table indexed by id: a null slot is free, and the silenced function marks an id that
    // is taken but muted.
    MSG_CALLBACK* mcb_pool = nullptr;
    USHORT_T mcb_pool_size = 0;
    // Non-null slots, silenced ones included, so free_id_locked grows the table only once every
    // slot is taken.
    USHORT_T mcb_num = 0;
    INT_T is_msgloop_run = LOOP_ENDED;
    // The loop's thread and the message it is handling, so that an unregister from
    // another thread can wait for that handler to return.
    std::thread::id loopThread;
    // Set by take_head_locked and cleared after the handler returns; inflightRun counts taken
    // messages so that a waiter can tell its handler from a later one of the same id.
    bool inflight = false;
    MSG_ID inflightID = 0;
    UINT64_T inflightRun = 0;
    // Notified when a handler returns and when the loop ends; unregister, silence and release wait
    // on it with the queue's mutex.
    std::condition_variable_any changed;
    // Set when a release could not wait for the loop: the loop frees the queue.
    bool freeOnLoopEnd = false;
};

namespace
{

using Guard = std::unique_lock<HandleLockable>;

MSG_LIST* msg_of(LIST_HEAD* link)
{
    return ravu_list_entry(link, MSG_LIST, link);
}

// Frees the node, and its data only when the queue made that data in PostMessageCopy; data a
// caller passed in is left to the caller.
void drop_node(MSG_LIST* node)
{
    if (node->ownsData) {
        Free(node->msg.pMsgData);
    }
    Free(node);
}

// Tears the queue down once no loop uses it: the mutex and semaphore first, then the table, every
// node left in the list together with its owned data, and the record itself.
OPERATE_RET free_queue(MSG_QUE_S* q)
{
    OPERATE_RET ret = ReleaseMutex(q->mutexHandle);
    if (ret != OPRT_OK) {
        return ret;
    }
    ret = ReleaseSemaphore(q->semHandle);
    if (ret != OPRT_OK) {
        return ret;
    }
    Free(q->mcb_pool);
    LIST_HEAD* pos;
    LIST_HEAD* n;
    ravu_list_for_each_safe(pos, n, &q->listHead)
    {
        drop_node(msg_of(pos));
    }
    pool_delete(q);
    return OPRT_OK;
}

// The node is allocated before the lock is taken; a normal message goes to the tail, and an
// instancy one goes right after the head so that it is taken next.
OPERATE_RET add_node(MSG_QUE_S* q, MSG_ID id, P_MSG_DATA data, MSG_DATA_LEN len, MSG_TYPE type, bool owns)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* node = static_cast<MSG_LIST*>(Malloc(sizeof(MSG_LIST)));
    if (node == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    node->msg = MESSAGE{id, data, len};
    node->ownsData = owns ? TRUE : FALSE;
    MutexGuard guard(q->mutexHandle);
    if (type != INSTANCY_MESSAGE) {
        ravu_list_add_tail(&node->link, &q->listHead);
    } else {
        ravu_list_add(&node->link, &q->listHead);
    }
    ++q->msgNodeNum;
    return OPRT_OK;
}

// The semaphore is posted only after the node is linked, so a loop woken by it finds the node
// unless something dropped it in between.
OPERATE_RET post(MSG_QUE_S* q, MSG_ID id, P_MSG_DATA data, MSG_DATA_LEN len, MSG_TYPE type, bool owns)
{
    const OPERATE_RET ret = add_node(q, id, data, len, type, owns);
    return ret != OPRT_OK ? ret : PostSemaphore(q->semHandle);
}

// The lowest free slot, growing the table by kTableStep when every slot is taken.
OPERATE_RET free_id_locked(MSG_QUE_S* q, MSG_ID* id)
{
    // Grows only when every slot is taken and the size stays within 16 bits; e.g. a table of size
    // 4 with 4 slots taken becomes 8 slots, the old slots copied and the new ones zeroed, and id 4
    // is returned.
    if (q->mcb_num >= q->mcb_pool_size && q->mcb_pool_size <= 0xFFFF - kTableStep) {
        const USHORT_T size = static_cast<USHORT_T>(q->mcb_pool_size + kTableStep);
        auto* pool = static_cast<MSG_CALLBACK*>(Malloc(sizeof(MSG_CALLBACK) * size));
        if (pool == nullptr) {
            return OPRT_MALLOC_FAILED;
        }
        std::memset(pool, 0, sizeof(MSG_CALLBACK) * size);
        if (q->mcb_pool != nullptr) {
            std::memcpy(pool, q->mcb_pool, sizeof(MSG_CALLBACK) * q->mcb_pool_size);
            Free(q->mcb_pool);
        }
        q->mcb_pool = pool;
        q->mcb_pool_size = size;
    }
    // When growth was not possible and no slot is free, the scan ends with OPRT_COM_ERROR.
    for (USHORT_T i = 0; i < q->mcb_pool_size; ++i) {
        if (q->mcb_pool[i] == nullptr) {
            *id = i;
            return OPRT_OK;
        }
    }
    return OPRT_COM_ERROR;
}

OPERATE_RET register_locked(MSG_QUE_S* q, MSG_ID id, MSG_CALLBACK cb)
{
    // Only ids inside the table are accepted, so an id must first be created by the table's
    // growth; registering a taken id again replaces its handler without counting it twice.
    if (id >= q->mcb_pool_size || cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (q->mcb_pool[id] == nullptr) {
        ++q->mcb_num;
    }
    q->mcb_pool[id] = cb;
    return OPRT_OK;
}

// The slot of a silenced id: taken, so the id is not handed out, and never run.
void silenced(MESSAGE*) {}

bool is_one_of(MSG_ID id, const MSG_ID* ids, UINT_T num)
{
    for (UINT_T i = 0; i < num; ++i) {
        if (ids[i] == id) {
            return true;
        }
    }
    return false;
}

// Drops every queued message of the id.
void drop_queued_locked(MSG_QUE_S* q, MSG_ID id)
{
    LIST_HEAD* pos;
    LIST_HEAD* n;
    ravu_list_for_each_safe(pos, n, &q->listHead)
    {
        MSG_LIST* node = msg_of(pos);
        if (node->msg.msgID == id) {
            ravu_list_del(pos);
            --q->msgNodeNum;
            drop_node(node);
        }
    }
}

// Waits while the loop, on another thread, runs the handler it took for one of the ids.
void wait_handler_locked(MSG_QUE_S* q, Guard& guard, const MSG_ID* ids, UINT_T num)
{
    // Skipped on the loop's own thread, as a handler unregistering itself would wait for its own
    // return; the predicate ends the wait once this run is over, even when a later message of the
    // same id is already in flight.
    if (q->inflight && is_one_of(q->inflightID, ids, num) && q->loopThread != std::this_thread::get_id()) {
        const UINT64_T run = q->inflightRun;
        q->changed.wait(guard, [q, run] { return !q->inflight || q->inflightRun != run; });
    }
}

// Takes the head node for the loop, with its handler, under the lock.
MSG_LIST* take_head_locked(MSG_QUE_S* q, MSG_CALLBACK* cb)
{
    if (ravu_list_empty(&q->listHead)) {
        return nullptr;
    }
    MSG_LIST* node = msg_of(q->listHead.next);
    ravu_list_del(&node->link);
    --q->msgNodeNum;
    const MSG_ID id = node->msg.msgID;
    *cb = id < q->mcb_pool_size ? q->mcb_pool[id] : nullptr;
    if (*cb == silenced) {
        *cb = nullptr;
    }
    // Marked in flight before the lock is released, so an unregister that takes the lock next will
    // wait for this handler.
    q->inflight = true;
    q->inflightID = id;
    ++q->inflightRun;
    return node;
}

// Waits for one queued message; a wait cut short by a signal is simply resumed.
OPERATE_RET wait_posted(MSG_QUE_S* q)
{
    OPERATE_RET ret = WaitSemaphore(q->semHandle);
    while (ret == OPRT_WAIT_SEM_FAILED && errno == EINTR) {
        ret = WaitSemaphore(q->semHandle);
    }
    return ret;
}

// Timer callback: posts the record itself as the data at the tail, not owned by the queue, so the
// record must outlive every message posted for it.
void tm_msg_post(TIMER_ID, void* arg)
{
    auto* tm = static_cast<TM_MSG_S*>(arg);
    PostMessage(tm->msgQueHandle, tm->msgID, tm, kTmMsgLen);
}

// Runs on the loop thread and hands the timer record to the user's callback.
void tm_msg_handle(MESSAGE* msg)
{
    auto* tm = static_cast<TM_MSG_S*>(msg->pMsgData);
    if (tm != nullptr && tm->cb != nullptr) {
        tm->cb(tm);
    }
}

} // namespace

// When the semaphore cannot be made, the mutex is released and the record deleted, so no
// half-built queue is returned.
OPERATE_RET CreateMsgQueAndInit(MSG_QUE_HANDLE* pMsgQueHandle)
{
    if (pMsgQueHandle == nullptr) {
        PR_ERR("create msg queue fails, invalid param");
        return OPRT_INVALID_PARM;
    }
    MSG_QUE_S* q = pool_new<MSG_QUE_S>();
    if (q == nullptr) {
        PR_ERR("malloc fails %d", OPRT_MALLOC_FAILED);
        return OPRT_MALLOC_FAILED;
    }
    OPERATE_RET ret = CreateMutexAndInit(&q->mutexHandle);
    if (ret != OPRT_OK) {
        PR_ERR("create mutex fails");
        pool_delete(q);
        return OPRT_MALLOC_FAILED;
    }
    ret = CreateAndInitSemaphore(&q->semHandle, 0, 0xFFFF);
    if (ret != OPRT_OK) {
        PR_ERR("create semaphore fails");
        ReleaseMutex(q->mutexHandle);
        pool_delete(q);
        return ret;
    }
    *pMsgQueHandle = q;
    return OPRT_OK;
}

OPERATE_RET PostMessage(MSG_QUE_HANDLE q, MSG_ID msgID, P_MSG_DATA pMsgData, MSG_DATA_LEN msgDataLen)
{
    return post(q, msgID, pMsgData, msgDataLen, NORMAL_MESSAGE, false);
}

OPERATE_RET PostInstancyMsg(MSG_QUE_HANDLE q, MSG_ID msgID, P_MSG_DATA pMsgData, MSG_DATA_LEN msgDataLen)
{
    return post(q, msgID, pMsgData, msgDataLen, INSTANCY_MESSAGE, false);
}

OPERATE_RET PostMessageCopy(MSG_QUE_HANDLE q, MSG_ID msgID, const void* pMsgData, MSG_DATA_LEN msgDataLen)
{
    // Null data is allowed only with a length of zero.
    if (q == nullptr || (pMsgData == nullptr && msgDataLen != 0)) {
        return OPRT_INVALID_PARM;
    }
    void* copy = Malloc(msgDataLen);
    if (copy == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    if (msgDataLen != 0) {
        std::memcpy(copy, pMsgData, msgDataLen);
    }
    // When linking fails, the copy is freed here because no node took it; once the node is linked,
    // a failed semaphore post leaves the node and its copy with the queue.
    const OPERATE_RET ret = add_node(q, msgID, copy, msgDataLen, NORMAL_MESSAGE, true);
    if (ret != OPRT_OK) {
        Free(copy);
        return ret;
    }
    // Queued: from here the copy belongs to the queue and then to the handler.
    return PostSemaphore(q->semHandle);
}

OPERATE_RET WaitMessage(MSG_QUE_HANDLE q, P_MSG_LIST* ppMsgListNode)
{
    if (q == nullptr || ppMsgListNode == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Takes one semaphore count but leaves the head node in the list: the node is returned, not
    // unlinked.
    const OPERATE_RET ret = wait_posted(q);
    if (ret != OPRT_OK) {
        return ret;
    }
    MutexGuard guard(q->mutexHandle);
    if (ravu_list_empty(&q->listHead)) {
        *ppMsgListNode = nullptr;
        return OPRT_MSG_LIST_EMPTY;
    }
    *ppMsgListNode = msg_of(q->listHead.next);
    return OPRT_OK;
}

// Returns the first node of the id in list order; the node stays linked.
OPERATE_RET GetMsgNodeFromQueue(MSG_QUE_HANDLE q, MSG_ID msgID, P_MSG_LIST* ppMsgListNode)
{
    if (q == nullptr || ppMsgListNode == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    LIST_HEAD* pos;
    ravu_list_for_each(pos, &q->listHead)
    {
        if (msg_of(pos)->msg.msgID == msgID) {
            *ppMsgListNode = msg_of(pos);
            return OPRT_OK;
        }
    }
    *ppMsgListNode = nullptr;
    return OPRT_MSG_NOT_FOUND;
}

OPERATE_RET GetMsgNodeNum(MSG_QUE_HANDLE q, INT_T* pMsgNodeNum)
{
    return locked_read(q, &MSG_QUE_S::mutexHandle, &MSG_QUE_S::msgNodeNum, pMsgNodeNum);
}

OPERATE_RET DelAndFreeMsgNodeFromQueue(MSG_QUE_HANDLE q, P_MSG_LIST pMsgListNode)
{
    if (q == nullptr || pMsgListNode == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    LIST_HEAD* pos;
    ravu_list_for_each(pos, &q->listHead)
    {
        // The node is unlinked only when it is found in this queue, and only the node itself is
        // freed here, not its data.
        if (pos == &pMsgListNode->link) {
            ravu_list_del(pos);
            --q->msgNodeNum;
            Free(pMsgListNode);
            return OPRT_OK;
        }
    }
    return OPRT_MSG_NOT_FOUND;
}

OPERATE_RET RegisterMsgCb(MSG_QUE_HANDLE q, MSG_ID msgID, MSG_CALLBACK msg_cb)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    return register_locked(q, msgID, msg_cb);
}

OPERATE_RET UnregisterMsgCb(MSG_QUE_HANDLE q, MSG_ID msgID)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // The mutex is held through a lockable wrapper so that the condition variable in
    // wait_handler_locked can release and retake it.
    HandleLockable lock(q->mutexHandle);
    Guard guard(lock);
    if (msgID >= q->mcb_pool_size) {
        return OPRT_INVALID_PARM;
    }
    if (q->mcb_pool[msgID] != nullptr) {
        q->mcb_pool[msgID] = nullptr;
        --q->mcb_num;
    }
    // The id is free again at once: a message still queued for the old handler must
    // never reach the next owner of the id.
    drop_queued_locked(q, msgID);
    wait_handler_locked(q, guard, &msgID, 1);
    return OPRT_OK;
}

OPERATE_RET SilenceMsgCbs(MSG_QUE_HANDLE q, const MSG_ID* msgIDs, UINT_T num)
{
    if (q == nullptr || (msgIDs == nullptr && num != 0)) {
        return OPRT_INVALID_PARM;
    }
    HandleLockable lock(q->mutexHandle);
    Guard guard(lock);
    // All slots in one hold of the lock: no handler of the set starts after the
    // first one is silenced, as one of them may read what another's owner frees.
    for (UINT_T i = 0; i < num; ++i) {
        const MSG_ID id = msgIDs[i];
        // Ids past the table, or ids already free, are skipped, so they stay free.
        if (id < q->mcb_pool_size && q->mcb_pool[id] != nullptr) {
            // The slot stays non-null, so mcb_num and the id stay taken until UnregisterMsgCb
            // clears the slot.
            q->mcb_pool[id] = silenced;
            drop_queued_locked(q, id);
        }
    }
    // One wait covers the whole set, because the single loop runs handlers one at a time and at
    // most one of them is in flight.
    wait_handler_locked(q, guard, msgIDs, num);
    return OPRT_OK;
}

OPERATE_RET GetFreeMsgId(MSG_QUE_HANDLE q, MSG_ID* pMsgID)
{
    if (q == nullptr || pMsgID == nullptr) {
        return OPRT_INVALID_PARM;
    }
    MutexGuard guard(q->mutexHandle);
    return free_id_locked(q, pMsgID);
}

VOID_T MsgQueAttachLoop(MSG_QUE_HANDLE q)
{
    if (q != nullptr) {
        MutexGuard guard(q->mutexHandle);
        // Set before the loop thread exists, so a release in that gap stops the coming loop
        // instead of freeing the queue under it.
        q->is_msgloop_run = LOOP_RUNNING;
    }
}

OPERATE_RET MessageLoop(MSG_QUE_HANDLE q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    HandleLockable lock(q->mutexHandle);
    Guard guard(lock);
    // Recorded so that wait_handler_locked and ReleaseMsgQue can tell when they are called from a
    // handler.
    q->loopThread = std::this_thread::get_id();
    // A release that came after MsgQueAttachLoop but before this point left the state at STOP, and
    // the loop then ends at once.
    if (q->is_msgloop_run != LOOP_STOP) {
        q->is_msgloop_run = LOOP_RUNNING;
    }
    while (q->is_msgloop_run != LOOP_STOP) {
        guard.unlock();
        // A failed wait sleeps 10 ms and retries instead of ending the loop.
        if (wait_posted(q) != OPRT_OK) {
            SystemSleep(10);
            guard.lock();
            continue;
        }
        guard.lock();
        MSG_CALLBACK cb = nullptr;
        MSG_LIST* node = take_head_locked(q, &cb);
        if (node == nullptr) {
            continue; // its message was dropped by an unregister
        }
        guard.unlock();
        // The handler runs unlocked, so it may post, register or unregister; it keeps the data and
        // only the node is freed here, while an unhandled node goes through drop_node so that
        // owned data is freed.
        if (cb != nullptr) {
            cb(&node->msg);
            Free(node);
        } else {
            drop_node(node);
        }
        guard.lock();
        // Cleared and notified under the lock, which ends any wait in wait_handler_locked for this
        // run.
        q->inflight = false;
        q->changed.notify_all();
    }
    // ENDED is set and broadcast so that a release waiting in wait_for returns; freeOnLoopEnd is
    // read under the same lock a release sets it under.
    q->is_msgloop_run = LOOP_ENDED;
    q->loopThread = std::thread::id();
    const bool free_it = q->freeOnLoopEnd;
    q->changed.notify_all();
    guard.unlock();
    // Freed only after unlocking, since free_queue releases the mutex itself.
    if (free_it) {
        free_queue(q);
    }
    return OPRT_OK;
}

OPERATE_RET ReleaseMsgQue(MSG_QUE_HANDLE q)
{
    if (q == nullptr) {
        return OPRT_INVALID_PARM;
    }
    HandleLockable lock(q->mutexHandle);
    Guard guard(lock);
    // A queue never attached to a loop is freed at once.
    if (q->is_msgloop_run != LOOP_ENDED) {
        q->is_msgloop_run = LOOP_STOP;
        // An id one past the table has no handler, so the loop just drops this wake message;
        // posted as instancy, it is taken before anything already queued.
        const MSG_ID wake = static_cast<MSG_ID>(q->mcb_pool_size + 1);
        const bool own_thread = q->loopThread == std::this_thread::get_id();
        guard.unlock();
        PostInstancyMsg(q, wake, nullptr, 0);
        guard.lock();
        // A handler on the loop thread cannot wait for its own loop, and a loop still busy after
        // 100 ms is left running; in both cases the loop frees the queue when it ends.
        if (own_thread ||
            !q->changed.wait_for(guard, kLoopEndWait, [q] { return q->is_msgloop_run == LOOP_ENDED; })) {
            q->freeOnLoopEnd = true;
            return OPRT_OK;
        }
    }
    guard.unlock();
    return free_queue(q);
}

OPERATE_RET create_tm_msg_hand(MSG_QUE_HANDLE q, void* data, TM_MSG_CB cb, TM_MSG_S** tm_msg)
{
    if (q == nullptr || cb == nullptr || tm_msg == nullptr) {
        return OPRT_INVALID_PARM;
    }
    auto* tm = static_cast<TM_MSG_S*>(Malloc(sizeof(TM_MSG_S)));
    if (tm == nullptr) {
        return OPRT_MALLOC_FAILED;
    }
    *tm = TM_MSG_S{};
    tm->data = data;
    tm->msgQueHandle = q;
    tm->cb = cb;
    OPERATE_RET ret = OPRT_OK;
    {
        // Id and handler under one lock, so two creators never share an id.
        MutexGuard guard(q->mutexHandle);
        ret = free_id_locked(q, &tm->msgID);
        if (ret == OPRT_OK) {
            ret = register_locked(q, tm->msgID, tm_msg_handle);
        }
    }
    if (ret != OPRT_OK) {
        Free(tm);
        return ret;
    }
    ret = sys_add_timer(tm_msg_post, tm, &tm->timer);
    if (ret != OPRT_OK) {
        // When the timer cannot be added, the id is freed again through UnregisterMsgCb before the
        // record is freed.
        UnregisterMsgCb(q, tm->msgID);
        Free(tm);
        return ret;
    }
    *tm_msg = tm;
    return OPRT_OK;
}

OPERATE_RET start_tm_msg(TM_MSG_S* tm_msg, TIME_MS timeCycle, TIMER_TYPE timer_type)
{
    return tm_msg == nullptr ? OPRT_INVALID_PARM : sys_start_timer(tm_msg->timer, timeCycle, timer_type);
}

OPERATE_RET stop_tm_msg(TM_MSG_S* tm_msg)
{
    return tm_msg == nullptr ? OPRT_INVALID_PARM : sys_stop_timer(tm_msg->timer);
}

OPERATE_RET release_tm_msg_hand(TM_MSG_S* tm_msg)
{
    if (tm_msg == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // Timer first (waits for a post in progress), then the id (drops what was
    // posted and waits for a handler in progress): nothing can reach the record after.
    sys_delete_timer(tm_msg->timer);
    UnregisterMsgCb(tm_msg->msgQueHandle, tm_msg->msgID);
    Free(tm_msg);
    return OPRT_OK;
}
