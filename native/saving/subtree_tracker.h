// A tracer's subtree-flush bookkeeping shared by its threads: one stack of
// open calls per thread (keyed by the thread identifier text) behind one
// mutex, and the set of threads whose flush is in progress behind another.
// Lock order: in-progress set, subtree stacks (never held together by the
// flush, which takes the save lock and the thread's store afterwards).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/named_mutex.h"
#include "saving/subtree_stack.h"

namespace vemo {

class SubtreeTracker {
public:
    // The stack of a thread is made (holding the sentinel) on first use.
    void push_open_subtree(const std::string& key, OpenSubtree entry);
    std::optional<OpenSubtree> pop_open_subtree(const std::string& key, std::uintptr_t frame);
    // Forgets the thread's stack (its calls start being watched afresh).
    void forget_thread(const std::string& key);
    void record_closed_segment(const std::string& key, std::uint64_t start, std::uint64_t end, std::uint64_t bytes,
                               std::string_view name);
    std::optional<SelectedRun> select_flush_candidate(const std::string& key);
    void clear_flush_candidate(const std::string& key, std::size_t level);
    // The candidate at `level` was flushed: it goes, and what lies after it
    // moves down (subtree_stack.h, shift_after_flush).
    void finish_run(const std::string& key, std::size_t level, const FlushRun& run, std::uint64_t flushed_bytes,
                    std::uint64_t placeholder_bytes);

    // Marks the thread's flush as in progress; false when it already is.
    bool begin_flush(const std::string& key);
    void finish_flush(const std::string& key);

    // Forgets every stack and every flush in progress.
    void clear();

private:
    SubtreeStack& stack_for_thread(const std::string& key);  // under stacks_mutex_

    NamedMutex stacks_mutex_{"subtree stacks"};
    std::map<std::string, SubtreeStack, std::less<>> stacks_;
    NamedMutex in_progress_mutex_{"subtree flush in progress"};
    std::set<std::string, std::less<>> in_progress_;
};

}  // namespace vemo
