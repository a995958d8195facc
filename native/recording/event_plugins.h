// The plugin records of one frame event: the processors registered for the
// code's name whose path fragment occurs in its file name and that accept
// the event, each asked for its record with a snapshot of the thread's
// call-site frames. Shared by both tracers.
#pragma once

#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/event_kind.h"
#include "support/python.h"

namespace vemo {

class CallFrames;
class PluginTable;

// Appends the records of the processors for `co_name` (in processor order)
// to `batch`. False with the exception set by the first failing processor.
bool collect_plugin_records(const PluginTable& plugins, CallFrames& call_frames, std::string_view co_name,
                            PyObject* code, PyObject* frame, EventKind kind, PyObject* argument,
                            bool lightweight_repr, std::vector<ByteBuffer>& batch);

}  // namespace vemo
