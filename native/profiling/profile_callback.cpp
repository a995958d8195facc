#include "profiling/profile_callback.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/event_kind.h"
#include "base/stack_guard.h"
#include "diagnostics/error_reporting.h"
#include "profiling/profiler_type.h"
#include "recording/event_plugins.h"
#include "recording/frame_lines.h"
#include "recording/frame_writer.h"
#include "runtime/thread_hooks.h"
#include "saving/frame_record_append.h"
#include "saving/per_test_traces.h"
#include "saving/subtree_flush.h"
#include "saving/thread_append.h"
#include "saving/trace_points.h"
#include "storage/writer_circuit.h"
#include "support/frame_layout.h"
#include "support/running_frame.h"

namespace vemo {

namespace {

using thread_hooks::HOOKS_OFF;
using thread_hooks::STATE;

// The hook's frame object with its interpreter frame, when the
// interpreter's frame layout can be read (else the frame object alone).
[[gnu::always_inline]] inline RunningFrame profiled_frame(PyFrameObject* frame_object) noexcept {
    RunningFrame out;
    out.frame = reinterpret_cast<PyObject*>(frame_object);
#ifdef VEMO_RUNNING_FRAMES
    static const bool READABLE = running_frames_readable();
    if (READABLE) [[likely]] {
        out.running = frame_layout::walk_frame(frame_layout::frame_object(frame_object));
    }
#endif
    return out;
}

// The code object an interpreter frame runs (borrowed), as PyFrame_GetCode
// gives it for its frame object; null where the layout cannot be read.
[[gnu::always_inline]] inline PyObject* frame_code([[maybe_unused]] void* running) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    PyObject* code = frame_layout::frame_executable(static_cast<const frame_layout::WalkFrame*>(running));
    return code != nullptr && PyCode_Check(code) ? code : nullptr;
#else
    return nullptr;
#endif
}

// One-user-at-a-time use of a thread's slot.
class SlotBorrow {
public:
    explicit SlotBorrow(ProfilerThreadState& slot) : slot_(slot) {
        ensure(!slot_.borrowed, "Vemo re-entered a thread's profiler state");
        slot_.borrowed = true;
    }
    ~SlotBorrow() { slot_.borrowed = false; }
    SlotBorrow(const SlotBorrow&) = delete;
    SlotBorrow& operator=(const SlotBorrow&) = delete;

private:
    ProfilerThreadState& slot_;
};

// The slot passed to a new OS thread: its per-thread structures start over.
void reset_slot(VemoProfiler& p, ProfilerThreadState& slot, std::uint64_t token) {
    slot.record_settings = RecordSettings{&p.serializer(), p.lightweight_repr(), p.omit_return_locals(),
                                          p.max_value_bytes(), &p.repr_reuse()};
    slot.code_metadata.clear();
    slot.flush.reset();
    slot.frame_ids.clear();
    slot.call_frames.clear();
    slot.os_thread_token = token;
}

// A call whose exception must reach the program forgets the frame's id and
// call-site entry, so that its return is not recorded and names no caller.
// The id is the one the call stored for the frame.
struct EnteredFrame {
    PyObject* frame = nullptr;
};

// The records an event's plugins made, their record types, and the
// failures met on the way (made only for code that has plugins).
struct PluginBatch {
    std::vector<ByteBuffer> records;
    std::vector<std::string> types;
    PluginFailures failures;
};

// An event's appended records, to be tracked for subtree flushing once a
// trace point has copied its frames out.
struct PendingTrack {
    bool pending = false;
    SubtreeStep step = SubtreeStep::complete;
    AppendRange range;
};

// Appends a batch of records with their types (across test boundaries with
// one trace per test) to be tracked as `step`. A batch that crossed a test
// boundary is not tracked: the trace it started counts afresh.
bool push_batch(VemoProfiler& p, ProfilerThreadState& slot, std::vector<ByteBuffer>& batch,
                const std::vector<std::string>& types, SubtreeStep step, PendingTrack& track) {
    if (p.one_trace_per_test() && has_test_boundary(types)) {
        return push_records_per_test(p, slot.flush, batch, types, true);
    }
    track = PendingTrack{true, step, {}};
    return push_frame_data(p, slot.flush, batch, track.range, types);
}

// Encodes the frame record and appends it with the plugin records: on a
// call the plugins' records come first, on a return the frame record comes
// first and the plugins' follow in reverse order (the order in which the
// frame's records nest). False with the exception set.
bool append_records(VemoProfiler& p, ProfilerThreadState& slot, const FrameEvent& event, const CodeMetadataView& view,
                    PluginBatch* plugins, PendingTrack& track) {
    RecordSettings settings{&p.serializer(), p.lightweight_repr(), p.omit_return_locals(), p.max_value_bytes(),
                            &p.repr_reuse()};
    if (plugins == nullptr || plugins->records.empty()) [[likely]] {
        track = PendingTrack{true, subtree_step(event.event, true), {}};
        return append_record_in_place(
            p, slot.flush,
            [&](ByteBuffer& out) {
                // The record belongs to the capture of the store it goes to.
                settings.interning.emplace(slot.flush.buffer->store.capture().get(), &p.value_interning());
                return write_frame_with_cached_code_metadata(out, event, settings, p.frame_path_cache(), view);
            },
            track.range);
    }
    ByteBuffer record;
    // Encoded before the thread's store is taken: the current capture.
    std::shared_ptr<TraceCapture> capture = p.capture();
    settings.interning.emplace(capture.get(), &p.value_interning());
    if (!write_frame_with_cached_code_metadata(record, event, settings, p.frame_path_cache(), view)) {
        return false;
    }
    std::vector<ByteBuffer>& plugin_records = plugins->records;
    std::vector<std::string>& plugin_types = plugins->types;
    std::vector<ByteBuffer> batch;
    std::vector<std::string> types;
    batch.reserve(plugin_records.size() + 1);
    types.reserve(plugin_records.size() + 1);
    if (event.event == EventKind::CALL) {
        for (std::size_t i = 0; i < plugin_records.size(); ++i) {
            batch.push_back(std::move(plugin_records[i]));
            types.push_back(std::move(plugin_types[i]));
        }
        batch.push_back(std::move(record));
        types.emplace_back("frame");
    } else {
        batch.push_back(std::move(record));
        types.emplace_back("frame");
        for (std::size_t i = plugin_records.size(); i-- > 0;) {
            batch.push_back(std::move(plugin_records[i]));
            types.push_back(std::move(plugin_types[i]));
        }
    }
    return push_batch(p, slot, batch, types, subtree_step(event.event, true), track);
}

bool append_event(VemoProfiler& p, ProfilerThreadState& slot, const CodeEventMetadata& md, EncodedNames* names,
                  EventKind kind, const RunningFrame& frame, PyObject* argument, const std::optional<FrameId>& id,
                  const std::optional<CallSite>& call_site, PluginBatch* plugins, PendingTrack& track);

// Whether the code is a generator's, a coroutine's or an asynchronous
// generator's: its frame may resume after it returned to its caller.
bool may_resume(PyObject* code) {
    const int flags = reinterpret_cast<PyCodeObject*>(code)->co_flags;
    return (flags & (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR)) != 0;
}

// A trace-point function (not a generator's or coroutine's, whose every
// resumption would count as a call): its call leaves a marker, its return
// saves its frames as a trace of their own, an exception drops the marker.
// False only with an exception that must reach the program; a trace point
// that cannot be saved is logged and lost.
bool handle_trace_point(VemoProfiler& p, ProfilerThreadState& slot, EventKind kind, bool left_by_exception,
                        const std::string& co_name, PyObject* code, PyObject* frame) {
    if (kind == EventKind::CALL) {
        open_trace_point(p, slot.flush);
        return true;
    }
    if (left_by_exception) {
        drop_trace_point(p, slot.flush);
        return true;
    }
    if (close_trace_point(p, slot.flush, co_name)) {
        return true;
    }
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (reaches_program(exception.get())) {
        PyErr_SetRaisedException(exception.release());
        return false;
    }
    log_unexpected_profile_exception(exception.get(), code, "return", frame);
    return true;
}

// The event itself: the code's metadata (the filters' verdict), the frame's
// id and call site, the plugins' records and the frame record. `event_frame`
// is the hook's frame object with its interpreter frame, when that can be
// read; the frame object names the frame. False with the exception set.
bool process_event(VemoProfiler& p, ProfilerThreadState& slot, EventKind kind, const RunningFrame& event_frame,
                   PyObject* code, PyObject* argument, bool left_by_exception, CodeMetadataRef lookup,
                   EnteredFrame& entered) {
    PyObject* frame = event_frame.frame;
    if (!lookup.found() && !resolve_code_metadata(p.code_metadata_cache(), slot.code_metadata, code, p.filters(),
                                                  p.plugins(), p.frame_path_cache(), lookup)) {
        return false;
    }
    if (lookup.excluded) {
        return true;
    }
    const CodeEventMetadata& md = *lookup.metadata;
    // The return of a frame whose call was abandoned is not recorded.
    if (p.abandoned_seen() && slot.frame_ids.take_abandoned(frame) && kind == EventKind::RETURN) {
        return true;
    }

    // Calls get a fresh id (a resumed generator starts a new stretch);
    // returns take the stored one, or a fresh one for a frame entered
    // before profiling started. Every return ends the stretch and forgets
    // its id, a generator's yield included (its resume is a call with an
    // id of its own): frame objects are recycled, and a later frame at the
    // same address, entered while nothing was profiled, must not inherit
    // the id of one that is gone.
    std::optional<FrameId> id;
    std::optional<CallSite> call_site;
    if (md.included) {
        if (kind == EventKind::CALL) {
            id = slot.frame_ids.get_or_set(kind, frame);
            entered.frame = frame;
        } else if (!slot.frame_ids.leaving(kind, frame, id) || !id) {
            id = FrameId::make();
        }
        if (!slot.call_frames.get_user_code_call_site(event_frame, kind, *id, md.lines, call_site)) {
            return false;
        }
    }

    // A failing processor is skipped (logged); an exception that must reach
    // the program ends a call, or the return of a frame that may resume, at
    // once, while any other return first appends its records.
    std::optional<PluginBatch> plugins;
    if (md.has_plugins) [[unlikely]] {
        PluginBatch& made = plugins.emplace();
        made.failures.skip_failed = true;
        made.failures.hold_interrupts = kind == EventKind::RETURN && !may_resume(code);
        made.failures.event_text = kind == EventKind::CALL ? "call" : "return";
        if (!collect_plugin_records(p.plugins(), slot.call_frames, md.co_name, code, frame, kind, argument,
                                    p.lightweight_repr(), made.records, made.types, &made.failures)) {
            return false;
        }
    }
    PendingTrack track;
    if (!append_event(p, slot, md, lookup.names, kind, event_frame, argument, id, call_site,
                      plugins ? &*plugins : nullptr, track)) {
        return false;
    }
    // A trace point is copied out before a flush may cut its frames.
    if (md.included && !p.trace_points().empty() && p.trace_points().contains(md.co_name) && !may_resume(code) &&
        !handle_trace_point(p, slot, kind, left_by_exception, md.co_name, code, frame)) {
        return false;
    }
    if (track.pending && !track_subtree_batch(p, slot.flush, track.step, track.range, md.co_name, frame)) {
        return false;
    }
    if (plugins && plugins->failures.held) [[unlikely]] {
        slot.frame_ids.abandon(frame);
        p.note_abandoned();
        PyErr_SetRaisedException(plugins->failures.held.release());
        return false;
    }
    return true;
}

// The event's records: the plugins' alone for code the filters exclude,
// else with the frame record. False with the exception set.
bool append_event(VemoProfiler& p, ProfilerThreadState& slot, const CodeEventMetadata& md, EncodedNames* names,
                  EventKind kind, const RunningFrame& frame, PyObject* argument, const std::optional<FrameId>& id,
                  const std::optional<CallSite>& call_site, PluginBatch* plugins, PendingTrack& track) {
    if (!md.included) {
        return plugins == nullptr || plugins->records.empty() ||
               push_batch(p, slot, plugins->records, plugins->types, SubtreeStep::complete, track);
    }
    FrameEvent event{frame.frame, kind, FrameArgKind::Value, argument, md.co_name, id->text(), std::nullopt,
                     frame.running};
    if (call_site) {
        event.call_site = call_site_view(*call_site);
    }
    CodeMetadataView view{md.relative_path, std::nullopt, md.native_encoding.get(), md.lines.get(), names};
    if (md.co_qualname) {
        view.co_qualname = *md.co_qualname;
    }
    return append_records(p, slot, event, view, plugins, track);
}

// The common event in one pass: recorded code without plugins and no trace
// points, on a thread whose stack guard records it without a decision (so
// it is not omitting values). The frame's id and call site, then the record
// written straight into the thread's store, then subtree tracking, as the
// general path does them for this event. False, with nothing done, for any
// other event (the general path takes it); else true, with `failed` set
// when an exception is set.
[[gnu::always_inline]] inline bool record_steady_event(VemoProfiler& p, ProfilerThreadState& slot, EventKind kind,
                                                     const RunningFrame& event_frame, PyObject* argument,
                                                     const CodeMetadataRef& known, EnteredFrame& entered,
                                                     bool& failed) {
    PyObject* frame = event_frame.frame;
    const CodeEventMetadata& md = *known.metadata;
    if (!md.included || md.has_plugins || !p.trace_points().empty()) [[unlikely]] {
        return false;
    }
    // Calls get a fresh id; returns take the stored one (the return of an
    // abandoned frame is not recorded), or a fresh one for a frame entered
    // before profiling started.
    std::optional<FrameId> id;
    if (kind == EventKind::CALL) {
        id.emplace(slot.frame_ids.get_or_set(kind, frame));
        entered.frame = frame;
    } else if (!slot.frame_ids.leaving(kind, frame, id)) [[unlikely]] {
        return true;
    } else if (!id) [[unlikely]] {
        id = FrameId::make();
    }
    std::optional<CallSite> call_site;
    if (!slot.call_frames.get_user_code_call_site(event_frame, kind, *id, md.lines, call_site)) [[unlikely]] {
        failed = true;
        return true;
    }
    const FrameEvent event{frame,
                           kind,
                           FrameArgKind::Value,
                           argument,
                           md.co_name,
                           id->text(),
                           call_site ? std::optional(call_site_view(*call_site)) : std::nullopt,
                           event_frame.running};
    AppendRange range;
    failed = !append_frame_record_in_place(p, slot.flush, slot.record_settings, event, *known.view, true, range) ||
             !track_subtree_batch(p, slot.flush, subtree_step(kind, true), range, md.co_name, frame);
    return true;
}

// A Python exception met while recording: one that must reach the program
// is raised (-1); any other is logged and the program goes on (0).
int handle_event_error(VemoProfiler& p, ProfilerThreadState& slot, EventKind kind, PyObject* frame, PyObject* code,
                       const EnteredFrame& entered, std::uintptr_t stack_key) {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (reaches_program(exception.get())) {
        if (entered.frame != nullptr) {
            const std::optional<FrameId> id = slot.frame_ids.get_option(entered.frame);
            slot.frame_ids.abandon(entered.frame);
            p.note_abandoned();
            if (id) {
                slot.call_frames.abandon(*id);
            }
        }
        stack_guard::forget_entry(stack_key);
        PyErr_SetRaisedException(exception.release());
        return -1;
    }
    // A trace file that can no longer be written fails every later append;
    // saving the trace reports it once, with the operating system's error.
    if (!std::exchange(slot.flush.store_failed, false)) {
        log_unexpected_profile_exception(exception.get(), code, kind == EventKind::CALL ? "call" : "return", frame);
    }
    return 0;
}

// An internal error: the callback is abandoned and this thread stops
// profiling; the first one in the profiler's life is reported.
int panic(VemoProfiler& p, PyObject* object) {
    PyObject* pending = PyErr_GetRaisedException();
    Py_XDECREF(pending);
    if (p.set_panicked()) {
        report_current_panic();
    }
    stop_profiling_current_thread(object);
    return 0;
}

int profile_event(PyObject* object, PyFrameObject* frame_object, EventKind kind, PyObject* arg) {
    VemoProfiler& p = profiler_of(object);
    try {
        ProfilerThreadState& slot = p.thread_slots().current();
        const std::uint64_t token = current_os_thread_token();
        const bool new_thread = slot.os_thread_token != token;
        PyObject* frame = reinterpret_cast<PyObject*>(frame_object);
        // The frame's interpreter frame, which the writer and the call-site
        // stack read directly where they can (the same values as through
        // the frame object, and a caller's line found once per call), and
        // its code.
        const RunningFrame event_frame = profiled_frame(frame_object);
        PyObject* code = event_frame.running != nullptr ? frame_code(event_frame.running) : nullptr;
        if (code == nullptr) [[unlikely]] {
            code = reinterpret_cast<PyObject*>(PyFrame_GetCode(frame_object));
            Py_DECREF(code);  // the frame keeps its code alive
        }
        // The common event (its slot set up for this thread, the code known
        // as recorded, room on the stack) goes the straight way when it can.
        if (!new_thread && !slot.borrowed && !p.panicked()) [[likely]] {
            const CodeMetadataRef known = slot.code_metadata.lookup(code);
            if (known.metadata != nullptr && !stack_guard::needs_decision(stack_guard::remaining())) [[likely]] {
                SlotBorrow borrow(slot);
                EnteredFrame entered;
                bool failed = false;
                if (record_steady_event(p, slot, kind, event_frame, arg != nullptr ? arg : Py_None, known,
                                        entered, failed)) [[likely]] {
                    if (!failed) [[likely]] {
                        return 0;
                    }
                    return handle_event_error(p, slot, kind, frame, code, entered,
                                              reinterpret_cast<std::uintptr_t>(frame));
                }
            }
        }
        if (p.panicked()) {
            stop_profiling_current_thread(object);
            return 0;
        }
        const CodeMetadataRef known = new_thread ? CodeMetadataRef{} : slot.code_metadata.lookup(code);
        if (known.excluded) {
            return 0;
        }

        const stack_guard::StackEventKind stack_kind = stack_guard::stack_event_kind(kind);
        const auto stack_key = reinterpret_cast<std::uintptr_t>(frame);
        stack_guard::StackCheck check{{stack_kind, stack_key}, stack_guard::StackDecision::record, std::nullopt};
        const std::size_t remaining = stack_guard::remaining();
        if (stack_guard::needs_decision(remaining)) [[unlikely]] {
            check = stack_guard::check_stack_with(stack_kind, stack_key, remaining);
            if (check.decision == stack_guard::StackDecision::skip) {
                p.stack_skips().note();
                return 0;
            }
        }
        stack_guard::RestoreOmittingValues restore(check.restore);

        SlotBorrow borrow(slot);
        if (new_thread) {
            reset_slot(p, slot, token);
        }
        EnteredFrame entered;
        PyObject* argument = arg != nullptr ? arg : Py_None;
        // The hook passes no value (or None) for a frame left by an
        // exception; only trace points need to tell.
        const bool left_by_exception =
            kind == EventKind::RETURN &&
            (arg == nullptr || (arg == Py_None && !p.trace_points().empty() &&
                                !compat::profile_return_is_a_return(frame_object)));
        if (!process_event(p, slot, kind, event_frame, code, argument, left_by_exception, known, entered)) {
            return handle_event_error(p, slot, kind, frame, code, entered, stack_key);
        }
        return 0;
    } catch (...) {
        return panic(p, object);
    }
}

}  // namespace

int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) noexcept {
    EventKind kind;
    if (what == PyTrace_CALL) {
        kind = EventKind::CALL;
    } else if (what == PyTrace_RETURN) {
        kind = EventKind::RETURN;
    } else {
        return 0;  // C function events
    }
    if ((STATE & HOOKS_OFF) != 0 || writer_circuit_open()) {
        return 0;
    }
    // The callback may let other threads run (waiting for a lock, running
    // a repr), and one of them may remove this thread's profile function,
    // the profiler's last reference.
    PyRef keep = PyRef::borrow(object);
    return profile_event(object, frame, kind, arg);
}

int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) noexcept { return 0; }

void stop_profiling_current_thread(PyObject* object) noexcept {
    PyRef keep = PyRef::borrow(object);
    PyObject* pending = PyErr_GetRaisedException();
    PyEval_SetProfile(nullptr, nullptr);
    if (PyErr_Occurred()) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

}  // namespace vemo
