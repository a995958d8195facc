/*
 * Keeps the recorder's shared state behind separate named mutexes taken with lock_attached: trace
 * identity, name, capture, frames registry, remembered threads and per-thread marker lists. The
 * frames registry hands each thread a shared ThreadFrameBuffer along with the registry generation.
 * Replacing the registry bumps that generation, and replacing the capture or resetting subtree
 * tracking bumps the capture generation, so a thread holding an older value knows its cached
 * registration or byte count is stale. Marker lists record where per-test traces and trace-point
 * calls start in a thread's store, and are shifted to follow subtree flushes.
 */
#include "saving/trace_recorder.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <iterator>

#include "support/gil_lock.h"

namespace vemo {

bool read_working_directory(std::string& out) {
    std::string buffer(PATH_MAX, '\0');
    // On ERANGE the buffer doubles and getcwd is retried (PATH_MAX, then 2×PATH_MAX, and so on);
    // any other errno ends the loop with OSError set.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
    // The buffer is padded with NULs, so copying through c_str() keeps only the path up to its
    // terminator.
    out.assign(buffer.c_str());
    return true;
}

void TraceRecorder::start_trace(std::string trace_id, double timestamp) {
    root_trace_id_ = trace_id;
    timestamp_ = timestamp;
    capture_ = TraceCapture::for_trace(db_path_, trace_id, timestamp);
    // The id is moved only here, after the root id and the capture have been built from it.
    trace_id_ = std::move(trace_id);
    // The name starts as the configured one; when that is empty, saving later resolves one from
    // the recorded frames.
    current_name_ = name_;
}

std::optional<std::string> TraceRecorder::current_name() {
    NamedMutexGuard lock = lock_attached(name_mutex_);
    return current_name_;
}

void TraceRecorder::set_current_name(std::optional<std::string> name) {
    NamedMutexGuard lock = lock_attached(name_mutex_);
    current_name_ = std::move(name);
}

void TraceRecorder::push_marker(const std::string& thread_id, MarkerKind marker) {
    NamedMutexGuard lock = lock_attached(markers_mutex_);
    auto it = markers_.find(thread_id);
    if (it == markers_.end()) {
        it = markers_.emplace(thread_id, std::vector<MarkerKind>()).first;
    }
    it->second.push_back(marker);
}

std::optional<MarkerKind> TraceRecorder::pop_trace_point_marker(const std::string& thread_id) {
    NamedMutexGuard lock = lock_attached(markers_mutex_);
    auto it = markers_.find(thread_id);
    // A test sentinel is never popped, so closing a trace point cannot reach back past the start
    // of the current per-test trace.
    if (it == markers_.end() || it->second.empty() || it->second.back().test_sentinel) {
        return std::nullopt;
    }
    MarkerKind marker = it->second.back();
    it->second.pop_back();
    return marker;
}

void TraceRecorder::reset_markers_for_test(const std::vector<std::string>& threads) {
    NamedMutexGuard lock = lock_attached(markers_mutex_);
    markers_.clear();
    for (const std::string& thread : threads) {
        // Sentinels carry index and generation 0; only their flag is ever read.
        markers_[thread].push_back(MarkerKind{true, 0, 0});
    }
}

void TraceRecorder::shift_markers_after_flush(const std::string& thread_id, std::uint64_t start, std::uint64_t end) {
    NamedMutexGuard lock = lock_attached(markers_mutex_);
    auto it = markers_.find(thread_id);
    // An empty or inverted range removed no frames, so nothing moves.
    if (it == markers_.end() || end <= start) {
        return;
    }
    std::vector<MarkerKind>& markers = it->second;
    std::erase_if(markers, [&](const MarkerKind& m) {
        return !m.test_sentinel && m.frame_index >= start && m.frame_index < end;
    });
    for (MarkerKind& m : markers) {
        if (!m.test_sentinel && m.frame_index >= end) {
            // The range's end − start frames became one placeholder. Example: start 10, end 15:
            // markers at 10..14 were erased above, and a marker at 20 becomes 20 − 4 = 16.
            m.frame_index -= end - start - 1;
        }
    }
}

void TraceRecorder::drop_markers_through_test_sentinel() {
    NamedMutexGuard lock = lock_attached(markers_mutex_);
    for (auto it = markers_.begin(); it != markers_.end();) {
        std::vector<MarkerKind>& list = it->second;
        // Searching from the back finds the most recent sentinel.
        auto sentinel = std::find_if(list.rbegin(), list.rend(), [](const MarkerKind& m) { return m.test_sentinel; });
        if (sentinel != list.rend()) {
            // prev(base()) points at the sentinel itself, so the sentinel and everything after it
            // are erased. Example: [S, A, S, B] becomes [S, A] and is kept.
            list.erase(std::prev(sentinel.base()), list.end());
        }
        // A list with no sentinel, like [A, B], is removed whole, and so is one emptied to
        // nothing, like [S, A] → [].
        if (sentinel == list.rend() || list.empty()) {
            it = markers_.erase(it);
        } else {
            ++it;
        }
    }
}

std::string TraceRecorder::trace_id() {
    // Each getter returns a copy, so the caller holds no lock afterwards.
    NamedMutexGuard lock = lock_attached(trace_id_mutex_);
    return trace_id_;
}

void TraceRecorder::set_trace_id(std::string trace_id) {
    NamedMutexGuard lock = lock_attached(trace_id_mutex_);
    trace_id_ = std::move(trace_id);
}

std::string TraceRecorder::root_trace_id() {
    NamedMutexGuard lock = lock_attached(root_trace_id_mutex_);
    return root_trace_id_;
}

void TraceRecorder::set_root_trace_id(std::string root_trace_id) {
    NamedMutexGuard lock = lock_attached(root_trace_id_mutex_);
    root_trace_id_ = std::move(root_trace_id);
}

double TraceRecorder::timestamp() {
    NamedMutexGuard lock = lock_attached(timestamp_mutex_);
    return timestamp_;
}

void TraceRecorder::store_timestamp(double value) {
    NamedMutexGuard lock = lock_attached(timestamp_mutex_);
    timestamp_ = value;
}

std::shared_ptr<TraceCapture> TraceRecorder::capture() {
    NamedMutexGuard lock = lock_attached(capture_mutex_);
    return capture_;
}

std::shared_ptr<TraceCapture> TraceRecorder::replace_capture(std::shared_ptr<TraceCapture> capture) {
    NamedMutexGuard lock = lock_attached(capture_mutex_);
    // Bumping the capture generation makes threads restart their byte accounting against the new
    // capture.
    capture_generation_.fetch_add(1, std::memory_order_seq_cst);
    return std::exchange(capture_, std::move(capture));
}

void TraceRecorder::replace_capture_if_unused(std::shared_ptr<TraceCapture> fresh) {
    // The registry mutex comes before the capture mutex, following the header's lock order.
    NamedMutexGuard registry = lock_attached(registry_mutex_);
    // An empty registry means no store was created against the old capture.
    if (registry_.empty()) {
        NamedMutexGuard lock = lock_attached(capture_mutex_);
        capture_generation_.fetch_add(1, std::memory_order_seq_cst);
        capture_ = std::move(fresh);
    }
}

void TraceRecorder::reset_subtree_tracking() {
    capture_generation_.fetch_add(1, std::memory_order_seq_cst);
    subtree_tracker_.clear();
}

ThreadFrameBuffers TraceRecorder::frames_registry_snapshot(std::uint64_t* generation) {
    NamedMutexGuard lock = lock_attached(registry_mutex_);
    // The generation is read under the same lock as the copy, so it matches the map returned.
    if (generation != nullptr) {
        *generation = registry_generation();
    }
    return registry_;
}

ThreadFrameBuffers TraceRecorder::replace_frames_registry() {
    NamedMutexGuard lock = lock_attached(registry_mutex_);
    // The generation rises before the swap; a thread whose cached generation is older registers a
    // fresh store on its next event.
    registry_generation_.fetch_add(1, std::memory_order_seq_cst);
    return std::exchange(registry_, ThreadFrameBuffers());
}

bool TraceRecorder::frames_registry_empty() {
    NamedMutexGuard lock = lock_attached(registry_mutex_);
    return registry_.empty();
}

std::pair<std::uint64_t, SharedThreadFrameBuffer> TraceRecorder::register_thread_frame_buffer(
    const std::string& thread_id) {
    NamedMutexGuard lock = lock_attached(registry_mutex_);
    auto it = registry_.find(thread_id);
    if (it != registry_.end()) {
        return {registry_generation(), it->second};
    }
    // The capture mutex is taken while the registry mutex is held, the allowed order; the new
    // store writes into the current capture.
    std::shared_ptr<TraceCapture> capture = this->capture();
    // The check comes before the increment, so the cast to 32 bits never truncates.
    ensure(next_thread_token_ <= UINT32_MAX, "Vemo exhausted its per-capture thread token space");
    auto token = static_cast<std::uint32_t>(next_thread_token_++);
    auto buffer = std::make_shared<ThreadFrameBuffer>(std::move(capture), token);
    registry_.emplace(thread_id, buffer);
    return {registry_generation(), std::move(buffer)};
}

bool TraceRecorder::remember_thread(const std::string& thread_id, PyObject* thread) {
    {
        NamedMutexGuard lock = lock_attached(threads_mutex_);
        for (const auto& [id, remembered] : threads_) {
            // The first entry for an id wins; later calls leave it as it was.
            if (id == thread_id) {
                return true;
            }
        }
    }
    // Read without the lock: reading the thread's attributes may run Python
    // code. Two first events of one thread cannot race (one thread).
    RememberedThread remembered{PyRef::steal(PyWeakref_NewRef(thread, nullptr)), true, {}};
    // Objects without weak-reference support fail here; the error is cleared and a strong
    // reference is kept instead.
    if (!remembered.reference) {
        PyErr_Clear();
        remembered = {PyRef::borrow(thread), false, {}};
    }
    // A failed snapshot returns false with the exception still set.
    if (!snapshot_thread(thread, remembered.snapshot)) {
        return false;
    }
    NamedMutexGuard lock = lock_attached(threads_mutex_);
    threads_.emplace_back(thread_id, std::move(remembered));
    return true;
}

void TraceRecorder::remember_foreign_thread(const std::string& thread_id, ThreadSnapshot snapshot) {
    NamedMutexGuard lock = lock_attached(threads_mutex_);
    for (const auto& [id, remembered] : threads_) {
        if (id == thread_id) {
            return;
        }
    }
    // A foreign thread keeps no reference; only its snapshot is reported.
    threads_.emplace_back(thread_id, RememberedThread{PyRef(), false, std::move(snapshot)});
}

std::vector<std::pair<std::string, SeenThread>> TraceRecorder::thread_objects() {
    NamedMutexGuard lock = lock_attached(threads_mutex_);
    std::vector<std::pair<std::string, SeenThread>> out;
    out.reserve(threads_.size());
    for (const auto& [id, remembered] : threads_) {
        if (!remembered.reference) {
            out.emplace_back(id, remembered.snapshot);
            continue;
        }
        if (!remembered.weak) {
            out.emplace_back(id, remembered.reference.clone());
            continue;
        }
        PyObject* object = nullptr;
        // GetRef gives a new strong reference while the thread object lives; a dead object or an
        // error falls back to the snapshot.
        if (PyWeakref_GetRef(remembered.reference.get(), &object) > 0) {
            out.emplace_back(id, PyRef::steal(object));
        } else {
            PyErr_Clear();
            out.emplace_back(id, remembered.snapshot);
        }
    }
    return out;
}

}  // namespace vemo
