// VemoMonitor: the tracer driven by sys.monitoring events on tool id 3.
//
// `register_monitor` builds one (`VemoMonitor::create`); the host package
// claims the tool, registers the monitor's monitor_* methods as the tool's
// callbacks, enables the events and calls set_active(True). Each event then
// records one frame record into the calling thread's frame store
// (callbacks.cpp). Between sessions the tool can stay armed with idle
// callbacks (end_session / begin_session, with the idle monitor).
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
// frames registry, capture. A thread frame buffer's lock is never held while
// the frames registry's is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/named_mutex.h"
#include "base/stack_guard.h"
#include "monitoring/code_metadata.h"
#include "monitoring/idle_filter.h"
#include "monitoring/thread_slots.h"
#include "recording/call_frames.h"
#include "recording/filters.h"
#include "recording/frame_path.h"
#include "recording/plugins.h"
#include "runtime/config.h"
#include "runtime/thread_hooks.h"
#include "saving/trace_metadata.h"
#include "storage/fork_aware_mutex.h"
#include "storage/frame_store.h"
#include "storage/trace_capture.h"
#include "support/pyref.h"
#include "values/serializer_state.h"

namespace vemo {

// One thread's frame store for the current registry generation.
struct ThreadFrameBuffer {
    NamedMutex mutex{"thread frame buffer", "thread frame buffer poisoned"};
    FrameStore store;  // guarded by mutex

    ThreadFrameBuffer(std::shared_ptr<TraceCapture> capture, std::uint32_t token)
        : store(std::move(capture), token) {}
};

using SharedThreadFrameBuffer = std::shared_ptr<ThreadFrameBuffer>;
using ThreadFrameBuffers = std::map<std::string, SharedThreadFrameBuffer, std::less<>>;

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

// Per-thread state of one monitor (one slot per thread index).
struct MonitorThreadState {
    std::uint64_t os_thread_token = 0;
    bool borrowed = false;
    LocalCodeMetadata code_metadata;
    FlushThreadState flush;
    FrameIds frame_ids;
    CallFrames call_frames;
};

class VemoMonitor {
public:
    static constexpr std::uint8_t TOOL_ID = 3;

    // Builds a monitor (the construction steps in order); null with the
    // first failure set as the Python exception.
    static std::unique_ptr<VemoMonitor> create(std::string db_path, PyObject* config, std::string source,
                                               bool one_trace_per_test, std::optional<std::string> name);
    ~VemoMonitor();  // needs the interpreter lock

    VemoMonitor(const VemoMonitor&) = delete;
    VemoMonitor& operator=(const VemoMonitor&) = delete;

    // Settings.
    const std::string& db_path() const noexcept { return db_path_; }
    const std::string& source() const noexcept { return source_; }
    const std::optional<std::string>& name() const noexcept { return name_; }
    bool one_trace_per_test() const noexcept { return one_trace_per_test_; }
    const Config& config() const noexcept { return config_; }
    bool omit_return_locals() const noexcept { return omit_return_locals_; }
    std::optional<std::uint64_t> max_value_bytes() const noexcept { return max_value_bytes_; }
    bool line_events() const noexcept { return line_events_; }
    bool lightweight_repr() const noexcept { return lightweight_repr_; }
    std::size_t sqlite_busy_timeout() const noexcept { return sqlite_busy_timeout_; }
    const FrameFilters& filters() const noexcept { return filters_; }
    const PluginTable& plugins() const noexcept { return plugins_; }
    const std::set<std::string>& trace_points() const noexcept { return trace_points_; }
    const std::shared_ptr<IdleFilter>& idle_filter() const noexcept { return idle_filter_; }
    std::optional<std::uint64_t> flush_subtree_bytes() const noexcept { return flush_subtree_bytes_; }
    std::uint64_t flush_check_bytes() const noexcept { return flush_check_bytes_; }
    std::uint8_t tool_id() const noexcept { return TOOL_ID; }
    const std::string& creating_thread_id() const noexcept { return creating_thread_id_; }
    PyObject* disable_object() const noexcept { return disable_.get(); }
    PyObject* current_thread_function() const noexcept { return current_thread_.get(); }
    PyObject* threading_module() const noexcept { return threading_.get(); }
    PyObject* getframe_function() const noexcept { return getframe_.get(); }
    const values::SerializerState& serializer() const noexcept { return *serializer_; }
    const std::string& working_directory() const noexcept { return working_directory_; }
    std::uint64_t owner_id() const noexcept { return owner_; }
    const thread_hooks::AliveFlag& alive_flag() const noexcept { return alive_; }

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
    ThreadSlots<MonitorThreadState>& thread_slots() noexcept { return slots_; }
    stack_guard::StackSkips& stack_skips() noexcept { return stack_skips_; }
    FramePathCache& frame_path_cache() noexcept { return *frame_path_cache_; }

