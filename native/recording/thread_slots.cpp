#include "recording/thread_slots.h"

#include "base/initial_exec.h"

#include <pthread.h>

#include <mutex>
#include <queue>
#include <vector>

namespace vemo {

namespace {

// Free indexes, lowest first, and the next index never used. The mutex is
// only held for a push or a pop; nobody waits for the interpreter while
// holding it.
// Never destroyed: threads may still exit after static destructors ran.
struct FreeIndexes {
    std::mutex mutex;
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free;
    std::uint32_t next = 0;
};
FreeIndexes& free_indexes();

// A thread that exits gives its index back without the interpreter lock, so
// it may hold the mutex while another thread forks; the child would then
// wait for it forever when its next thread starts. The mutex is held across
// fork() instead, and released on both sides.
void lock_free_indexes_for_fork() noexcept { free_indexes().mutex.lock(); }
void unlock_free_indexes_after_fork() noexcept { free_indexes().mutex.unlock(); }

FreeIndexes& free_indexes() {
    static FreeIndexes* indexes = [] {
        auto* made = new FreeIndexes();
        pthread_atfork(lock_free_indexes_for_fork, unlock_free_indexes_after_fork, unlock_free_indexes_after_fork);
        return made;
    }();
    return *indexes;
}

struct ThreadIndex {
    std::uint32_t value;
    ThreadIndex() {
        FreeIndexes& indexes = free_indexes();
        std::lock_guard lock(indexes.mutex);
        if (indexes.free.empty()) {
            value = indexes.next++;
        } else {
            value = indexes.free.top();
            indexes.free.pop();
        }
    }
    // Runs at thread exit; touches no Python state.
    ~ThreadIndex() {
        FreeIndexes& indexes = free_indexes();
        std::lock_guard lock(indexes.mutex);
        indexes.free.push(value);
    }
};

struct IndexOwner {
    ThreadIndex index;
    IndexOwner() { detail::INDEX_PLUS_ONE = index.value + 1; }
    ~IndexOwner() { detail::INDEX_PLUS_ONE = 0; }
};

}  // namespace

namespace detail {

constinit VEMO_INITIAL_EXEC thread_local std::uint64_t OS_THREAD_TOKEN = 0;

// `IndexOwner` takes the index and gives it back when the thread exits.
constinit VEMO_INITIAL_EXEC thread_local std::uint32_t INDEX_PLUS_ONE = 0;

std::uint32_t take_thread_index() {
    thread_local IndexOwner owner;
    return owner.index.value;
}

std::uint64_t take_os_thread_token() noexcept {
    OS_THREAD_TOKEN = NEXT_OS_THREAD_TOKEN.fetch_add(1, std::memory_order_relaxed);
    return OS_THREAD_TOKEN;
}

}  // namespace detail

}  // namespace vemo
