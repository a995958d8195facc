/*
 * Wraps the subtree-stack functions for many threads. Each public call takes stacks_mutex_ for
 * exactly one operation on one thread's stack, so the stack functions themselves need no locking.
 * The in-progress set, under its own mutex, keeps a thread from starting a second flush while one
 * of its flushes is running.
 */
#include "saving/subtree_tracker.h"

#include "support/gil_lock.h"

namespace vemo {

// Callers hold stacks_mutex_. A thread with no stack gets one holding only the sentinel, so even a
// pop or select on an unseen key inserts an entry.
SubtreeStack& SubtreeTracker::stack_for_thread(const std::string& key) {
    auto it = stacks_.find(key);
    if (it == stacks_.end()) {
        it = stacks_.emplace(key, new_subtree_stack()).first;
    }
    return it->second;
}

void SubtreeTracker::push_open_subtree(const std::string& key, OpenSubtree entry) {
    NamedMutexGuard lock = lock_attached(stacks_mutex_);
    stack_for_thread(key).push_back(std::move(entry));
}

std::optional<OpenSubtree> SubtreeTracker::pop_open_subtree(const std::string& key, std::uintptr_t frame) {
    NamedMutexGuard lock = lock_attached(stacks_mutex_);
    return vemo::pop_open_subtree(stack_for_thread(key), frame);
}

void SubtreeTracker::forget_thread(const std::string& key) {
    NamedMutexGuard lock = lock_attached(stacks_mutex_);
    // The next use of this key starts again from a fresh sentinel-only stack.
    stacks_.erase(key);
}

void SubtreeTracker::record_closed_segment(const std::string& key, std::uint64_t start, std::uint64_t end,
                                           std::uint64_t bytes, std::string_view name) {
    NamedMutexGuard lock = lock_attached(stacks_mutex_);
    vemo::record_closed_segment(stack_for_thread(key), start, end, bytes, name);
}

std::optional<SelectedRun> SubtreeTracker::select_flush_candidate(const std::string& key) {
    NamedMutexGuard lock = lock_attached(stacks_mutex_);
    return vemo::select_flush_candidate(stack_for_thread(key));
}

void SubtreeTracker::clear_flush_candidate(const std::string& key, std::size_t level) {
    NamedMutexGuard lock = lock_attached(stacks_mutex_);
    vemo::clear_flush_candidate(stack_for_thread(key), level);
}

void SubtreeTracker::finish_run(const std::string& key, std::size_t level, const FlushRun& run,
                                std::uint64_t flushed_bytes, std::uint64_t placeholder_bytes) {
    NamedMutexGuard lock = lock_attached(stacks_mutex_);
    SubtreeStack& stack = stack_for_thread(key);
    // Clearing and shifting under one hold means no other call sees the run dropped while the
    // later frames are not yet renumbered.
    vemo::clear_flush_candidate(stack, level);
    shift_after_flush(stack, run, flushed_bytes, placeholder_bytes);
}

bool SubtreeTracker::begin_flush(const std::string& key) {
    NamedMutexGuard lock = lock_attached(in_progress_mutex_);
    // set::insert reports false for a key already present, which makes a repeated or nested flush
    // of the same thread back off until finish_flush erases it.
    return in_progress_.insert(key).second;
}

void SubtreeTracker::finish_flush(const std::string& key) {
    NamedMutexGuard lock = lock_attached(in_progress_mutex_);
    in_progress_.erase(key);
}

void SubtreeTracker::clear() {
    {
        NamedMutexGuard lock = lock_attached(in_progress_mutex_);
        in_progress_.clear();
    }
    NamedMutexGuard lock = lock_attached(stacks_mutex_);
    stacks_.clear();
}

}  // namespace vemo
