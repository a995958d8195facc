// TraceRecorder: what both tracers (the sys.monitoring monitor and the
// profile-hook profiler) record into, and what saving reads back.
//
// It holds the settings that shape records (filters, plugins, value
// budgets, the frame path cache), the trace's identity, the current capture,
// the frames registry (one frame store per thread), the thread objects seen
// and the code metadata cache. A tracer derives from it, fills these fields
// while it is built and adds its own event handling; appending a thread's
// records (thread_append.h) and saving (trace_saving.h) only know this part.
//
// Reaching the recorded frames (for saving): the frames registry maps each
// thread identifier text to that thread's ThreadFrameBuffer, whose mutex
// guards its FrameStore. `frames_registry_snapshot()` copies the map (the
// buffers are shared), and `replace_frames_registry()` swaps in an empty
// registry with a new generation and returns the old buffers: a thread
// whose cached generation differs registers a fresh store on its next
// event. `capture()` / `replace_capture()` give the current TraceCapture.
// Thread tokens of the stores are the per-capture tokens their containers
// are written with; `thread_objects()` holds the Python thread objects.
//
// Lock order: save lock, trace lock, trace id, root trace id, timestamp,
// trace name, frames registry, capture. The markers mutex is taken alone. A thread frame buffer's lock is never held while
// the frames registry's is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/named_mutex.h"
#include "base/stack_guard.h"
#include "recording/code_metadata.h"
#include "recording/filters.h"
#include "recording/frame_path.h"
#include "recording/plugins.h"
#include "values/repr_reuse.h"
#include "runtime/config.h"
#include "saving/subtree_tracker.h"
#include "saving/trace_metadata.h"
#include "storage/fork_aware_mutex.h"
#include "storage/frame_store.h"
#include "storage/trace_capture.h"
#include "support/pyref.h"
#include "values/serializer_state.h"
#include "values/value_interning.h"

namespace vemo {

// The process's current working directory; false with OSError set.
bool read_working_directory(std::string& out);

// One thread's frame store for the current registry generation.
struct ThreadFrameBuffer {
    FastNamedMutex mutex{"thread frame buffer", "thread frame buffer poisoned"};
    FrameStore store;  // guarded by mutex

    ThreadFrameBuffer(std::shared_ptr<TraceCapture> capture, std::uint32_t token)
        : store(std::move(capture), token) {}
};

using SharedThreadFrameBuffer = std::shared_ptr<ThreadFrameBuffer>;
using ThreadFrameBuffers = std::map<std::string, SharedThreadFrameBuffer, std::less<>>;

// One entry of a thread's marker list: where in the thread's store a
// per-test trace began (a test sentinel), or where the call record of a
// trace-point function sits (its global frame index, taken under the given
// frames-registry generation).
struct MarkerKind {
    bool test_sentinel = false;
    std::uint64_t frame_index = 0;
    std::uint64_t registry_generation = 0;
};

// A thread's byte accounting and cached registration (per thread slot).
struct FlushThreadState {
    std::shared_ptr<const std::string> thread_id;
    SharedThreadFrameBuffer buffer;
    std::uint64_t registry_generation = 0;
    std::uint64_t bytes = 0;
    std::uint64_t capture_identity = 0;
    bool precise = false;
    // Set when an append failed because the thread's store can no longer
    // reach the trace file (the writer failed); the event's error handling
    // takes it.
    bool store_failed = false;

    void reset() noexcept { *this = FlushThreadState(); }
};

class TraceRecorder {
public:
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    // Settings.
    const std::string& db_path() const noexcept { return db_path_; }
    const std::string& source() const noexcept { return source_; }
    const std::optional<std::string>& name() const noexcept { return name_; }
    bool one_trace_per_test() const noexcept { return one_trace_per_test_; }
    const Config& config() const noexcept { return config_; }
    bool omit_return_locals() const noexcept { return omit_return_locals_; }
    std::optional<std::uint64_t> max_value_bytes() const noexcept { return max_value_bytes_; }
    bool lightweight_repr() const noexcept { return lightweight_repr_; }
    std::size_t sqlite_busy_timeout() const noexcept { return sqlite_busy_timeout_; }
    const FrameFilters& filters() const noexcept { return filters_; }
    const PluginTable& plugins() const noexcept { return plugins_; }
    std::optional<std::uint64_t> flush_subtree_bytes() const noexcept { return flush_subtree_bytes_; }
    std::uint64_t flush_check_bytes() const noexcept { return flush_check_bytes_; }
    // The names of the trace-point functions (trace_points.on_return).
    const std::set<std::string>& trace_points() const noexcept { return trace_points_; }
    // The identifier text of the thread that built the tracer (the trace's
    // "current thread").
    const std::string& creating_thread_id() const noexcept { return creating_thread_id_; }
    PyObject* current_thread_function() const noexcept { return current_thread_.get(); }
    PyObject* threading_module() const noexcept { return threading_.get(); }
    const values::SerializerState& serializer() const noexcept { return *serializer_; }
    const std::string& working_directory() const noexcept { return working_directory_; }
    // Written into the trace metadata: which back end recorded the trace.
    bool use_monitoring() const noexcept { return use_monitoring_; }

