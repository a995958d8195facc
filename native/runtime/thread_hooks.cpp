/*
 * Keeps each OS thread's hook byte and a thread-local list of waiting entries, one per monitor
 * owner id, whose bits say what assignment work that monitor has waiting on this thread. Changes
 * go through set_assignment and drop_dead_assignments, which borrow the list so that a re-entrant
 * call, or one made after the list is destroyed at thread exit, does nothing. Both end by
 * recomputing ASSIGNMENTS_WAITING from the entries' bits. Entries of destroyed monitors are
 * recognised by their shared alive flag.
 */
#include "runtime/thread_hooks.h"

#include <vector>

namespace vemo::thread_hooks {

constinit VEMO_INITIAL_EXEC thread_local std::uint8_t STATE = 0;
std::atomic<std::uint64_t> NEXT_OWNER{1};

namespace {

struct WaitingEntry {
    AliveFlag alive;
    std::uint64_t owner;
    std::uint8_t bits;
};

struct WaitingList {
    std::vector<WaitingEntry> entries;
    // True while a Borrow holds the list; a nested Borrow on the same thread then gets null
    // instead of touching a list that is being walked.
    bool borrowed = false;
    ~WaitingList();
};

// Trivially destructible, so it stays readable after WAITING is destroyed
// during thread exit.
thread_local bool WAITING_DESTROYED = false;
thread_local WaitingList WAITING;

WaitingList::~WaitingList() { WAITING_DESTROYED = true; }

// Borrows this thread's list, or yields null during teardown and re-entry.
class Borrow {
public:
    Borrow() noexcept {
        if (!WAITING_DESTROYED && !WAITING.borrowed) {
            list_ = &WAITING;
            list_->borrowed = true;
        }
    }
    ~Borrow() {
        if (list_ != nullptr) {
            list_->borrowed = false;
        }
    }
    WaitingList* get() const noexcept { return list_; }

private:
    WaitingList* list_ = nullptr;
};

void drop_dead(std::vector<WaitingEntry>& entries) {
    std::erase_if(entries, [](const WaitingEntry& e) { return !e.alive->load(std::memory_order_seq_cst); });
}

void recompute_waiting_bit(const std::vector<WaitingEntry>& entries) {
    bool any = false;
    for (const WaitingEntry& e : entries) {
        any = any || e.bits != 0;
    }
    if (any) {
        STATE |= ASSIGNMENTS_WAITING;
    } else {
        STATE &= static_cast<std::uint8_t>(~ASSIGNMENTS_WAITING);
    }
}

}  // namespace

void set_assignment(const AliveFlag& alive, std::uint64_t owner, std::uint8_t bits, bool set) {
    Borrow borrow;
    WaitingList* list = borrow.get();
    if (list == nullptr) {
        return;
    }
    std::vector<WaitingEntry>& entries = list->entries;
    WaitingEntry* found = nullptr;
    for (WaitingEntry& e : entries) {
        if (e.owner == owner) {
            found = &e;
            break;
        }
    }
    if (found != nullptr) {
        if (set) {
            found->bits |= bits;
        } else {
            found->bits &= static_cast<std::uint8_t>(~bits);
        }
    } else if (set) {
        drop_dead(entries);
        entries.push_back(WaitingEntry{alive, owner, bits});
    }
    recompute_waiting_bit(entries);
}

void drop_dead_assignments() {
    Borrow borrow;
    WaitingList* list = borrow.get();
    if (list == nullptr) {
        return;
    }
    drop_dead(list->entries);
    recompute_waiting_bit(list->entries);
}

// Reads the list without borrowing, so it still answers while a Borrow is active.
std::uint8_t waiting_bits(std::uint64_t owner) {
    if (WAITING_DESTROYED) {
        return 0;
    }
    for (const WaitingEntry& e : WAITING.entries) {
        if (e.owner == owner) {
            return e.bits;
        }
    }
    return 0;
}

std::size_t waiting_len() { return WAITING_DESTROYED ? 0 : WAITING.entries.size(); }

}  // namespace vemo::thread_hooks
