// The steady way a tracer's frame record reaches the thread's store: the
// record written straight into the store, in one pass from the thread's kept
// head when its values are inert, else through the general writer. Shared by
// the monitor's and the profiler's straight paths.
//
// Offers:
//   append_frame_record_in_place(recorder, flush, settings, event, view,
//                                values, range[, now])
#pragma once

#include "recording/frame_writer.h"
#include "saving/thread_append.h"

namespace vemo {

// Writes `event`'s frame record straight into the thread's store; the range
// appended goes to `range`. `settings` are the thread's record settings
// (their interning is set here for the store's capture). `values` when the
// thread's stack guard is known not to omit values: the steady writer is
// tried first, timestamped `now` when given (the event's clock reading),
// else when written. False with an exception set; nothing of a failed
// record remains.
[[gnu::always_inline]] inline bool append_frame_record_in_place(TraceRecorder& recorder, FlushThreadState& flush,
                                                               RecordSettings& settings, const FrameEvent& event,
                                                               const CodeMetadataView& view, bool values,
                                                               AppendRange& range, const ClockReading* now = nullptr) {
    return append_record_in_place(
        recorder, flush,
        [&](ByteBuffer& out) __attribute__((always_inline)) {
            // The record belongs to the capture of the store it goes to.
            settings.interning.emplace(flush.buffer->store.capture().get(), &recorder.value_interning());
            if (!values) {
                return write_frame_with_cached_code_metadata(out, event, settings, recorder.frame_path_cache(),
                                                             view);
            }
            KeptHead kept;
            const bool written =
                now != nullptr ? write_kept_one_pass_frame_record(out, event, settings, view, kept, now->timestamp())
                               : write_kept_one_pass_frame_record(out, event, settings, view, kept);
            return written ||
                   write_frame_with_cached_code_metadata_values(out, event, settings, recorder.frame_path_cache(),
                                                                view, kept);
        },
        range);
}

}  // namespace vemo
