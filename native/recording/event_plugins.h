// The plugin records of one frame event: the processors registered for the
// code's name whose path fragment occurs in its file name and that accept
// the event, each asked for its record with a snapshot of the thread's
// call-site frames. Shared by both tracers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/event_kind.h"
#include "support/pyref.h"
#include "support/python.h"

namespace vemo {

class CallFrames;
class PluginTable;

// How the failure of one processor is handled.
struct PluginFailures {
    // False: the first failure ends the collection. True: a failure that
    // need not reach the program is logged (the profiler's warning, naming
    // `event_text`) and only that processor is skipped.
    bool skip_failed = false;
    // With skip_failed: the first exception that must reach the program is
    // kept in `held` while the remaining processors run, instead of ending
    // the collection.
    bool hold_interrupts = false;
    const char* event_text = "";
    PyRef held;
};

// Appends the records of the processors for `co_name` (in processor order)
// to `batch`, and their record types to `types`. False with the exception
// set by the failure that ended the collection (any failure, without
// `failures`).
bool collect_plugin_records(const PluginTable& plugins, CallFrames& call_frames, std::string_view co_name,
                            PyObject* code, PyObject* frame, EventKind kind, PyObject* argument,
                            bool lightweight_repr, std::vector<ByteBuffer>& batch,
                            std::vector<std::string>& types,
                            PluginFailures* failures = nullptr);

}  // namespace vemo
