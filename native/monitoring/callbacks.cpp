#include "monitoring/callbacks.h"

#include <utility>

#include "base/event_kind.h"
#include "base/stack_guard.h"
#include "diagnostics/error_reporting.h"
#include "monitoring/assignments.h"
#include "monitoring/monitor_type.h"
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
#include "support/args.h"
#include "support/errors.h"
#include "support/running_frame.h"

namespace vemo {

namespace {

using thread_hooks::ASSIGNMENTS_WAITING;
using thread_hooks::HOOKS_OFF;
using thread_hooks::STATE;

// The interpreter refuses DISABLE for unwind and throw events.
constexpr bool may_disable(EventKind kind) noexcept { return kind != EventKind::UNWIND && kind != EventKind::THROW; }

PyObject* none() { Py_RETURN_NONE; }

// Keeps the in-flight count for the length of one callback.
class InFlight {
public:
    explicit InFlight(VemoMonitor& monitor) noexcept : monitor_(monitor) { monitor_.enter_callback(); }
    ~InFlight() { monitor_.leave_callback(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    VemoMonitor& monitor_;
};

// One-user-at-a-time use of a thread's slot.
class SlotBorrow {
public:
    explicit SlotBorrow(MonitorThreadState& slot) : slot_(slot) {
        ensure(!slot_.borrowed, "Vemo re-entered a thread's monitor state");
        slot_.borrowed = true;
    }
    ~SlotBorrow() { slot_.borrowed = false; }
    SlotBorrow(const SlotBorrow&) = delete;
    SlotBorrow& operator=(const SlotBorrow&) = delete;

private:
    MonitorThreadState& slot_;
};

// A DISABLE answer only stands when the session it was decided in is still
// the current one and the monitor is active.
PyObject* owned_result(VemoMonitor& m, PyObject* result, std::uint64_t generation) {
    if (result == m.disable_object() && (m.session_generation() != generation || !m.active())) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    return result;
}

PyObject* disable_or_none(VemoMonitor& m, EventKind kind) {
    return may_disable(kind) ? Py_NewRef(m.disable_object()) : none();
}

// Whether events of `code` are excluded outright: known excluded on this
// thread, or a code object no session with this filter could record.
bool statically_excluded(VemoMonitor& m, MonitorThreadState& slot, PyObject* code) {
    CodeMetadataRef known = slot.code_metadata.lookup(code);
    if (known.found()) {
        return known.excluded;
    }
    int may = m.idle_filter()->session_may_record(code);
    if (may < 0) {
        PyErr_Clear();
        return false;
    }
    return may == 0;
}

PyObject* hooks_off_result(VemoMonitor& m, MonitorThreadState& slot, EventKind kind, PyObject* code) {
    if (statically_excluded(m, slot, code)) {
        return disable_or_none(m, kind);
    }
    // A worker thread, or the recorder's own Python code running on this
    // thread: not recorded, and the location stays enabled so that the
    // program's own later events there are.
    return none();
}

// Resets the slot's per-thread structures: the slot passed to a new OS
// thread.
void reset_slot(VemoMonitor& m, MonitorThreadState& slot, std::uint64_t token) {
    slot.record_settings = RecordSettings{&m.serializer(), m.lightweight_repr(), m.omit_return_locals(),
                                          m.max_value_bytes(), &m.repr_reuse()};
    slot.code_metadata.clear();
    slot.flush.reset();
    slot.frame_ids.clear();
    slot.call_frames.clear();
    slot.assignments.clear();
    slot.os_thread_token = token;
}

FrameArgKind arg_kind(EventKind kind) noexcept {
    switch (kind) {
        case EventKind::RETURN:
        case EventKind::YIELD:
            return FrameArgKind::Value;
        case EventKind::UNWIND:
        case EventKind::THROW:
            return FrameArgKind::Exception;
        default:
            return FrameArgKind::None;
    }
}

// What a failed event leaves behind for its frame: an enter event whose
// exception reaches the program forgets the frame's id and call-site
// entry, so its later exit is not recorded and names no call site. The id
// is the one the event stored for the frame.
struct EnteredFrame {
    FrameKey frame = 0;
};

// An exception met outside the program's own work: logged, and the event
// goes on (true), unless it must reach the program (false, still set).
bool log_unless_reaching_program() {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (reaches_program(exception.get())) {
        PyErr_SetRaisedException(exception.release());
        return false;
    }
    log_unexpected_exception(exception.get());
    return true;
}

// With line_events, instruction events for a recorded code object, once
// per session. A failure is logged and the frame recorded all the same (its
// assignments are not), unless it must reach the program.
[[gnu::noinline]] bool enable_instruction_events(VemoMonitor& m, const CodeEventMetadata& md) {
    if (md.instruction_events.load(std::memory_order_relaxed) || m.enable_instruction_events(md)) {
        return true;
    }
    return log_unless_reaching_program();
}

// The records an event's plugins made, and their record types.
struct PluginBatch {
    std::vector<ByteBuffer> records;
    std::vector<std::string> types;
};

// What the frame step decided for a recorded code's event.
enum class FrameStep : std::uint8_t {
    record,  // `id` and `call_site` are set: the frame record follows
    skip,    // an exit of a frame without id (entered before recording
             // started, or abandoned): nothing is recorded
    failed,  // an exception is set
};

// The frame's id and call site: an enter event gives the frame its id
// (noted in `entered`), made at the event's clock reading `now`; a return
// or unwind ends the frame and its id.
[[gnu::always_inline]] inline FrameStep frame_id_and_call_site(MonitorThreadState& slot, EventKind kind,
                                                              const RunningFrame& frame, const CodeEventMetadata& md,
                                                              const ClockReading& now, std::optional<FrameId>& id,
                                                              std::optional<CallSite>& call_site,
                                                              EnteredFrame& entered) {
    const FrameKey key = frame.key();
    if (enters_frame(kind)) {
        id.emplace(slot.frame_ids.enter(key, now.millis()));
        entered.frame = key;
    } else if (!slot.frame_ids.leaving(kind, key, id) || !id) {
        return FrameStep::skip;
    }
    if (!slot.call_frames.get_user_code_call_site(frame, kind, *id, md.lines, call_site)) {
        return FrameStep::failed;
    }
    return FrameStep::record;
}

// The record's view of a call site as the stack found it.
std::optional<msgpack::CallSite> call_site_entry(const CallFrames::FoundCallSite& site) noexcept {
    if (site.call_frame_id == nullptr) {
        return std::nullopt;
    }
    return msgpack::CallSite{site.call_frame_id->text(), site.line_number};
}

// Writes the event's frame record straight into the thread's store; the
// range appended goes to `batch`. `values` when the thread's stack guard
// is known not to omit values; the record made in one pass then has the
// timestamp of `now`. False with an exception set.
[[gnu::always_inline]] inline bool append_frame_record(VemoMonitor& m, MonitorThreadState& slot, EventKind kind,
                                                       PyObject* argument, const RunningFrame& frame,
                                                       const CodeEventMetadata& md, const CodeMetadataView& view,
                                                       const FrameId& id,
                                                       const std::optional<msgpack::CallSite>& call_site,
                                                       const ClockReading& now, bool values, AppendRange& batch) {
    const FrameEvent event{frame.frame,
                           kind,
                           arg_kind(kind),
                           argument,
                           md.co_name,
                           id.text(),
                           call_site,
                           frame.running};
    return append_frame_record_in_place(m, slot.flush, slot.record_settings, event, view, values, batch, &now);
}

// The common event in one pass: recorded code without plugins, no trace
// points, instruction events already on where line events are recorded,
// and the thread's running interpreter frame readable. False, with nothing
// done, for any other event (the general path takes it); else true with
// `result` the answer (null with an exception set on failure). Made for
// each event kind, so that everything that depends on the kind is decided
// when compiled.
template <EventKind KIND>
[[gnu::always_inline]] inline bool record_steady_event(VemoMonitor& m, MonitorThreadState& slot, PyObject* code,
                                                       PyObject* argument, const CodeMetadataRef& known,
                                                       EnteredFrame& entered, PyObject*& result) {
    const CodeEventMetadata& md = *known.metadata;
    if (!md.included || md.has_plugins || !m.trace_points().empty() ||
        (m.line_events() && !md.instruction_events.load(std::memory_order_relaxed))) [[unlikely]] {
        return false;
    }
    const RunningFrame frame = running_frame_of(code);
    if (frame.running == nullptr) [[unlikely]] {
        return false;
    }
    const ClockReading now = read_clock();
    const FrameKey key = frame.key();
    result = nullptr;
    // The frame's id: made and stored by an enter event, read (and, but for
    // a yield, forgotten) by an exit.
    std::optional<FrameId> left;
    const FrameId* id;
    if constexpr (enters_frame(KIND)) {
        id = &slot.frame_ids.enter_stored(key, now.millis());
        entered.frame = key;
    } else {
        if (!slot.frame_ids.leaving(KIND, key, left) || !left) {
            result = none();
            return true;
        }
        id = &*left;
    }
    std::optional<CallSite> owned_call_site;
    CallFrames::FoundCallSite call_site;
    if (!slot.call_frames.find_call_site(frame, KIND, *id, md.lines, owned_call_site, call_site)) [[unlikely]] {
        return true;
    }
    AppendRange batch;
    if (append_frame_record(m, slot, KIND, argument, frame, md, *known.view, *id, call_site_entry(call_site), now,
                            true, batch) &&
        track_subtree_batch(m, slot.flush, subtree_step(KIND, true), batch, md.co_name,
                            reinterpret_cast<const void*>(key))) [[likely]] {
        result = none();
    }
    return true;
}

// The per-event processing; a new reference or null with an exception set.
PyObject* process_event(VemoMonitor& m, MonitorThreadState& slot, EventKind kind, PyObject* code, PyObject* argument,
                        CodeMetadataRef lookup, EnteredFrame& entered) {
    if (!lookup.found() && !resolve_code_metadata(m.code_metadata_cache(), slot.code_metadata, code, m.filters(),
                                                  m.plugins(), m.frame_path_cache(), lookup)) {
        return nullptr;
    }
    if (lookup.excluded) {
        return disable_or_none(m, kind);
    }
    const CodeEventMetadata& md = *lookup.metadata;
    // The event's frame, as an interpreter frame where it can be read: a
    // frame object is made only for the work that needs one (plugins,
    // assignments, the locals of frames whose fast locals cannot be read).
    const RunningFrame frame = running_frame_of(code);
    if (!frame) {
        return none();
    }
    const FrameKey key = frame.key();
    // The event's one clock reading, for its id and its record.
    const ClockReading now = md.included ? read_clock() : ClockReading{};

    // The frame's id and call site (recorded code only: excluded code kept
    // for its plugins is never anybody's user-code caller).
    std::optional<FrameId> id;
    std::optional<CallSite> call_site;
    bool record_frame = md.included;
    if (md.has_plugins && frame.object() == nullptr) [[unlikely]] {
        return nullptr;
    }
    if (record_frame) {
        if (enters_frame(kind) && m.line_events() && !enable_instruction_events(m, md)) [[unlikely]] {
            return nullptr;
        }
        const FrameStep step = frame_id_and_call_site(slot, kind, frame, md, now, id, call_site, entered);
        if (step == FrameStep::failed) {
            return nullptr;
        }
        record_frame = step == FrameStep::record;
    }

    // Plugin records, made only for code that has plugins.
    std::optional<PluginBatch> plugin_batch;
    if (md.has_plugins) [[unlikely]] {
        PluginBatch& made = plugin_batch.emplace();
        PyObject* frame_object = frame.object();
        if (frame_object == nullptr ||
            !collect_plugin_records(m.plugins(), slot.call_frames, md.co_name, code, frame_object, kind, argument,
                                    m.lightweight_repr(), made.records, made.types)) {
            return nullptr;
        }
    }
    const bool trace_point = !m.trace_points().empty() && m.trace_points().contains(md.co_name);

    AppendRange batch;
    if (record_frame) {
        const bool appended =
            append_frame_record(m, slot, kind, argument, frame, md, *lookup.view, *id,
                                call_site ? std::optional(call_site_view(*call_site)) : std::nullopt, now, false, batch);
        if (!appended) {
            return nullptr;
        }
        if (trace_point && kind == EventKind::CALL) {
            open_trace_point(m, slot.flush);
        }
    }
    // A batch that crossed a test boundary is not tracked for flushing: the
    // trace it started counts afresh.
    bool tracked = record_frame;
    if (plugin_batch && !plugin_batch->records.empty()) {
        std::vector<ByteBuffer>& plugin_records = plugin_batch->records;
        const std::vector<std::string>& plugin_types = plugin_batch->types;
        if (m.one_trace_per_test() && has_test_boundary(plugin_types)) {
            if (!push_records_per_test(m, slot.flush, plugin_records, plugin_types, false)) {
                return nullptr;
            }
            tracked = false;
        } else {
            AppendRange range;
            if (!push_frame_data(m, slot.flush, plugin_records, range, plugin_types)) {
                return nullptr;
            }
            batch = record_frame ? AppendRange{batch.start, range.end, batch.bytes_added + range.bytes_added} : range;
            tracked = true;
        }
    }
    // A trace point is copied out before a flush may cut its frames.
    if (trace_point && record_frame) {
        if (kind == EventKind::RETURN) {
            if (!close_trace_point(m, slot.flush, md.co_name) && !log_unless_reaching_program()) {
                return nullptr;
            }
        } else if (kind == EventKind::UNWIND) {
            drop_trace_point(m, slot.flush);
        }
    }
    // The event's records, frame record first, as one batch.
    if (tracked && !track_subtree_batch(m, slot.flush, subtree_step(kind, record_frame), batch, md.co_name,
                                       reinterpret_cast<const void*>(key))) {
        return nullptr;
    }
    return none();
}

// A Python exception raised while processing an event.
PyObject* handle_event_error(VemoMonitor& m, MonitorThreadState& slot, EventKind kind, const EnteredFrame& entered) {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (reaches_program(exception.get())) {
        if (entered.frame != 0) {
            const std::optional<FrameId> id = slot.frame_ids.get_option(entered.frame);
            slot.frame_ids.abandon(entered.frame);
            if (id) {
                slot.call_frames.abandon(*id);
            }
        }
        PyErr_SetRaisedException(exception.release());
        return nullptr;
    }
    // A trace file that can no longer be written (a full disk, a removed
    // directory) fails every later append of the store; saving the trace
    // reports it once, with the operating system's error, so it is not
    // logged here.
    if (!std::exchange(slot.flush.store_failed, false)) {
        log_unexpected_exception(exception.get());
    }
    if (writer_circuit_open()) {
        m.disable_events();
        if (may_disable(kind)) {
            m.set_disabled_unfiltered();
            return Py_NewRef(m.disable_object());
        }
    }
    return none();
}

// An internal error: the callback is abandoned; the first one stops the
// monitor and is reported.
PyObject* panic(VemoMonitor& m) {
    PyObject* pending = PyErr_GetRaisedException();
    Py_XDECREF(pending);
    if (m.set_panicked()) {
        m.disable_events();
        report_current_panic();
    }
    return none();
}

// The stack guard's key for an event: the code object, or, while the free
// stack is between the skip floor and the fast-path floor, the running
// frame when it runs this code (so recursive calls of one code are told
// apart).
std::uintptr_t near_end_key(PyObject* code, std::size_t remaining) {
    if (remaining >= stack_guard::SKIP_FLOOR && remaining < stack_guard::FAST_PATH_FLOOR) {
        const RunningFrame event_frame = running_frame_of(code);
        if (event_frame.running != nullptr) {
            return event_frame.key();
        }
        PyFrameObject* frame = reinterpret_cast<PyFrameObject*>(event_frame.frame);
        if (frame != nullptr) {
            PyCodeObject* running = PyFrame_GetCode(frame);
            const bool same = reinterpret_cast<PyObject*>(running) == code;
            Py_DECREF(running);
            if (same) {
                return reinterpret_cast<std::uintptr_t>(frame);
            }
        }
    }
    return reinterpret_cast<std::uintptr_t>(code);
}

// After an internal error the monitor only answers: DISABLE where allowed.
PyObject* panicked_result(VemoMonitor& m, EventKind kind, std::uint64_t generation) {
    if (!may_disable(kind)) {
        return none();
    }
    m.set_disabled_unfiltered();
    return owned_result(m, Py_NewRef(m.disable_object()), generation);
}

// Whether this monitor has assignment work waiting on this thread; entries
// of monitors that are gone are dropped on the way.
bool assignments_waiting(VemoMonitor& m, std::uint8_t state) {
    if ((state & ASSIGNMENTS_WAITING) == 0) {
        return false;
    }
    if (thread_hooks::waiting_bits(m.owner_id()) == 0) {
        thread_hooks::drop_dead_assignments();
        return false;
    }
    return true;
}

// Code known on this thread as excluded: DISABLE, while the session that
// decided it is current and the monitor active.
PyObject* excluded_result(VemoMonitor& m, EventKind kind, std::uint64_t generation) {
    if (may_disable(kind) && m.active() && m.session_generation() == generation) {
        return Py_NewRef(m.disable_object());
    }
    return none();
}

// The checks every event takes before its work: the thread's hooks off, a
// panicked monitor, code known here as excluded (unless assignment work
// waits). Their answer when they decide the event; else null, with
// `waiting`, the thread's OS-thread `token` and the code's metadata on this
// thread (`known`; none when the slot passed to a new thread) set.
[[gnu::always_inline]] inline PyObject* entry_answer(VemoMonitor& m, MonitorThreadState& slot, EventKind kind,
                                                     PyObject* code, std::uint8_t state, std::uint64_t generation,
                                                     bool& waiting, std::uint64_t& token, CodeMetadataRef& known) {
    if ((state & HOOKS_OFF) != 0) {
        return owned_result(m, hooks_off_result(m, slot, kind, code), generation);
    }
    if (m.panicked()) {
        return panicked_result(m, kind, generation);
    }
    waiting = assignments_waiting(m, state);
    token = current_os_thread_token();
    known = slot.os_thread_token != token ? CodeMetadataRef{} : slot.code_metadata.lookup(code);
    if (known.excluded && !waiting) {
        return excluded_result(m, kind, generation);
    }
    return nullptr;
}

// The stack guard's verdict for an event met with `remaining` bytes of free
// stack below the fast-path floor: its key (`stack_key`) and the
// omitting-values flag to put back (`restore`); false when the event is to
// be skipped for lack of stack.
[[gnu::noinline]] bool admit_near_stack_end(VemoMonitor& m, EventKind kind, PyObject* code, std::size_t remaining,
                                            std::uintptr_t& stack_key,
                                            std::optional<stack_guard::OmittingValues>& restore) {
    const stack_guard::StackCheck check =
        stack_guard::check_stack_with(stack_guard::stack_event_kind(kind), near_end_key(code, remaining), remaining);
    if (check.decision == stack_guard::StackDecision::skip) {
        m.stack_skips().note();
        return false;
    }
    stack_key = check.event.key;
    restore = check.restore;
    return true;
}

// Writes the assignments waiting on this thread whose stores have
// completed, before the event's own records. Null without an exception
// when all went well; otherwise the failure's answer (None, or DISABLE once
// the writer circuit opened) or null with the exception that must reach the
// program.
PyObject* complete_assignments_first(VemoMonitor& m, MonitorThreadState& slot, EventKind kind) {
    PyObject* running = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    if (complete_waiting_assignments(m, slot, running)) {
        return nullptr;
    }
    return handle_event_error(m, slot, kind, EnteredFrame{});
}

// The callback's answer for an event's `result` (null with an exception
// set on failure).
[[gnu::noinline]] PyObject* event_answer(VemoMonitor& m, MonitorThreadState& slot, EventKind kind, PyObject* code,
                                         PyObject* result, const EnteredFrame& entered, std::uintptr_t stack_key,
                                         std::uint64_t generation) {
    if (result == nullptr) {
        result = handle_event_error(m, slot, kind, entered);
        if (result == nullptr) {
            stack_guard::forget_entry(stack_key);
            return nullptr;
        }
    }
    if (result == m.disable_object() || (kind == EventKind::THROW && slot.code_metadata.excluded(code))) {
        stack_guard::forget_entry(stack_key);
    }
    return owned_result(m, result, generation);
}

// Processes the event and turns its failures into the callback's answer.
PyObject* record_event(VemoMonitor& m, MonitorThreadState& slot, EventKind kind, PyObject* code, PyObject* argument,
                       CodeMetadataRef known, bool waiting, std::uintptr_t stack_key, std::uint64_t generation) {
    EnteredFrame entered;
    if (waiting) [[unlikely]] {
        if (PyObject* failed = complete_assignments_first(m, slot, kind)) {
            if (failed != Py_None) {
                stack_guard::forget_entry(stack_key);
                return owned_result(m, failed, generation);
            }
            Py_DECREF(failed);
        } else if (PyErr_Occurred()) {
            stack_guard::forget_entry(stack_key);
            return nullptr;
        }
    }
    return event_answer(m, slot, kind, code, process_event(m, slot, kind, code, argument, known, entered), entered,
                        stack_key, generation);
}

// One monitor event, step by step, past the straight way: the thread's
// hook state; a panicked monitor; waiting assignment work; code known as
// excluded; the stack guard; then, with the thread's slot borrowed (and
// reset when it passed to a new OS thread), the recording itself. Out of
// line, so that the straight way keeps few registers to save.
[[gnu::noinline]] PyObject* general_event(VemoMonitor& m, EventKind kind, PyObject* code, PyObject* argument,
                                          MonitorThreadState& slot, std::uint8_t state, std::uint64_t generation) {
    bool waiting = false;
    std::uint64_t token = 0;
    CodeMetadataRef known;
    if (PyObject* answer = entry_answer(m, slot, kind, code, state, generation, waiting, token, known)) {
        return answer;
    }
    const bool new_thread = slot.os_thread_token != token;
    // The stack guard: with room enough (the usual case) the event is
    // recorded under the code's key and nothing is to be put back.
    std::uintptr_t stack_key = reinterpret_cast<std::uintptr_t>(code);
    std::optional<stack_guard::OmittingValues> put_back;
    const std::size_t remaining = stack_guard::remaining();
    if (stack_guard::needs_decision(remaining) && !admit_near_stack_end(m, kind, code, remaining, stack_key, put_back))
        [[unlikely]] {
        return none();
    }
    stack_guard::RestoreOmittingValues restore(put_back);
    SlotBorrow borrow(slot);
    if (new_thread) {
        reset_slot(m, slot, token);
    }
    return record_event(m, slot, kind, code, argument, known, waiting, stack_key, generation);
}

// One monitor event: the idle filter once the session ended; then the
// common event (nothing set in the thread's hook state, its slot set up for
// it, the code known as recorded, room on the stack) goes the straight way
// when it can, any other the general one. Flattened: the straight way's
// helpers (the store's append and its accounting among them) are all
// inlined into it; the general way stays out of line.
template <EventKind KIND>
[[gnu::flatten]] PyObject* event(VemoMonitor& m, PyObject* code, PyObject* argument) {
    if (m.session_ended()) [[unlikely]] {
        return m.idle_filter()->idle_event(code);
    }
    InFlight in_flight(m);
    const std::uint64_t generation = m.session_generation();
    try {
        const std::uint8_t state = STATE;
        MonitorThreadState& slot = m.thread_slots().current();
        if (state == 0 && !m.panicked() && slot.os_thread_token == current_os_thread_token() && !slot.borrowed)
            [[likely]] {
            const CodeMetadataRef known = slot.code_metadata.lookup(code);
            if (known.metadata != nullptr && !stack_guard::needs_decision(stack_guard::remaining())) [[likely]] {
                SlotBorrow borrow(slot);
                EnteredFrame entered;
                PyObject* result = nullptr;
                if (record_steady_event<KIND>(m, slot, code, argument, known, entered, result)) [[likely]] {
                    if (result == Py_None) [[likely]] {
                        return result;
                    }
                    return event_answer(m, slot, KIND, code, result, entered, reinterpret_cast<std::uintptr_t>(code),
                                        generation);
                }
            }
        }
        return general_event(m, KIND, code, argument, slot, state, generation);
    } catch (...) {
        return panic(m);
    }
}

// Instruction events, like calls, may be answered with DISABLE.
constexpr EventKind INSTRUCTION_ANSWERS = EventKind::CALL;

// The instruction event's processing: waiting assignments first, then,
// for a store of recorded code, the store becomes the thread's current
// work; any other location is switched off.
PyObject* record_instruction(VemoMonitor& m, MonitorThreadState& slot, PyObject* code, std::uint64_t offset,
                             CodeMetadataRef lookup, bool waiting) {
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    if (waiting) [[unlikely]] {
        if (!complete_waiting_assignments(m, slot, frame)) {
            return nullptr;
        }
    }
    if (!lookup.found() && !resolve_code_metadata(m.code_metadata_cache(), slot.code_metadata, code, m.filters(),
                                                  m.plugins(), m.frame_path_cache(), lookup)) {
        return nullptr;
    }
    if (lookup.excluded || !lookup.metadata->included || !m.line_events()) {
        return Py_NewRef(m.disable_object());
    }
    SharedInstructionMetadata instructions = instruction_metadata(m, slot.assignments, code);
    if (!instructions) {
        return nullptr;
    }
    const CachedInstruction* store = instructions->store_at(offset);
    if (store == nullptr) {
        return Py_NewRef(m.disable_object());
    }
    if (frame == nullptr || !note_store(m, slot, frame, *lookup.metadata, std::move(instructions), *store, offset)) {
        return frame == nullptr ? none() : nullptr;
    }
    return none();
}

// One instruction event, through the same entry checks as the frame events.
PyObject* instruction_event(VemoMonitor& m, PyObject* code, std::uint64_t offset) {
    if (m.session_ended()) {
        return m.idle_filter()->idle_event(code);
    }
    InFlight in_flight(m);
    const std::uint64_t generation = m.session_generation();
    try {
        const std::uint8_t state = STATE;
        MonitorThreadState& slot = m.thread_slots().current();
        bool waiting = false;
        std::uint64_t token = 0;
        CodeMetadataRef known;
        if (PyObject* answer =
                entry_answer(m, slot, INSTRUCTION_ANSWERS, code, state, generation, waiting, token, known)) {
            return answer;
        }
        const bool new_thread = slot.os_thread_token != token;
        stack_guard::StackCheck check{{stack_guard::StackEventKind::inside, reinterpret_cast<std::uintptr_t>(code)},
                                      stack_guard::StackDecision::record, std::nullopt};
        const std::size_t remaining = stack_guard::remaining();
        if (stack_guard::needs_decision(remaining)) [[unlikely]] {
            check = stack_guard::check_stack_with(stack_guard::StackEventKind::inside,
                                                  reinterpret_cast<std::uintptr_t>(code), remaining);
            if (check.decision == stack_guard::StackDecision::skip) {
                m.stack_skips().note();
                return none();
            }
        }
        stack_guard::RestoreOmittingValues restore(check.restore);
        SlotBorrow borrow(slot);
        if (new_thread) {
            reset_slot(m, slot, token);
        }
        PyObject* result = record_instruction(m, slot, code, offset, known, waiting);
        if (result == nullptr) {
            result = handle_event_error(m, slot, INSTRUCTION_ANSWERS, EnteredFrame{});
            if (result == nullptr) {
                return nullptr;
            }
        }
        return owned_result(m, result, generation);
    } catch (...) {
        return panic(m);
    }
}

// Parses (code, offset[, argument]) and runs the event.
template <EventKind KIND, Py_ssize_t COUNT>
PyObject* callback(const char* function, const char* const* names, PyObject* self, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* parsed[3] = {};
    if (!parse_fast_args_exact(function, args, nargs, kwnames, names, COUNT, parsed)) {
        return nullptr;
    }
    if (!PyCode_Check(parsed[0])) [[unlikely]] {
        raise_argument_type(function, "code", "code", parsed[0]);
        return nullptr;
    }
    if (!PyLong_CheckExact(parsed[1])) [[unlikely]] {
        unsigned long long offset = PyLong_AsUnsignedLongLong(parsed[1]);
        if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            return nullptr;
        }
    } else if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(parsed[1]))
                   ? PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(parsed[1])) < 0
                   : _PyLong_Sign(parsed[1]) < 0) [[unlikely]] {
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must not be negative", function, names[1]);
        return nullptr;
    }
    return event<KIND>(monitor_of(self), parsed[0], COUNT == 3 ? parsed[2] : nullptr);
}

