/*
 * Gives access to GPIO and pin-function registers by mapping physical memory through one shared
 * descriptor. Page mappings are reference-counted, so a request that lies inside an existing
 * mapping reuses it. ReadReg and WriteReg map a small window at one register, make a single
 * volatile 32-bit access and unmap it, and the GPIO helpers build on them. A separate thread
 * repeatedly runs PeripheralLedStep on the shared LED state. Between steps it sleeps either for
 * that step's pause or, in steady states, until PeripheralLedWake counts a change.
 */
#include "app/system/peripheral.h"

#include "app/controller/app_state.h"
#include "base/log/log.h"
#include "platform/mem_device.h"
#include "platform/thread_name.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// mmap offsets must be page-aligned, so bases are rounded down to this size.
constexpr ULONG_T kPage = 4096;
// Each single-register access maps this many bytes, starting at the register.
constexpr ULONG_T kRegMap = 128;

// One mmap covering whole pages. uses counts the memmap calls it has served, new or reused, and it
// is unmapped when that count drops to 0.
struct Mapping {
    ULONG_T phys; // page base
    ULONG_T len;
    uint8_t* addr;
    UINT_T uses;
};

struct Peripheral {
    std::mutex lock; // the mapping list and the memory descriptor
    // Opened lazily by the first memmap that needs a new mapping; -1 while closed.
    int mem_fd = -1;
    std::vector<Mapping> maps;
    // LED thread.
    std::mutex run_lock;
    std::condition_variable run_cv;
    bool stopping = false;
    std::thread thread;
    // A counter rather than a flag, so a change made between the thread's snapshot and its wait is
    // never lost.
    uint64_t led_changes = 0; // under run_lock: sets of the LED state or the link type
    // Atomic so that PeripheralLedTurns can read it without run_lock.
    std::atomic<uint64_t> turns{0};
};

// The longest sleep of the LED thread while its LEDs stay the same: only a
// change made without PeripheralLedWake would wait for it.
constexpr UINT_T kSteadyCapMs = 60000;

// States whose LEDs stay as they are until the state (or the link type) changes.
bool led_steady(BYTE_T state)
{
    // States 0, 3 and 4 repaint at their own pace; every other state needs repainting only when
    // something changes.
    return state != 0 && state != 3 && state != 4;
}

Peripheral& per()
{
    // A function-local static, built on first use. The thread lambda's reference to it never
    // dangles.
    static Peripheral p;
    return p;
}

volatile uint32_t* reg_map(ULONG_T addr)
{
    return static_cast<volatile uint32_t*>(memmap(addr, kRegMap));
}

} // namespace

VOID_T* memmap(ULONG_T phys, ULONG_T size)
{
    if (size == 0) {
        return nullptr;
    }
    Peripheral& p = per();
    std::lock_guard<std::mutex> guard(p.lock);
    // Computed in 64 bits so that phys + size cannot wrap.
    const uint64_t end = static_cast<uint64_t>(phys) + size;
    for (Mapping& m : p.maps) {
        // Reused only when the whole requested range lies inside an existing mapping. A partly
        // overlapping request gets its own, overlapping mmap.
        if (phys >= m.phys && end <= static_cast<uint64_t>(m.phys) + m.len) {
            ++m.uses;
            return m.addr + (phys - m.phys);
        }
    }
    if (p.mem_fd < 0) {
        p.mem_fd = plat_mem_open();
        if (p.mem_fd < 0) {
            PR_ERR("memmap():open %s error!", "/dev/mem");
            return nullptr;
        }
    }
    const ULONG_T base = phys & ~(kPage - 1);
    // Example: phys 0x120B1004 and size 128 give base 0x120B1000 and end 0x120B1084. The length
    // rounds 0x84 up to 0x1000, and the caller gets addr + 4.
    const uint64_t len = (end - base + kPage - 1) & ~static_cast<uint64_t>(kPage - 1);
    void* addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, p.mem_fd, static_cast<off_t>(base));
    if (addr == MAP_FAILED) {
        PR_ERR("memmap():mmap @ 0x%x error!", phys);
        return nullptr;
    }
    p.maps.push_back({base, static_cast<ULONG_T>(len), static_cast<uint8_t*>(addr), 1});
    return static_cast<uint8_t*>(addr) + (phys - base);
}

