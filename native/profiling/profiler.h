// VemoProfiler: the tracer driven by the interpreter's C-level profile hook
// (PyEval_SetProfile), the second back end beside the sys.monitoring
// monitor, over the same recording, values and storage layers.
//
// `register_profiler(profiler)` builds one from the host's profiler object
// (`VemoProfiler::new_from_python`), stores it on that object and installs
// `profile_callback` (profile_callback.cpp) on the calling thread and, when
// the configuration asks for threading, on every thread started later
// (threading.setprofile with `register_threading_profiler`). The hook
// reports a call when a frame starts or a generator or coroutine resumes,
// and a return when a frame is left (returning, yielding or unwinding);
// each becomes one "call" or "return" frame record in the calling thread's
// frame store. The trace, its capture and saving are the shared
// TraceRecorder's.
//
// Per-thread state (frame ids, call-site frames, the thread's view of the
// code metadata cache, which also remembers code known to be excluded, and
// the thread's registration) lives in thread slots of the profiler, touched
// only by their own thread.
#pragma once

#include <cstdint>
#include <memory>

#include "recording/call_frames.h"
#include "recording/code_metadata.h"
#include "recording/frame_writer.h"
#include "recording/thread_slots.h"
#include "saving/trace_recorder.h"

namespace vemo {

// Per-thread state of one profiler (one slot per thread index).
struct ProfilerThreadState {
    std::uint64_t os_thread_token = 0;
    bool borrowed = false;
    LocalCodeMetadata code_metadata;
    FlushThreadState flush;
    FrameIds frame_ids;
    CallFrames call_frames;
    // The profiler's settings for this thread's records, set when the slot
    // passes to its OS thread.
    RecordSettings record_settings;
};

class VemoProfiler : public TraceRecorder {
public:
    // Builds a profiler from the host's profiler object (its config,
    // trace_id, db_path, one_trace_per_test, trace_name and source); null
    // with the first failure set as the Python exception.
    static std::unique_ptr<VemoProfiler> new_from_python(PyObject* profiler);
    ~VemoProfiler() = default;  // needs the interpreter lock

    ThreadSlots<ProfilerThreadState>& thread_slots() noexcept { return slots_; }

    // Set the first time a frame is abandoned (an exception that had to
    // reach the program left its call unrecorded).
    bool abandoned_seen() const noexcept { return abandoned_seen_.load(std::memory_order_relaxed); }
    void note_abandoned() noexcept { abandoned_seen_.store(true, std::memory_order_relaxed); }

private:
    VemoProfiler() : TraceRecorder(false) {}

    ThreadSlots<ProfilerThreadState> slots_;
    std::atomic<bool> abandoned_seen_{false};
};

}  // namespace vemo
