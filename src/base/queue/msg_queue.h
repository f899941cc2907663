// A message queue: a list of messages, a counting semaphore and a table of
// handlers indexed by the 16-bit message id. One loop thread (MessageLoop) runs
// the handlers, one message at a time, in list order. Timer messages are system
// timers whose expiry posts a message, so their callbacks run on the loop thread.
#pragma once

#include "base/timer/timer_queue.h"
#include "base/types.h"
#include "base/util/ravu_list.h"

typedef USHORT_T MSG_ID;
typedef UINT_T MSG_DATA_LEN;
typedef void* P_MSG_DATA;

typedef struct {
    MSG_ID msgID;
    P_MSG_DATA pMsgData;
    MSG_DATA_LEN msgDataLen;
} MESSAGE, *P_MESSAGE;

typedef struct MSG_LIST_S {
    LIST_HEAD link; // in the queue's list
    MESSAGE msg;
    BOOL_T ownsData; // the data is a Malloc copy: freed when the message is dropped unhandled
} MSG_LIST, *P_MSG_LIST;

typedef void (*MSG_CALLBACK)(MESSAGE* msg);

typedef INT_T MSG_TYPE;
enum : MSG_TYPE {
    INSTANCY_MESSAGE = 0, // at the head: overtakes everything queued
    NORMAL_MESSAGE = 1,   // at the tail
};

typedef struct MSG_QUE_S* MSG_QUE_HANDLE;

struct s_tm_msg;
typedef void (*TM_MSG_CB)(struct s_tm_msg* tmm);
typedef struct s_tm_msg {
    TIMER_ID timer;
    MSG_QUE_HANDLE msgQueHandle;
    TM_MSG_CB cb;
    MSG_ID msgID;
    void* data;
} TM_MSG_S;

OPERATE_RET CreateMsgQueAndInit(MSG_QUE_HANDLE* pMsgQueHandle);
OPERATE_RET PostMessage(MSG_QUE_HANDLE msgQueHandle, MSG_ID msgID, P_MSG_DATA pMsgData,
                        MSG_DATA_LEN msgDataLen);
OPERATE_RET PostInstancyMsg(MSG_QUE_HANDLE msgQueHandle, MSG_ID msgID, P_MSG_DATA pMsgData,
                            MSG_DATA_LEN msgDataLen);
// Posts a fresh Malloc copy of the data at the tail; the handler frees it. On
// failure the copy is freed and the caller's data is untouched.
OPERATE_RET PostMessageCopy(MSG_QUE_HANDLE msgQueHandle, MSG_ID msgID, const void* pMsgData,
                            MSG_DATA_LEN msgDataLen);
OPERATE_RET WaitMessage(MSG_QUE_HANDLE msgQueHandle, P_MSG_LIST* ppMsgListNode);
OPERATE_RET GetMsgNodeFromQueue(MSG_QUE_HANDLE msgQueHandle, MSG_ID msgID, P_MSG_LIST* ppMsgListNode);
OPERATE_RET GetMsgNodeNum(MSG_QUE_HANDLE msgQueHandle, INT_T* pMsgNodeNum);
OPERATE_RET DelAndFreeMsgNodeFromQueue(MSG_QUE_HANDLE msgQueHandle, P_MSG_LIST pMsgListNode);
OPERATE_RET RegisterMsgCb(MSG_QUE_HANDLE msgQueHandle, MSG_ID msgID, MSG_CALLBACK msg_cb);
// Clears the slot and drops every queued message of that id. When the loop is
// running that id's handler on another thread, waits until the handler returned.
OPERATE_RET UnregisterMsgCb(MSG_QUE_HANDLE msgQueHandle, MSG_ID msgID);
// Silences a service's handlers together, before the service frees what they
// read: from the return on none of the ids' handlers runs or starts (their
// messages, queued or posted later, are dropped), and a handler of any of them
// running on another thread has returned. The ids stay taken until each is
// unregistered, so a message a handler posted on its way out never reaches a
// new owner of the id. A free id in the list is left free.
OPERATE_RET SilenceMsgCbs(MSG_QUE_HANDLE msgQueHandle, const MSG_ID* msgIDs, UINT_T num);
// The lowest free id (not reserved); the table grows by 4 when full.
OPERATE_RET GetFreeMsgId(MSG_QUE_HANDLE msgQueHandle, MSG_ID* pMsgID);
// Tells the queue that a loop thread is about to serve it, before that thread starts.
VOID_T MsgQueAttachLoop(MSG_QUE_HANDLE msgQueHandle);
OPERATE_RET MessageLoop(MSG_QUE_HANDLE msgQueHandle);
// Stops the loop and frees the queue. A loop that does not end within 100 ms (or
// the loop's own thread calling this) leaves the freeing to the loop when it ends.
OPERATE_RET ReleaseMsgQue(MSG_QUE_HANDLE msgQueHandle);

OPERATE_RET create_tm_msg_hand(MSG_QUE_HANDLE msgQueHandle, void* data, TM_MSG_CB cb, TM_MSG_S** tm_msg);
OPERATE_RET start_tm_msg(TM_MSG_S* tm_msg, TIME_MS timeCycle, TIMER_TYPE timer_type);
OPERATE_RET stop_tm_msg(TM_MSG_S* tm_msg);
// Deletes the timer, unregisters the id (dropping queued messages) and frees the record.
OPERATE_RET release_tm_msg_hand(TM_MSG_S* tm_msg);