    // Trace identity.
    std::string trace_id();
    void set_trace_id(std::string trace_id);
    std::string root_trace_id();
    void set_root_trace_id(std::string root_trace_id);
    // Serialise trace hand-overs (saving, per-test traces) and saves.
    ForkAwareMutex& trace_lock() noexcept { return trace_lock_; }
    ForkAwareMutex& save_lock() noexcept { return save_lock_; }
    double timestamp();
    std::shared_ptr<TraceCapture> capture();
    // Swaps in a new capture and advances the capture generation.
    std::shared_ptr<TraceCapture> replace_capture(std::shared_ptr<TraceCapture> capture);
    std::uint64_t capture_generation() const noexcept { return capture_generation_.load(std::memory_order_seq_cst); }

    // The frames registry.
    ThreadFrameBuffers frames_registry_snapshot(std::uint64_t* generation = nullptr);
    ThreadFrameBuffers replace_frames_registry();
    // Readable without the registry lock (a thread holding its store's lock
    // checks it).
    std::uint64_t registry_generation() const noexcept { return registry_generation_.load(std::memory_order_seq_cst); }
    bool frames_registry_empty();
    // The thread's buffer in the registry, created (with the next
    // per-capture thread token) when missing; with the registry generation.
    std::pair<std::uint64_t, SharedThreadFrameBuffer> register_thread_frame_buffer(const std::string& thread_id);

    // Thread id text to the Python thread object (first entry wins), held
    // weakly with a snapshot of what it said of itself, so that recording
    // keeps no thread object of the program alive. False only with an
    // exception set that must reach the program.
    bool remember_thread(const std::string& thread_id, PyObject* thread);
    // A thread that threading does not know (started through _thread or
    // from C): only what it said of itself.
    void remember_foreign_thread(const std::string& thread_id, ThreadSnapshot snapshot);
    std::vector<std::pair<std::string, SeenThread>> thread_objects();

    CodeMetadataCache& code_metadata_cache() noexcept { return code_metadata_cache_; }
    stack_guard::StackSkips& stack_skips() noexcept { return stack_skips_; }
    FramePathCache& frame_path_cache() noexcept { return *frame_path_cache_; }
    // Reprs reused across events, per thread.
    values::ReprReuseCaches& repr_reuse() noexcept { return repr_reuse_; }

    // The current trace name: the configured one, or the first name resolved
    // from the recorded frames (which then sticks until the next per-test
    // trace).
    std::optional<std::string> current_name();
    void set_current_name(std::optional<std::string> name);

    // Markers (thread identifier text -> its markers, in order).
    void push_marker(const std::string& thread_id, MarkerKind marker);
    // Pops the thread's last marker when it is a trace-point start.
    std::optional<MarkerKind> pop_trace_point_marker(const std::string& thread_id);
    // A per-test trace began: the markers are emptied and each of `threads`
    // gets a test sentinel.
    void reset_markers_for_test(const std::vector<std::string>& threads);
    // After a per-test save: every thread's list is cut back through its
    // most recent test sentinel; lists left empty (or without a sentinel)
    // are removed.
    void drop_markers_through_test_sentinel();
    // After frames `start` .. `end` - 1 of the thread's store were replaced
    // by one placeholder: its trace-point markers inside that range are
    // dropped, later ones move back with the frames.
    void shift_markers_after_flush(const std::string& thread_id, std::uint64_t start, std::uint64_t end);
    // Large values shared across records, by id (released with the tracer).
    values::ValueInterning& value_interning() noexcept { return value_interning_; }

