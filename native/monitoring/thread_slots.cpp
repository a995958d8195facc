#include "monitoring/thread_slots.h"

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
FreeIndexes& free_indexes() {
    static FreeIndexes* indexes = new FreeIndexes();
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

thread_local std::uint64_t OS_THREAD_TOKEN = 0;

}  // namespace

std::uint32_t current_thread_index() {
    thread_local ThreadIndex index;
    return index.value;
}

std::uint64_t current_os_thread_token() noexcept {
    if (OS_THREAD_TOKEN == 0) [[unlikely]] {
        OS_THREAD_TOKEN = NEXT_OS_THREAD_TOKEN.fetch_add(1, std::memory_order_relaxed);
    }
    return OS_THREAD_TOKEN;
}

}  // namespace vemo
