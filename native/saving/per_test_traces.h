// One trace per test: a tracer built with `one_trace_per_test` cuts its
// trace at test boundaries, which plugins announce with records of type
// "start_test" and "end_test". A test start saves what was recorded before
// it (when anything was) and starts a new trace with the "start_test"
// record; a test end appends the records up to its "end_test" record and
// saves the test's trace. What follows a test end is recorded under a new
// trace id again, so that each saved trace has an id of its own.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "saving/trace_recorder.h"

namespace vemo {

// Whether one of the record types is a test boundary.
bool has_test_boundary(std::span<const std::string> types) noexcept;

// Appends one event's records (`types[i]` is the record type of
// `batch[i]`), saving and starting traces at the test boundaries among
// them. A new trace id is also made the root trace id with
// `new_trace_is_root`. False with an exception set; the records before a
// failure stay appended.
bool push_records_per_test(TraceRecorder& recorder, FlushThreadState& flush, std::vector<ByteBuffer>& batch,
                           std::span<const std::string> types, bool new_trace_is_root);

}  // namespace vemo