    // Subtree flushing (subtree_flush.h): the threads' open calls and
    // flushes in progress. Resetting forgets them and restarts every
    // thread's byte count (through the capture generation); saving calls it
    // when it takes the trace inputs, and so does anything else that
    // replaces the frame stores.
    SubtreeTracker& subtree_tracker() noexcept { return subtree_tracker_; }
    void reset_subtree_tracking();
    // Set when a flushed subtree could not be saved: flushing stops, and the
    // frames stay in this recorder's traces.
    bool subtree_flush_failed() const noexcept { return subtree_flush_failed_.load(std::memory_order_relaxed); }
    void set_subtree_flush_failed() noexcept { subtree_flush_failed_.store(true, std::memory_order_relaxed); }

    bool panicked() const noexcept { return panicked_.load(std::memory_order_seq_cst); }
    // True for the first caller only.
    bool set_panicked() noexcept { return !panicked_.exchange(true, std::memory_order_seq_cst); }

protected:
    explicit TraceRecorder(bool use_monitoring) noexcept : use_monitoring_(use_monitoring) {}
    ~TraceRecorder() = default;

    // Starts the trace: its id (both current and root), the start timestamp
    // and the first capture.
    void start_trace(std::string trace_id, double timestamp);

    // Settings.
    std::string db_path_;
    std::string source_;
    std::optional<std::string> name_;
    bool one_trace_per_test_ = false;
    Config config_;
    bool omit_return_locals_ = false;
    std::optional<std::uint64_t> max_value_bytes_;
    bool lightweight_repr_ = false;
    std::size_t sqlite_busy_timeout_ = DEFAULT_SQLITE_BUSY_TIMEOUT;
    FrameFilters filters_;
    PluginTable plugins_;
    std::optional<std::uint64_t> flush_subtree_bytes_;
    std::uint64_t flush_check_bytes_ = 0;
    std::set<std::string> trace_points_;
    values::ReprReuseCaches repr_reuse_;
    PyRef threading_;
    PyRef creating_thread_;
    PyRef current_thread_;
    const values::SerializerState* serializer_ = nullptr;
    std::string creating_thread_id_;
    std::string working_directory_;
    std::unique_ptr<FramePathCache> frame_path_cache_;

    // Changes the start timestamp; for a tracer that re-times its trace.
    void store_timestamp(double value);
    // Puts `fresh` in place of the capture while the registry holds no
    // store (nothing was recorded into the old one).
    void replace_capture_if_unused(std::shared_ptr<TraceCapture> fresh);

private:
    const bool use_monitoring_;

    // The save lock comes before the trace lock, and both before the
    // trace identity's mutexes.
    ForkAwareMutex save_lock_;
    ForkAwareMutex trace_lock_;

    // Trace identity, each behind its own mutex.
    NamedMutex trace_id_mutex_{"trace id"};
    std::string trace_id_;
    NamedMutex root_trace_id_mutex_{"root trace id"};
    std::string root_trace_id_;
    NamedMutex timestamp_mutex_{"timestamp"};
    double timestamp_ = 0.0;
    NamedMutex name_mutex_{"trace name"};
    std::optional<std::string> current_name_;  // guarded by name_mutex_
    NamedMutex capture_mutex_{"trace capture"};
    std::shared_ptr<TraceCapture> capture_;
    std::atomic<std::uint64_t> capture_generation_{0};

    // Recording state.
    NamedMutex registry_mutex_{"frames registry"};
    ThreadFrameBuffers registry_;          // guarded by registry_mutex_
    std::atomic<std::uint64_t> registry_generation_{1};  // changed under registry_mutex_
    std::uint64_t next_thread_token_ = 0;    // guarded by registry_mutex_
    NamedMutex threads_mutex_{"threads"};
    // A weak reference to each thread object (a strong one for an object
    // without weak references, none for a foreign thread) and its snapshot;
    // guarded by threads_mutex_.
    struct RememberedThread {
        PyRef reference;
        bool weak;
        ThreadSnapshot snapshot;
    };
    std::vector<std::pair<std::string, RememberedThread>> threads_;
    NamedMutex markers_mutex_{"markers"};
    std::map<std::string, std::vector<MarkerKind>, std::less<>> markers_;  // guarded by markers_mutex_
    CodeMetadataCache code_metadata_cache_;
    values::ValueInterning value_interning_;
    stack_guard::StackSkips stack_skips_;
    SubtreeTracker subtree_tracker_;
    std::atomic<bool> subtree_flush_failed_{false};
    std::atomic<bool> panicked_{false};
};

}  // namespace vemo