    // Session flags and counters.
    bool active() const noexcept { return active_.load(std::memory_order_seq_cst); }
    bool panicked() const noexcept { return panicked_.load(std::memory_order_seq_cst); }
    bool session_ended() const noexcept { return session_ended_.load(std::memory_order_seq_cst); }
    bool disabled_unfiltered() const noexcept { return disabled_unfiltered_.load(std::memory_order_seq_cst); }
    std::uint64_t in_flight() const noexcept { return in_flight_.load(std::memory_order_seq_cst); }
    std::uint64_t session_generation() const noexcept { return session_generation_.load(std::memory_order_seq_cst); }
    // True for the first caller only.
    bool set_panicked() noexcept { return !panicked_.exchange(true, std::memory_order_seq_cst); }
    void set_disabled_unfiltered() noexcept { disabled_unfiltered_.store(true, std::memory_order_seq_cst); }
    void enter_callback() noexcept { in_flight_.fetch_add(1, std::memory_order_seq_cst); }
    void leave_callback() noexcept { in_flight_.fetch_sub(1, std::memory_order_seq_cst); }

    // Session methods (the Python-facing ones are in monitor_type.cpp).
    void set_active(bool value);
    // Stores the timestamp and, while nothing has been recorded, gives the
    // trace a new capture carrying it.
    void set_timestamp(double value);
    // True when the tool switched to idle callbacks. `self` is the Python
    // object (unused beyond identity).
    bool end_session(std::uint8_t tool_id);
    // Takes the tool back from the idle monitor; false with the exception
    // set. `self` is this monitor's Python object (its callbacks).
    bool begin_session(PyObject* self, std::uint8_t tool_id);
    // sys.monitoring.set_events(tool_id, 0) when active; errors dropped.
    void disable_events() noexcept;

private:
    VemoMonitor() = default;

    // Settings.
    std::string db_path_;
    std::string source_;
    std::optional<std::string> name_;
    bool one_trace_per_test_ = false;
    Config config_;
    bool omit_return_locals_ = false;
    std::optional<std::uint64_t> max_value_bytes_;
    bool line_events_ = false;
    bool lightweight_repr_ = false;
    std::size_t sqlite_busy_timeout_ = DEFAULT_SQLITE_BUSY_TIMEOUT;
    FrameFilters filters_;
    PluginTable plugins_;
    std::set<std::string> trace_points_;
    std::shared_ptr<IdleFilter> idle_filter_;
    std::optional<std::uint64_t> flush_subtree_bytes_;
    std::uint64_t flush_check_bytes_ = 0;
    PyRef sys_;
    PyRef threading_;
    PyRef monitoring_;
    PyRef disable_;
    PyRef creating_thread_;
    PyRef current_thread_;
    PyRef getframe_;
    PyRef get_instructions_;
    const values::SerializerState* serializer_ = nullptr;
    std::string creating_thread_id_;
    std::string working_directory_;
    std::uint64_t owner_ = 0;
    thread_hooks::AliveFlag alive_;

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
    CodeMetadataCache code_metadata_cache_;
    ThreadSlots<MonitorThreadState> slots_;
    stack_guard::StackSkips stack_skips_;
    std::unique_ptr<FramePathCache> frame_path_cache_;

    // Session flags and counters.
    std::atomic<bool> active_{false};
    std::atomic<bool> panicked_{false};
    std::atomic<bool> disabled_unfiltered_{false};
    std::atomic<bool> session_ended_{false};
    std::atomic<std::uint64_t> in_flight_{0};
    std::atomic<std::uint64_t> session_generation_{0};
};

}  // namespace vemo
