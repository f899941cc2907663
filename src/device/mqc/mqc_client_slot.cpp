/*
 * Put stores the handle; each MqcClientHold copies it and counts itself in users; take clears the
 * handle and waits until the last hold's destructor signals idle.
 */
#include "device/mqc/mqc_client_slot.h"

VOID_T mqc_slot_put(MqcClientSlot* slot, MQ_HANDLE hand)
{
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->hand = hand;
}

MQ_HANDLE mqc_slot_take(MqcClientSlot* slot)
{
    std::unique_lock<std::mutex> lock(slot->mutex);
    MQ_HANDLE hand = slot->hand;
    // Cleared before the wait, so holds made meanwhile get NULL and never raise users.
    slot->hand = nullptr;
    slot->idle.wait(lock, [slot] { return slot->users == 0; });
    return hand;
}

MqcClientHold::MqcClientHold(MqcClientSlot& slot) : slot_(slot)
{
    std::lock_guard<std::mutex> lock(slot_.mutex);
    hand_ = slot_.hand;
    if (hand_ != nullptr) {
        ++slot_.users;
    }
}

MqcClientHold::~MqcClientHold()
{
    if (hand_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(slot_.mutex);
    if (--slot_.users == 0) {
        slot_.idle.notify_all();
    }
}