INT_T memunmap(VOID_T* ptr)
{
    Peripheral& p = per();
    std::lock_guard<std::mutex> guard(p.lock);
    const auto* a = static_cast<const uint8_t*>(ptr);
    for (auto it = p.maps.begin(); it != p.maps.end(); ++it) {
        // Any pointer inside the mapping matches, including the offset pointer that memmap
        // returned.
        if (a >= it->addr && a < it->addr + it->len) {
            if (--it->uses == 0) {
                if (::munmap(it->addr, it->len) != 0) {
                    PR_ERR("memunmap(): munmap failed!");
                }
                p.maps.erase(it);
            }
            return 0;
        }
    }
    PR_ERR("memunmap(): address have not been mmaped!");
    return -1;
}

INT_T PeripheralReleaseMem(VOID_T)
{
    Peripheral& p = per();
    std::lock_guard<std::mutex> guard(p.lock);
    // The descriptor stays open while any mapping is live.
    if (!p.maps.empty()) {
        return -1;
    }
    if (p.mem_fd >= 0) {
        ::close(p.mem_fd);
        p.mem_fd = -1;
    }
    return 0;
}

VOID_T WriteReg(ULONG_T addr, UINT_T value)
{
    volatile uint32_t* r = reg_map(addr);
    if (r == nullptr) {
        PR_ERR("register 0x%x not written: no mapping", addr);
        return;
    }
    *r = value;
    // Unless another holder keeps the pages mapped, each access costs one mmap and one munmap.
    memunmap(const_cast<uint32_t*>(r));
}

UINT_T ReadReg(ULONG_T addr)
{
    volatile uint32_t* r = reg_map(addr);
    if (r == nullptr) {
        PR_ERR("register 0x%x not read: no mapping", addr);
        return 0;
    }
    const UINT_T v = *r;
    memunmap(const_cast<uint32_t*>(r));
    return v;
}

VOID_T GPIO_SetDirection(UINT_T group, UINT_T pin, BOOL_T out)
{
    const ULONG_T reg = GPIO_BASE + group * GPIO_GROUP_STRIDE + GPIO_DIR_OFFSET;
    const UINT_T v = ReadReg(reg);
    WriteReg(reg, out ? (v | (1U << pin)) : (v & ~(1U << pin)));
}

VOID_T GPIO_SetValue(UINT_T group, UINT_T pin, UINT_T value)
{
    // The data register takes the pin mask in its address: only that pin changes.
    WriteReg(GPIO_BASE + group * GPIO_GROUP_STRIDE + (1U << (pin + 2)), value != 0 ? (1U << pin) : 0);
}

UINT_T GPIO_GetValue(UINT_T group, UINT_T pin)
{
    // Uses the same masked address, so shifting by pin leaves 0 or 1.
    return (ReadReg(GPIO_BASE + group * GPIO_GROUP_STRIDE + (1U << (pin + 2))) >> pin) & 1U;
}

VOID_T GPIO_SetMux(ULONG_T reg, UINT_T function)
{
    // Example: a register holding 0x1234 with function 2 becomes 0x1232; bits above the low four
    // are kept.
    WriteReg(reg, (ReadReg(reg) & ~0xFU) | (function & 0xFU));
}

