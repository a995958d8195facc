// The descriptive records that go with a trace's frames: one thread
// description per traced thread (the payload of a thread record) and the
// trace metadata map (the payload of the metadata record), built from the
// tracer's identity, its recorded configuration and a few lookups in the
// host package.
//
// Everything here runs with the interpreter lock held; failures are Python
// exceptions (false / nullopt with the exception set).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "runtime/config.h"
#include "storage/container_builder.h"
#include "storage/container_format.h"
#include "support/pyref.h"

namespace vemo {

// What a thread object said of itself when the tracer first met it.
struct ThreadSnapshot {
    std::string name;
    std::optional<std::uint64_t> ident;
    std::optional<std::uint64_t> native_id;
    bool daemon = false;
};

// A thread of a trace: its `threading.Thread` object, or, once the object is
// gone (the tracer holds it weakly, so as not to keep the program's threads
// alive), what it said of itself; a gone thread is described as not alive.
struct SeenThread {
    SeenThread(PyRef object) : object(std::move(object)) {}  // NOLINT: tables of live objects
    SeenThread(ThreadSnapshot gone) : gone(std::move(gone)) {}  // NOLINT
    SeenThread clone() const { return gone ? SeenThread(*gone) : SeenThread(object.clone()); }

    PyRef object;
    std::optional<ThreadSnapshot> gone;
};

// Thread identifier text -> the thread seen for it.
using ThreadTable = std::map<std::string, SeenThread, std::less<>>;

// The snapshot of a thread object: what cannot be read keeps its fallback
// (an empty name, no ids, not a daemon). False only with an exception set
// that must reach the program.
bool snapshot_thread(PyObject* thread, ThreadSnapshot& out);

// What the metadata map says about a trace, besides the host lookups.
struct TraceMetadataInputs {
    std::string trace_id;
    std::optional<std::string> trace_name;
    // The thread identifier text of the thread the tracer calls current.
    std::string current_thread_id;
    double timestamp = 0.0;
    std::string root_trace_id;
    std::string source;
    // The tracer's configuration (its entries are converted by
    // write_config_map); must outlive the call.
    const Config* config = nullptr;
    bool use_monitoring = true;
};

// What a saver needs besides the frames: one (token, description) per
// thread and the metadata map's bytes.
struct PreparedTrace {
    std::vector<ThreadRecord> threads;
    ByteBuffer metadata;
};

// The four host lookups. Each returns false (nullopt) with an exception set
// when the host gives something unusable.
// `sys.argv`: a sequence of str, a str itself being refused.
bool get_argv(std::vector<std::string>& out);
// `vemo.git.COMMIT_SHA`: a str, or None (nullopt in `out`).
bool git_commit_sha(std::optional<std::string>& out);
// `vemo.version.__version__`: a str.
bool vemo_version(std::string& out);
// `vemo._platform_info.environment()`: a dict of str to str, in its order.
bool collect_environment(std::vector<std::pair<std::string, std::string>>& out);

// Writes the recorded configuration as a MessagePack map: the entries of
// Config::recorded_entries, each value converted by the first rule that
// applies (None, str, bool, an int that fits in 64 signed bits, anything
// convertible to a float). An entry fitting none is left out and the line
// `unsupported config type: "<key>"` is printed to standard output. False
// with an exception set only for failures that are not about the value's
// type (a str without a UTF-8 form, memory).
bool write_config_map(ByteBuffer& out, const Config& config, bool use_monitoring);

// The thread records and the metadata of a trace. Every thread of `threads`
// needs a token in `tokens` (otherwise RuntimeError "missing v3 thread token
// for <key>"). Each thread description holds "thread_id", "name", "ident",
// "native_id", "daemon" and "is_alive".
//
// The host lookups and the thread objects only describe the trace: what
// cannot be read (an ordinary exception) is written with a fallback (version
// "unknown", no commit, no arguments, no environment; an empty thread name,
// not a daemon, not alive) and the first such failure is logged once as a
// warning, so the frames are never lost for it. Nothing is returned when an
// exception that must reach the program (KeyboardInterrupt) is raised, or a
// thread has no token.
std::optional<PreparedTrace> prepare_v3_trace_from_parts(const TraceMetadataInputs& inputs, const ThreadTable& threads,
                                                         const ThreadTokens& tokens);

}  // namespace vemo
