// The place a channel keeps its MQTT client: calls on other threads borrow the
// client for the length of one call, and the channel gives it up only once no
// call holds it, so no call ever reaches a freed client.
#pragma once

#include "cloud/mqtt/mqtt_client.h"

#include <condition_variable>
#include <mutex>

struct MqcClientSlot {
    std::mutex mutex;             // guards hand and users
    std::condition_variable idle; // users came down to 0
    MQ_HANDLE hand = nullptr;     // read through MqcClientHold only
    UINT_T users = 0;             // calls holding the client now
};

// Makes hand the slot's client.
VOID_T mqc_slot_put(MqcClientSlot* slot, MQ_HANDLE hand);
// Takes the client out of reach first, then waits for the calls still holding
// it; the caller gives up what it returns (NULL without a client).
MQ_HANDLE mqc_slot_take(MqcClientSlot* slot);

// The client for the length of one call; get() is NULL without a client.
// Never held across a wait for the client's own thread, nor around a take.
class MqcClientHold
{
public:
    explicit MqcClientHold(MqcClientSlot& slot);
    ~MqcClientHold();
    MqcClientHold(const MqcClientHold&) = delete;
    MqcClientHold& operator=(const MqcClientHold&) = delete;
    MQ_HANDLE get() const { return hand_; }

private:
    MqcClientSlot& slot_;
    MQ_HANDLE hand_;
};