constexpr const char* START_NAMES[] = {"code", "_instruction_offset"};
constexpr const char* VALUE_NAMES[] = {"code", "_instruction_offset", "retval"};
constexpr const char* UNWIND_NAMES[] = {"code", "instruction_offset", "exception"};
constexpr const char* THROW_NAMES[] = {"code", "_instruction_offset", "exception"};
constexpr const char* INSTRUCTION_NAMES[] = {"code", "instruction_offset"};

}  // namespace

PyObject* monitor_pystart(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return callback<EventKind::CALL, 2>("monitor_pystart", START_NAMES, self, args, nargs, kwnames);
}
PyObject* monitor_pyreturn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return callback<EventKind::RETURN, 3>("monitor_pyreturn", VALUE_NAMES, self, args, nargs, kwnames);
}
PyObject* monitor_pyunwind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return callback<EventKind::UNWIND, 3>("monitor_pyunwind", UNWIND_NAMES, self, args, nargs, kwnames);
}
PyObject* monitor_pyresume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return callback<EventKind::RESUME, 2>("monitor_pyresume", START_NAMES, self, args, nargs, kwnames);
}
PyObject* monitor_pyyield(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return callback<EventKind::YIELD, 3>("monitor_pyyield", VALUE_NAMES, self, args, nargs, kwnames);
}
PyObject* monitor_pythrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return callback<EventKind::THROW, 3>("monitor_pythrow", THROW_NAMES, self, args, nargs, kwnames);
}

PyObject* monitor_instruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* parsed[2] = {};
    if (!parse_fast_args_exact("monitor_instruction", args, nargs, kwnames, INSTRUCTION_NAMES, 2, parsed)) {
        return nullptr;
    }
    if (!PyCode_Check(parsed[0])) [[unlikely]] {
        raise_argument_type("monitor_instruction", "code", "code", parsed[0]);
        return nullptr;
    }
    const unsigned long long offset = PyLong_AsUnsignedLongLong(parsed[1]);
    if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) [[unlikely]] {
        return nullptr;
    }
    return instruction_event(monitor_of(self), parsed[0], offset);
}

}  // namespace vemo
