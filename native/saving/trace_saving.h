// Turning what a tracer recorded into a trace: `save()` finishes the
// capture's trace file and registers it in the host's index, `build_trace()`
// returns the whole container as bytes. Both take the recorded stores over
// in one step (take_trace_inputs), so the recorder goes on recording into
// fresh stores and a fresh capture of the same trace id while the old ones
// are written.
//
// Lock order: save lock, trace lock, trace id, root trace id, timestamp,
// frames registry, capture. Both fork-aware locks are replaced in a forked
// child, so a lock a parent thread held at fork time never blocks the child.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "saving/trace_recorder.h"
#include "saving/trace_metadata.h"
#include "storage/container_builder.h"
#include "storage/trace_capture.h"

namespace vemo {

// What one trace is made of, taken from the recorder in one step.
struct TraceInputs {
    std::string trace_id;
    std::string root_trace_id;
    double timestamp = 0.0;
    ThreadFrameBuffers stores;                // the registry, taken whole
    std::shared_ptr<TraceCapture> capture;    // the capture the stores wrote to
    ThreadTable threads;                      // thread id text -> thread object
    std::vector<std::uint32_t> value_ids;     // shared values the trace needs
};

// The trace that follows a hand-over, when it is not the same trace going
// on (per-test traces): its id, also made the root trace id with `as_root`.
struct NextTrace {
    std::string trace_id;
    bool as_root = false;
};

// Takes the trace inputs under the trace lock and gives the recorder an empty
// registry and a new capture. In a forked child the inherited capture is
// switched to memory and the recorder (and the inputs) get a fresh trace id.
// With `next_trace` the new capture is for that trace.
TraceInputs take_trace_inputs(TraceRecorder& recorder, const NextTrace* next_trace = nullptr);

// The recorder's current name; else the name the creating thread's store
// gives (its trace-name index, or its frames when it has none), which is
// remembered as the current name.
std::optional<std::string> trace_name_for_full_capture(TraceRecorder& recorder, const TraceInputs& inputs);

// The name of a trace holding a subtree flushed out of thread `thread_id`'s
// frames (`frames`, the drained store), when one can be told.
std::optional<std::string> trace_name_for_flushed_subtree(TraceRecorder& recorder, const std::string& thread_id,
                                                          const FrameStore& frames);

// Thread id text -> the token of that thread's store.
ThreadTokens snapshot_thread_tokens(const TraceInputs& inputs);

// The tracers' save(): None, or null with the exception set. With one
// trace per test a trace that recorded nothing is not saved. An OSError of
// the save itself is logged as "Failed to save trace {} to file: {}".
PyObject* save_recorded_trace(TraceRecorder& recorder);

// save(), then recording goes on under `next_trace` (when given), whose
// name starts as the configured one again. With `skip_when_empty` a trace
// that recorded nothing is dropped, not saved.
PyObject* save_recorded_trace_then(TraceRecorder& recorder, const NextTrace* next_trace, bool skip_when_empty);

// The tracers' build_trace(): the container as bytes, or null with the
// exception set.
PyObject* build_recorded_trace(TraceRecorder& recorder);

}  // namespace vemo
