// Trace points: the frames of one call of a configured trace-point function
// (from its call record to its return record, inclusive, on the thread it
// ran on) saved as a trace of their own while recording goes on. The trace
// is named after the function and linked to the trace it was cut from
// through its root trace id.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "saving/trace_recorder.h"
#include "storage/container_format.h"

namespace vemo {

// Saves `records` (copies of a trace point's frames on thread `thread_id`)
// as a new trace, with `values`, the shared values they may refer to. False
// with an exception set.
bool save_trace_point(TraceRecorder& recorder, const std::string& thread_id, std::vector<ByteBuffer> records,
                      std::span<const SharedValue> values, const std::string& co_name);

// After the call record of a trace-point function was appended on the
// thread of `flush`: remembers it (the store's last frame) on the thread's
// marker list, unless the frames registry was replaced meanwhile.
void open_trace_point(TraceRecorder& recorder, FlushThreadState& flush);

// A trace-point function left by an exception: its marker is dropped.
void drop_trace_point(TraceRecorder& recorder, FlushThreadState& flush);

// At the return of a trace-point function on the thread of `flush`: when
// the thread's last marker is the function's start, its frames are saved
// with save_trace_point; a marker taken under another frames-registry
// generation (the trace was saved meanwhile) saves nothing. False with an
// exception set.
bool close_trace_point(TraceRecorder& recorder, FlushThreadState& flush, const std::string& co_name);

}  // namespace vemo