VOID_T PeripheralInit(VOID_T)
{
    GPIO_SetMux(0x112C0040, 1);
    GPIO_SetMux(0x112C0044, 1);
    for (ULONG_T reg : {0x112C003CUL, 0x112C0038UL, 0x112C0030UL, 0x112C002CUL, 0x112C0034UL, 0x112C0028UL,
                        0x112C0004UL, 0x112C0008UL, 0x112C0000UL}) {
        GPIO_SetMux(reg, 2);
    }
    GPIO_SetMux(0x120C0000, 0);
    // The pin becomes an output before Per_CtrAudioChannel drives it.
    GPIO_SetDirection(1, 0, TRUE);
    Per_CtrAudioChannel(1);
}

VOID_T Per_CtrAudioChannel(INT_T on)
{
    GPIO_SetValue(1, 0, on != 0 ? 1 : 0);
}

VOID_T Per_CtrLed(INT_T /*led*/, INT_T /*value*/) {}

UINT_T PeripheralLedStep(VOID_T)
{
    APP_STATE_S* st = RAVU_APP_State();
    switch (st->LedStatus.load()) {
    case 0:
        Per_CtrLed(0, 255);
        Per_CtrLed(1, 0);
        Per_CtrLed(2, 0);
        return 800;
    case 2: {
        const bool wired = st->ConnectType == 1;
        Per_CtrLed(0, 0);
        Per_CtrLed(1, wired ? 1 : 0);
        Per_CtrLed(2, wired ? 0 : 1);
        return 500;
    }
    case 3:
        Per_CtrLed(0, 255);
        return 80;
    case 4:
        Per_CtrLed(0, 255);
        Per_CtrLed(1, 255);
        Per_CtrLed(2, 255);
        return 500;
    default:
        // Includes state 1: nothing to show, but no spinning either.
        return 500;
    }
}

INT_T PeripheralThreadStart(VOID_T)
{
    Peripheral& p = per();
    std::lock_guard<std::mutex> guard(p.run_lock);
    // After PeripheralThreadStop, the thread has been moved out, so a later start is accepted.
    if (p.thread.joinable()) {
        return -1;
    }
    // Reset here because a stop leaves it true.
    p.stopping = false;
    p.thread = std::thread([&p] {
        plat_thread_name("peripheral");
        std::unique_lock<std::mutex> lk(p.run_lock);
        while (!p.stopping) {
            ++p.turns;
            // Taken before the step reads the state: a set from here on ends a steady sleep.
            const uint64_t seen = p.led_changes;
            lk.unlock();
            // steady is judged from a read made before the step; the step then reads the state
            // again itself.
            const bool steady = led_steady(RAVU_APP_State()->LedStatus.load());
            const UINT_T pause = PeripheralLedStep();
            lk.lock();
            if (steady) {
                // Ends early on a stop or on any change counted after seen; otherwise it wakes at
                // the 60 s cap.
                p.run_cv.wait_for(lk, std::chrono::milliseconds(kSteadyCapMs),
                                  [&p, seen] { return p.stopping || p.led_changes != seen; });
            } else {
                // A blinking state keeps its pace.
                p.run_cv.wait_for(lk, std::chrono::milliseconds(pause), [&p] { return p.stopping; });
            }
        }
    });
    return 0;
}

void PeripheralLedWake()
{
    Peripheral& p = per();
    {
        std::lock_guard<std::mutex> guard(p.run_lock);
        // The increment happens under run_lock, so it cannot fall between the thread's predicate
        // check and its wait.
        ++p.led_changes;
    }
    p.run_cv.notify_all();
}

uint64_t PeripheralLedTurns(VOID_T)
{
    return per().turns.load();
}

VOID_T PeripheralThreadStop(VOID_T)
{
    Peripheral& p = per();
    std::thread t;
    {
        std::lock_guard<std::mutex> guard(p.run_lock);
        p.stopping = true;
        // The thread is moved out under the lock but joined outside it. Joining while holding
        // run_lock would block forever, because the thread must retake run_lock to see stopping.
        t = std::move(p.thread);
    }
    p.run_cv.notify_all();
    if (t.joinable()) {
        t.join();
    }
}
