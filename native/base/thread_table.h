// A per-thread table of value-initialised entries, made on the thread's
// first use and freed when the thread exits.
#pragma once

#include <cstddef>
#include <memory>

#include "base/initial_exec.h"

namespace vemo {

// `N` entries of `T` for each thread. `get()` is the calling thread's
// table, or null once the thread is exiting (its table freed). The table is
// reached through an initial-exec pointer, so the per-event read is one
// load; each entry type gets its own table.
template <typename T, std::size_t N>
class ThreadTable {
public:
    static constexpr std::size_t size = N;

    static T* get() noexcept {
        if (table_ == nullptr && !gone_) [[unlikely]] {
            thread_local Owner owner;
        }
        return table_;
    }

private:
    struct Owner {
        std::unique_ptr<T[]> table{new T[N]()};
        Owner() { table_ = table.get(); }
        ~Owner() {
            table_ = nullptr;
            gone_ = true;
        }
    };

    static constinit inline VEMO_INITIAL_EXEC thread_local T* table_ = nullptr;
    static constinit inline VEMO_INITIAL_EXEC thread_local bool gone_ = false;
};

}  // namespace vemo
