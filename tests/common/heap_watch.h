// The heap seen from the allocator's side, through the sanitizer's malloc and
// free hooks (nothing in the product calls or knows of it): the blocks of at
// least a given size that are live, the functions that allocated one, and the
// blocks of that size freed while they still held a text the test names.
// AddressSanitizer builds only (the dev preset); elsewhere why() says so and
// every check fails.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define RAVU_HEAP_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVU_HEAP_WATCH 1
#endif
#endif

#ifdef RAVU_HEAP_WATCH
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
size_t __asan_get_alloc_stack(void* addr, void** trace, size_t size, int* thread_id);
void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, size_t out_buf_size);
}
#endif

namespace ravu_test
{

class HeapWatch
{
public:
    static constexpr size_t kStackDepth = 48;
    // Watches blocks of at least min_size from now on; a freed one is kept
    // when it holds `first` (and notes whether it also held `second`, any
    // byte of `second_tail_from` after it). Hooks are installed once per
    // process and only act while a watch is open.
    HeapWatch(size_t min_size, const std::string& first, const std::string& second,
              const std::string& second_tail_from)
    {
        State& s = state();
        s.min_size = min_size;
        copy_text(s.first, first);
        copy_text(s.second, second);
        copy_text(s.tail, second_tail_from);
        s.live_count = 0;
        s.freed_count = 0;
        s.overflow = false;
#ifdef RAVU_HEAP_WATCH
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        ok_ = installed;
        why_ = installed ? "" : "the sanitizer refused the malloc and free hooks";
#else
        why_ = "needs an AddressSanitizer build (the dev preset): the allocator's hooks are not there";
#endif
        s.on.store(ok_);
    }
    ~HeapWatch()
    {
        state().on.store(false);
    }
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    bool ok() const
    {
        return ok_ && !state().overflow.load();
    }
    std::string why() const
    {
        return state().overflow.load() ? std::string("the watch's tables overflowed") : why_;
    }

    // A watched block: its size and the functions on its allocation stack,
    // innermost first.
    struct Block {
        size_t size = 0;
        bool held_second = false;
        std::vector<std::string> frames;
        // The innermost function that is not the allocator or the standard
        // library's: where the block was asked for.
        std::string asked_in() const
        {
            for (const std::string& f : frames) {
                static const char* const kAllocator[] = {"operator new", "malloc", "calloc",       "realloc",
                                                         "std::",        "__asan", "__interceptor"};
                bool skip = f.empty();
                for (const char* a : kAllocator) {
                    skip = skip || f.find(a) != std::string::npos;
                }
                if (!skip) {
                    return f;
                }
            }
            return "";
        }
    };

    // The watched blocks live now that were allocated with `function` (a
    // part of its name) on the stack.
    std::vector<Block> live_under(const std::string& function)
    {
        std::vector<std::pair<void*, size_t>> blocks;
        blocks.reserve(kLiveSlots);
        {
            Lock lock;
            for (const Live& l : state().live) {
                if (l.p != nullptr) {
                    blocks.emplace_back(l.p, l.size);
                }
            }
        }
        std::vector<Block> out;
        for (const auto& b : blocks) {
            std::array<void*, kStackDepth> stack{};
            Block block{b.second, false, names(stack, alloc_stack(b.first, stack))};
            if (has(block, function)) {
                out.push_back(block);
            }
        }
        return out;
    }

    // The watched blocks freed while they held the first text, allocated with
    // `function` on the stack.
    std::vector<Block> freed_under(const std::string& function)
    {
        std::vector<Freed> all;
        all.reserve(kFreedSlots);
        {
            Lock lock;
            const State& s = state();
            all.assign(s.freed.begin(), s.freed.begin() + static_cast<long>(s.freed_count));
        }
        std::vector<Block> out;
        for (const Freed& f : all) {
            Block block{f.size, f.held_second, names(f.stack, f.depth)};
            if (has(block, function)) {
                out.push_back(block);
            }
        }
        return out;
    }

private:
    static constexpr size_t kLiveSlots = 8192;
    static constexpr size_t kFreedSlots = 256;
    static constexpr size_t kTextMax = 64;

