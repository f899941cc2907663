/*
 * Runs the provisioning sniffer. SnifferSet switches wlan0 to monitor mode and starts one thread,
 * which reads raw frames from a packet socket bound to wlan0. The thread strips each frame's
 * radiotap header with radiotap_strip and hands the rest to the SDK callback. A disable clears
 * running, joins the thread, returns to station mode and sets a one-shot flag that
 * SnifferTakeStopped reads and clears.
 */
#include "app/net/sniffer.h"

#include "app/media/sdk_status.h"
#include "app/net/net_link.h"
#include "base/log/log.h"
#include "base/net/wifi_hwl_hooks.h"
#include "platform/thread_name.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

struct Sniffer {
    std::mutex lock; // enable and disable
    bool enabled = false;
    std::atomic<bool> running{false};
    std::atomic<bool> stopped_since_connect{false};
    SNIFFER_CALLBACK cb = nullptr;
    std::thread thread;
};

Sniffer& sn()
{
    static Sniffer s;
    return s;
}

void sniffer_thread(SNIFFER_CALLBACK cb)
{
    plat_thread_name("sniffer");
    PR_DEBUG("Sniffer Thread Create");
    // if_nametoindex gives 0 when wlan0 does not exist, which is refused along with a failed
    // socket or bind. The thread then ends, but enabled stays true until a disable.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    struct sockaddr_ll sll {
    };
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(NET_WIFI_IF));
    if (fd < 0 || sll.sll_ifindex == 0 ||
        ::bind(fd, reinterpret_cast<struct sockaddr*>(&sll), sizeof(sll)) != 0) {
        PR_ERR("Sniffer Socket Alloc Fails %d ", errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    std::array<BYTE_T, SNIFFER_FRAME_MAX> buf{};
    while (sn().running) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 100 ms poll timeout bounds how long the loop takes to see running cleared.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            continue;
        }
        // Header length bytes 0x12 0x00 give 18, so a 100-byte capture reaches the callback as 82
        // bytes. n is at most SNIFFER_FRAME_MAX, which fits USHORT_T.
        const size_t off = radiotap_strip(buf.data(), static_cast<size_t>(n));
        if (off != 0) {
            cb(buf.data() + off, static_cast<USHORT_T>(static_cast<size_t>(n) - off));
        }
    }
    ::close(fd);
    PR_DEBUG("Sniffer Proc Finish");
}

} // namespace

size_t radiotap_strip(const BYTE_T* frame, size_t len)
{
    if (frame == nullptr || len < 4) {
        return 0;
    }
    const size_t hdr = static_cast<size_t>(frame[2]) | (static_cast<size_t>(frame[3]) << 8);
    // A header of 512 bytes or more cannot fit the buffer, and len equal to hdr would leave an
    // empty frame.
    if (hdr >= SNIFFER_FRAME_MAX || len <= hdr) {
        return 0;
    }
    return hdr;
}

OPERATE_RET SnifferSet(BOOL_T enable, SNIFFER_CALLBACK cb)
{
    Sniffer& s = sn();
    std::unique_lock<std::mutex> guard(s.lock);
    if ((enable != FALSE) == s.enabled) {
        PR_NOTICE("Already in status %d", enable);
        return OPRT_OK;
    }
    if (enable) {
        if (cb == nullptr) {
            return OPRT_INVALID_PARM;
        }
        IPC_APP_Notify_LED_Sound_Status_CB(IPC_START_WIFI_CFG);
        PR_DEBUG("Enable Sniffer");
        hwl_wf_wk_mode_set(WWM_SNIFFER);
        s.cb = cb;
        // running is set before the thread starts, or its loop would end at once.
        s.running = true;
        s.enabled = true;
        s.thread = std::thread(sniffer_thread, cb);
        PR_DEBUG("Enable Qrcode ");
        return OPRT_OK;
    }
    PR_DEBUG("Disable Sniffer");
    // Cleared before the join so the loop ends within one poll. The lock stays held, so a
    // concurrent enable waits for the join.
    s.running = false;
    if (s.thread.joinable()) {
        s.thread.join();
    }
    s.enabled = false;
    hwl_wf_wk_mode_set(WWM_STATION);
    PR_DEBUG("Disable Qrcode");
    s.stopped_since_connect = true;
    return OPRT_OK;
}

BOOL_T SnifferTakeStopped(VOID_T)
{
    return sn().stopped_since_connect.exchange(false) ? TRUE : FALSE;
}
