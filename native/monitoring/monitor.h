// VemoMonitor: the tracer driven by sys.monitoring events on tool id 3.
//
// `register_monitor` builds one (`VemoMonitor::create`); the host package
// claims the tool, registers the monitor's monitor_* methods as the tool's
// callbacks, enables the events and calls set_active(True). Each event then
// records one frame record into the calling thread's frame store
// (callbacks.cpp). Between sessions the tool can stay armed with idle
// callbacks (end_session / begin_session, with the idle monitor).
//
// The trace, its capture, the frames registry and saving are the shared
// TraceRecorder's (saving/trace_recorder.h).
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
#include "monitoring/assignments.h"
#include "monitoring/idle_filter.h"
#include "recording/call_frames.h"
#include "recording/code_metadata.h"
#include "recording/thread_slots.h"
#include "recording/filters.h"
#include "recording/frame_path.h"
#include "recording/frame_writer.h"
#include "recording/plugins.h"
#include "runtime/config.h"
#include "runtime/thread_hooks.h"
#include "saving/trace_metadata.h"
#include "saving/trace_recorder.h"
#include "storage/fork_aware_mutex.h"
#include "storage/frame_store.h"
#include "storage/trace_capture.h"
#include "support/pyref.h"
#include "values/serializer_state.h"

namespace vemo {

// Per-thread state of one monitor (one slot per thread index).
struct MonitorThreadState {
    std::uint64_t os_thread_token = 0;
    bool borrowed = false;
    LocalCodeMetadata code_metadata;
    FlushThreadState flush;
    FrameIds frame_ids;
    CallFrames call_frames;
    AssignmentSlots assignments;
    // The monitor's record settings, set once when the slot passes to its
    // thread (they are fixed for the monitor's life); the interning context
    // is the one of the store the thread's records go to.
    RecordSettings record_settings;
};

class VemoMonitor : public TraceRecorder {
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
    bool line_events() const noexcept { return line_events_; }
    const std::shared_ptr<IdleFilter>& idle_filter() const noexcept { return idle_filter_; }
    std::uint8_t tool_id() const noexcept { return TOOL_ID; }
    PyObject* disable_object() const noexcept { return disable_.get(); }
    PyObject* getframe_function() const noexcept { return getframe_.get(); }
    std::uint64_t owner_id() const noexcept { return owner_; }
    const thread_hooks::AliveFlag& alive_flag() const noexcept { return alive_; }

    ThreadSlots<MonitorThreadState>& thread_slots() noexcept { return slots_; }

    // Assignment recording (line_events).
    InstructionCache& instruction_cache() noexcept { return instruction_cache_; }
    PyObject* get_instructions_function() const noexcept { return get_instructions_.get(); }
    // Switches instruction events on for a recorded code object, once per
    // session, while the monitor is active. False with an exception set.
    bool enable_instruction_events(const CodeEventMetadata& code);
    // Switches them off again on every code object they were switched on
    // for (errors dropped): instruction events set on a code object outlive
    // the tool's release, and would cost every later run of that code.
    void disable_instruction_events() noexcept;
    // Drops the stores still waiting on every thread not inside a callback
    // (the thread's waiting bits are cleared by its next callback).
    void release_waiting_assignments();

    // Session flags and counters.
    bool active() const noexcept { return active_.load(std::memory_order_seq_cst); }
    bool session_ended() const noexcept { return session_ended_.load(std::memory_order_seq_cst); }
    bool disabled_unfiltered() const noexcept { return disabled_unfiltered_.load(std::memory_order_seq_cst); }
    std::uint64_t in_flight() const noexcept { return in_flight_.load(std::memory_order_seq_cst); }
    std::uint64_t session_generation() const noexcept { return session_generation_.load(std::memory_order_seq_cst); }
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
    VemoMonitor() : TraceRecorder(true) {}

    bool line_events_ = false;
    std::shared_ptr<IdleFilter> idle_filter_;
    PyRef sys_;
    PyRef monitoring_;
    PyRef disable_;
    PyRef getframe_;
    PyRef get_instructions_;
    PyRef set_local_events_;
    PyRef instruction_event_;  // sys.monitoring.events.INSTRUCTION
    std::uint64_t owner_ = 0;
    thread_hooks::AliveFlag alive_;

    InstructionCache instruction_cache_;
    // The code objects whose instruction events this monitor switched on.
    NamedMutex instruction_events_mutex_{"instruction events"};
    std::vector<const CodeEventMetadata*> instruction_event_codes_;  // guarded by instruction_events_mutex_

    // Recording state.
    ThreadSlots<MonitorThreadState> slots_;

    // Session flags and counters.
    std::atomic<bool> active_{false};
    std::atomic<bool> disabled_unfiltered_{false};
    std::atomic<bool> session_ended_{false};
    std::atomic<std::uint64_t> in_flight_{0};
    std::atomic<std::uint64_t> session_generation_{0};
};

}  // namespace vemo