    struct Live {
        void* p = nullptr;
        size_t size = 0;
    };
    // A watched block freed while it held the first text (and whether it
    // held the second too).
    struct Freed {
        size_t size = 0;
        bool held_second = false;
        std::array<void*, kStackDepth> stack{};
        size_t depth = 0;
    };
    struct State {
        std::atomic<bool> on{false};
        std::atomic_flag busy = ATOMIC_FLAG_INIT;
        std::atomic<bool> overflow{false};
        size_t min_size = 0;
        std::array<char, kTextMax> first{};
        std::array<char, kTextMax> second{};
        std::array<char, kTextMax> tail{};
        std::array<Live, kLiveSlots> live{};
        size_t live_count = 0;
        std::array<Freed, kFreedSlots> freed{};
        size_t freed_count = 0;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    // The hooks run inside the allocator: a spin lock, and nothing allocated
    // while it is held.
    struct Lock {
        Lock()
        {
            while (state().busy.test_and_set(std::memory_order_acquire)) {
            }
        }
        ~Lock() { state().busy.clear(std::memory_order_release); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    };

    static void copy_text(std::array<char, kTextMax>& to, const std::string& from)
    {
        to.fill('\0');
        std::memcpy(to.data(), from.data(), std::min(from.size(), kTextMax - 1));
    }

    static size_t alloc_stack(void* p, std::array<void*, kStackDepth>& stack)
    {
#ifdef RAVU_HEAP_WATCH
        int tid = 0;
        return __asan_get_alloc_stack(p, stack.data(), stack.size(), &tid);
#else
        (void)p;
        (void)stack;
        return 0;
#endif
    }

    static std::vector<std::string> names(const std::array<void*, kStackDepth>& stack, size_t depth)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < depth && i < stack.size(); ++i) {
            std::array<char, 512> name{};
#ifdef RAVU_HEAP_WATCH
            __sanitizer_symbolize_pc(stack[i], "%f", name.data(), name.size());
#endif
            out.emplace_back(name.data());
        }
        return out;
    }

    static bool has(const Block& b, const std::string& function)
    {
        for (const std::string& f : b.frames) {
            if (f.find(function) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Where `text` starts in [p, p + n), or nullptr.
    static const char* find(const char* p, size_t n, const char* text)
    {
        const size_t len = std::strlen(text);
        return len == 0 ? nullptr : static_cast<const char*>(memmem(p, n, text, len));
    }

    static void on_malloc(const volatile void* ptr, size_t size)
    {
        State& s = state();
        if (!s.on.load(std::memory_order_relaxed) || size < s.min_size || ptr == nullptr) {
            return;
        }
        Lock lock;
        for (Live& l : s.live) {
            if (l.p == nullptr) {
                l = {const_cast<void*>(ptr), size};
                ++s.live_count;
                return;
            }
        }
        s.overflow = true;
    }

    static void on_free(const volatile void* ptr)
    {
        State& s = state();
        if (!s.on.load(std::memory_order_relaxed) || ptr == nullptr) {
            return;
        }
#ifdef RAVU_HEAP_WATCH
        const size_t size = __sanitizer_get_allocated_size(ptr);
#else
        const size_t size = 0;
#endif
        if (size < s.min_size) {
            return;
        }
        Lock lock;
        for (Live& l : s.live) {
            if (l.p == ptr) {
                l = {};
                --s.live_count;
                break;
            }
        }
        const char* p = static_cast<const char*>(const_cast<const void*>(ptr));
        const char* at = find(p, size, s.first.data());
        if (at == nullptr) {
            return;
        }
        if (s.freed_count == kFreedSlots) {
            s.overflow = true;
            return;
        }
        Freed& f = s.freed[s.freed_count++];
        f.size = size;
        const char* second = find(p, size, s.second.data());
        const size_t second_len = std::strlen(s.second.data());
        f.held_second = second != nullptr && second + second_len < p + size &&
                        std::strchr(s.tail.data(), second[second_len]) != nullptr &&
                        second[second_len] != '\0';
        f.depth = alloc_stack(const_cast<void*>(ptr), f.stack);
    }

    bool ok_ = false;
    std::string why_;
};

} // namespace ravu_test
