// links: cloud base platform
// Bytes from an MQTT broker, fed to the client's receive side through a socket:
// the frame splitter, the long-frame path and the PUBLISH parser must take any
// stream without reading or writing out of bounds. The first byte picks the
// state the stream arrives in (waiting for CONNACK, for SUBACK, or connected).
#include "base/queue/cmmod.h"
#include "base/timer/sys_timer.h"
#include "cloud/mqtt/mqtt_client_internal.h"

#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

void on_msg(BYTE_T* data, UINT_T len)
{
    // Touch every byte and the terminator the client promises.
    volatile BYTE_T sum = 0;
    for (UINT_T i = 0; i <= len; ++i) {
        sum = static_cast<BYTE_T>(sum + data[i]);
    }
    (void)sum;
}

MQ_CNTL_S* client()
{
    static MQ_CNTL_S* cntl = [] {
        if (system_timer_init() != OPRT_OK || cmmod_init() != OPRT_OK) {
            std::abort();
        }
        const CHAR_T* hosts[] = {"broker.invalid"};
        const MQ_CLIENT_IF_S ident{"dev/a", "fuzz", "user", nullptr};
        MQ_HANDLE h = nullptr;
        if (create_mqtt_hand(hosts, 1, 1, FALSE, &ident, 60, on_msg, &h) != OPRT_OK) {
            std::abort();
        }
        auto* c = static_cast<MQ_CNTL_S*>(h);
        mqtt_add_topic_without_subcribe(h, "dev/b");
        return c;
    }();
    return cntl;
}

constexpr MQTT_STATUS_MACHINE kStates[] = {MQTT_REC_MSG, MQ_CONN_RESP, MQTT_SUB_FINISH};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 60000) {
        return 0;
    }
    MQ_CNTL_S* cntl = client();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return 0;
    }
    const int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (send(sv[1], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR); // the end of the input reads as the broker's close
    const MQTT_STATUS_MACHINE st = kStates[data[0] % 3];
    mq_attach_socket(cntl, sv[0], st);
    for (int pass = 0; pass < 100000; ++pass) {
        const INT_T now = cntl->status;
        if ((now != MQTT_REC_MSG && now != MQ_CONN_RESP && now != MQTT_SUB_FINISH) ||
            mq_recv_pass(cntl) != OPRT_OK) {
            break;
        }
    }
    mq_close_routine(cntl); // closes sv[0]
    close(sv[1]);
    return 0;
}
