// Per-thread state of one tracer, kept in the tracer and addressed by a
// small thread index.
//
// Thread indexes are process-wide and reusable: a thread takes the lowest
// free index on its first event and gives it back when it exits, so a new
// thread may inherit the slot of one that has gone. Each thread also has an
// OS-thread token that is never reused; a slot remembers the token of the
// thread it last served, so its owner can tell when the slot has passed to
// a new thread and must be reset.
//
// The slots themselves live in the tracer (they hold Python references and
// are released with the tracer, under the interpreter lock), never in
// thread-local storage, whose destructors may run after the interpreter is
// gone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/initial_exec.h"
#include "base/internal_error.h"

namespace vemo {

inline std::atomic<std::uint64_t> NEXT_OS_THREAD_TOKEN{1};

namespace detail {

// The calling thread's index plus one (0: not taken yet, or given back at
// thread exit) and its OS-thread token (0: not taken yet), read on every
// event.
extern constinit VEMO_INITIAL_EXEC thread_local std::uint32_t INDEX_PLUS_ONE;
extern constinit VEMO_INITIAL_EXEC thread_local std::uint64_t OS_THREAD_TOKEN;

[[gnu::noinline]] std::uint32_t take_thread_index();
[[gnu::noinline]] std::uint64_t take_os_thread_token() noexcept;

}  // namespace detail

// The calling thread's index, taken on first use.
inline std::uint32_t current_thread_index() {
    const std::uint32_t plus_one = detail::INDEX_PLUS_ONE;
    if (plus_one != 0) [[likely]] {
        return plus_one - 1;
    }
    return detail::take_thread_index();
}

// The calling thread's OS-thread token (from 1, never reused), taken on
// first use from NEXT_OS_THREAD_TOKEN.
inline std::uint64_t current_os_thread_token() noexcept {
    const std::uint64_t token = detail::OS_THREAD_TOKEN;
    if (token != 0) [[likely]] {
        return token;
    }
    return detail::take_os_thread_token();
}

// Slots of type T by thread index, created on first use by their own
// thread. Lookups take no lock: blocks of slots are published once with an
// atomic exchange and never move.
template <class T>
class ThreadSlots {
public:
    static constexpr std::uint32_t BLOCK_SIZE = 256;
    static constexpr std::uint32_t BLOCKS = 256;

    ThreadSlots() = default;
    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;
    ~ThreadSlots() {
        for (std::atomic<Block*>& block : blocks_) {
            delete block.load(std::memory_order_acquire);
        }
    }

    // The slot of the calling thread, created when missing. Every callback
    // starts with it: always inlined.
    [[gnu::always_inline]] T& current() {
        const std::uint32_t index = current_thread_index();
        ensure(index < BLOCK_SIZE * BLOCKS, "Vemo exhausted its per-thread slots");
        Block* block = blocks_[index / BLOCK_SIZE].load(std::memory_order_acquire);
        if (block == nullptr) [[unlikely]] {
            block = publish_block(index / BLOCK_SIZE);
        }
        std::unique_ptr<T>& slot = block->slots[index % BLOCK_SIZE];
        if (slot == nullptr) [[unlikely]] {
            return create(slot);
        }
        return *slot;
    }

    // Calls `f(slot)` for every slot created so far. Only for moments when
    // no other thread uses its slot (the tracer being torn down).
    template <class F>
    void for_each(F&& f) {
        for (std::atomic<Block*>& cell : blocks_) {
            if (Block* block = cell.load(std::memory_order_acquire)) {
                for (std::unique_ptr<T>& slot : block->slots) {
                    if (slot) {
                        f(*slot);
                    }
                }
            }
        }
    }

private:
    // Out of line, so that current() stays small whatever T's constructor
    // costs.
    [[gnu::noinline]] static T& create(std::unique_ptr<T>& slot) {
        slot = std::make_unique<T>();
        return *slot;
    }

    struct Block {
        std::array<std::unique_ptr<T>, BLOCK_SIZE> slots;
    };

    [[gnu::noinline]] Block* publish_block(std::uint32_t b) {
        auto fresh = std::make_unique<Block>();
        Block* expected = nullptr;
        if (blocks_[b].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
            return fresh.release();
        }
        return expected;
    }

    std::array<std::atomic<Block*>, BLOCKS> blocks_{};
};

}  // namespace vemo
