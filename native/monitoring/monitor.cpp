/*
 * Builds the native monitor and switches its session state. create runs the construction steps in
 * order and returns null at the first failure, with that failure's Python exception left set.
 * set_active bumps the session generation and flips the active flag; turning it off also frees
 * cached reprs, switches instruction events off on the code objects they were switched on for, and
 * drops waiting stores. end_session hands the tool to an idle monitor sharing this monitor's idle
 * filter, and begin_session takes it back, restarting events when locations were disabled
 * meanwhile or the two filters differ.
 */
#include "monitoring/monitor.h"

#include "base/ulid.h"
#include "base/wall_clock.h"
#include "monitoring/idle_monitor_type.h"
#include "monitoring/monitoring_tool.h"
#include "recording/frame_lines.h"
#include "recording/frame_writer.h"
#include "storage/writer_circuit.h"
#include "support/gil_lock.h"

namespace vemo {

namespace {

// Returns a new reference, or null with the import error set; steal takes ownership of the
// returned reference, and the same holds for attribute below.
PyRef import(const char* name) { return PyRef::steal(PyImport_ImportModule(name)); }

PyRef attribute(PyObject* object, const char* name) { return PyRef::steal(PyObject_GetAttrString(object, name)); }

}  // namespace

// The constructor is private, so the monitor is built with new inside a unique_ptr: every early
// return below frees whatever was built so far. Later steps read fields set by earlier ones, so
// the order matters.
std::unique_ptr<VemoMonitor> VemoMonitor::create(std::string db_path, PyObject* config, std::string source,
                                                 bool one_trace_per_test, std::optional<std::string> name) {
    std::unique_ptr<VemoMonitor> m(new VemoMonitor());
    m->db_path_ = std::move(db_path);
    m->source_ = std::move(source);
    m->name_ = std::move(name);
    m->one_trace_per_test_ = one_trace_per_test;

    // 1. The configuration snapshot.
    std::optional<Config> parsed = Config::from_dict(config);
    // Each null return here and below leaves the failing call's Python exception as the caller's
    // error.
    if (!parsed) {
        return nullptr;
    }
    m->config_ = std::move(*parsed);

    // 2. The interpreter modules.
    if (!(m->sys_ = import("sys")) || !(m->threading_ = import("threading")) ||
        !(m->monitoring_ = attribute(m->sys_.get(), "monitoring"))) {
        return nullptr;
    }

    // 3. The line-table probe, once per process (again while undecided).
    line_table_check::run_check(line_table_check::state() == line_table_check::UNDECIDED
                                    ? line_table_check::UNDECIDED
                                    : line_table_check::NOT_RUN);

    // 4. dis, for instruction events, and what switches them on per code
    // object.
    PyRef dis = import("dis");
    // events is looked up only when dis imported; otherwise it stays null and the check below
    // returns null with dis's import error still set.
    PyRef events = dis ? attribute(m->monitoring_.get(), "events") : PyRef();
    if (!events || !(m->instruction_event_ = attribute(events.get(), "INSTRUCTION")) ||
        !(m->set_local_events_ = attribute(m->monitoring_.get(), "set_local_events"))) {
        return nullptr;
    }

    // 5. DISABLE and the creating thread.
    if (!(m->disable_ = attribute(m->monitoring_.get(), "DISABLE")) ||
        !(m->current_thread_ = attribute(m->threading_.get(), "current_thread"))) {
        return nullptr;
    }
    // The thread object returned by threading.current_thread() at creation; step 8 reads its id.
    m->creating_thread_ = PyRef::steal(PyObject_CallNoArgs(m->current_thread_.get()));
    if (!m->creating_thread_) {
        return nullptr;
    }

    // 6. Settings, in the configuration's order.
    if (!read_bool_key(config, "omit_return_locals", false, m->omit_return_locals_) ||
        !resolve_max_value_bytes(config, m->max_value_bytes_) ||
        !read_bool_key(config, "line_events", false, m->line_events_) ||
        !read_bool_key(config, "lightweight_repr", false, m->lightweight_repr_) ||
        !read_sqlite_busy_timeout(config, m->sqlite_busy_timeout_)) {
        return nullptr;
    }
    PyRef filters = lookup_filters(config);
    std::optional<PluginTable> plugins = load_plugins(config);
    if (!plugins) {
        return nullptr;
    }
    m->plugins_ = std::move(*plugins);
    m->trace_points_ = read_trace_point_names(config);
    if (!load_filters(filters.get(), "include_frames", m->filters_.include) ||
        !load_filters(filters.get(), "ignore_frames", m->filters_.ignore)) {
        return nullptr;
    }
    // Needs the filters and plugins loaded just above. The idle filter is shared with every idle
    // monitor end_session creates, so begin_session can compare the filtering used between
    // sessions with this monitor's.
    m->idle_filter_ = std::make_shared<IdleFilter>(m->filters_, m->plugins_.path_table(), m->disable_.clone());
    if (!parse_flush_subtree_mb(config, m->flush_subtree_bytes_)) {
        return nullptr;
    }
    // Derived from the subtree limit, so it must follow parse_flush_subtree_mb.
    m->flush_check_bytes_ = vemo::flush_check_bytes(m->flush_subtree_bytes_);

    // 7. The trace and its capture.
    m->start_trace(vemo::trace_id(), vemo::timestamp());

    // 8. The creating thread's id, the frame and serializer helpers, the
    // working directory.
    std::optional<std::string> creating_thread_id = get_thread_id(m->creating_thread_.get());
    if (!creating_thread_id || !(m->getframe_ = attribute(m->sys_.get(), "_getframe"))) {
        return nullptr;
    }
    m->creating_thread_id_ = std::move(*creating_thread_id);
    m->serializer_ = values::serializer_state();
    if (m->serializer_ == nullptr || !(m->get_instructions_ = attribute(dis.get(), "get_instructions")) ||
        !read_working_directory(m->working_directory_)) {
        return nullptr;
    }
    // The frame path cache takes the working directory, so it must follow read_working_directory.
    m->frame_path_cache_ = std::make_unique<FramePathCache>(m->working_directory_);

    // 9. Owner id and alive flag.
    m->owner_ = thread_hooks::take_owner_id();
    // The alive flag is shared (see alive_flag()), so holders can outlive the monitor; it starts
    // true.
    m->alive_ = std::make_shared<std::atomic<bool>>(true);

    // 10. The root trace (started with the trace) and the flags (already in
    // their initial state).
    return m;
}

// alive_ is null when create failed before step 9, hence the check; otherwise holders of the
// shared flag see false once the monitor is destroyed.
VemoMonitor::~VemoMonitor() {
    if (alive_) {
        alive_->store(false, std::memory_order_seq_cst);
    }
}

// On activation every other flag is set before active_ is stored, so anything seeing active sees
// the reset state; on deactivation the generation is bumped before active_ clears. Example:
// generation 4 becomes 5 on activation and 6 on deactivation, so a value read during one session
// never matches one read after it.
void VemoMonitor::set_active(bool value) {
    if (value) {
        session_ended_.store(false, std::memory_order_seq_cst);
        alive_->store(true, std::memory_order_seq_cst);
        // Any stack skips left from before are taken and discarded.
        stack_skips().take();
        session_generation_.fetch_add(1, std::memory_order_seq_cst);
        active_.store(true, std::memory_order_seq_cst);
    } else {
        session_generation_.fetch_add(1, std::memory_order_seq_cst);
        active_.store(false, std::memory_order_seq_cst);
        // Cached reprs hold only memory; free it while recording is off.
        repr_reuse_.release();
        disable_instruction_events();
        release_waiting_assignments();
    }
}

void VemoMonitor::release_waiting_assignments() {
    // A waiting store holds its frame, and so the frame's values: not kept
    // after the session. A slot in use by a callback (waiting for a lock or
    // running Python code) is left to it. The frames are released after the
    // walk, since releasing one may run the program's code, and its events.
    std::vector<InstructionData> released;
    // Borrowed slots are skipped; the others give up their current store and every deferred one
    // into released.
    slots_.for_each([&](MonitorThreadState& slot) {
        AssignmentSlots& work = slot.assignments;
        if (slot.borrowed) {
            return;
        }
        if (work.current) {
            released.push_back(std::move(*work.current));
            work.current.reset();
        }
        for (InstructionData& data : work.deferred) {
            released.push_back(std::move(data));
        }
        work.deferred.clear();
    });
    // The moved stores are destroyed here, after for_each has finished, since destroying one may
    // run program code.
    released.clear();
}

// exchange lets only the first caller per code object do the work; later callers return true at
// once.
bool VemoMonitor::enable_instruction_events(const CodeEventMetadata& code) {
    if (code.instruction_events.exchange(true, std::memory_order_acq_rel)) {
        return true;
    }
    {
        // Listed under the mutex before the activity check, so disable_instruction_events running
        // concurrently finds this code.
        NamedMutexGuard lock = lock_attached(instruction_events_mutex_);
        instruction_event_codes_.push_back(&code);
    }
    // Checked after the code is listed, with no wait in between: a session
    // ending meanwhile finds it in the list.
    if (!active()) {
        // Inactive: the flag is reset so a later session can switch events on again; the code
        // stays listed.
        code.instruction_events.store(false, std::memory_order_release);
        return true;
    }
    // Hooks are suspended while calling into sys.monitoring. A failed PyLong allocation leaves
    // done null, so false is returned with that exception set.
    thread_hooks::SuspendHooks suspended;
    PyRef tool = PyRef::steal(PyLong_FromLong(TOOL_ID));
    PyRef done = tool ? PyRef::steal(PyObject_CallFunctionObjArgs(set_local_events_.get(), tool.get(),
                                                                  code.code.get(), instruction_event_.get(), nullptr))
                      : PyRef();
    return static_cast<bool>(done);
}

// Swapping under the mutex empties the list, so each listed code object is handled by one call
// only.
void VemoMonitor::disable_instruction_events() noexcept {
    std::vector<const CodeEventMetadata*> codes;
    try {
        NamedMutexGuard lock = lock_attached(instruction_events_mutex_);
        codes.swap(instruction_event_codes_);
    } catch (...) {
        return;  // poisoned by an earlier internal error, already reported
    }
    if (codes.empty()) {
        return;
    }
    // The caller's pending exception is set aside and restored at the end; every error raised per
    // code object in between is cleared.
    PyObject* pending = PyErr_GetRaisedException();
    thread_hooks::SuspendHooks suspended;
    PyRef tool = PyRef::steal(PyLong_FromLong(TOOL_ID));
    PyRef none_of_them = PyRef::steal(PyLong_FromLong(0));
    for (const CodeEventMetadata* code : codes) {
        // The flag is cleared even when the integers could not be allocated, so
        // enable_instruction_events can list the code again.
        code->instruction_events.store(false, std::memory_order_release);
        if (tool && none_of_them) {
            PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(set_local_events_.get(), tool.get(),
                                                                   code->code.get(), none_of_them.get(), nullptr));
        }
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

void VemoMonitor::set_timestamp(double value) {
    store_timestamp(value);
    // The new capture carries the new timestamp; replace_capture_if_unused keeps the current one
    // once something was recorded.
    replace_capture_if_unused(TraceCapture::for_trace(db_path(), trace_id(), value));
}

// The first refusals leave every flag untouched; once past them, session_ended and alive are
// cleared before the in-flight, disabled-unfiltered and writer-circuit checks, so those later
// refusals return false with the session already marked ended.
bool VemoMonitor::end_session(std::uint8_t tool_id) {
    if (line_events_ || !trace_points_.empty() || panicked()) {
        return false;
    }
    session_ended_.store(true, std::memory_order_seq_cst);
    alive_->store(false, std::memory_order_seq_cst);
    if (in_flight() != 0 || disabled_unfiltered() || writer_circuit_open()) {
        return false;
    }
    // A failure becomes a plain false, so the exception is cleared.
    PyRef idle = new_idle_monitor(idle_filter_);
    if (!idle || !register_callbacks(idle.get(), tool_id)) {
        PyErr_Clear();
        return false;
    }
    // Replaces and releases any idle monitor already held.
    store_idle_monitor(std::move(idle));
    return true;
}

// The monitor's own callbacks are registered while session_ended stays true; the flags change to a
// running session only after every step has succeeded.
bool VemoMonitor::begin_session(PyObject* self, std::uint8_t tool_id) {
    PyRef taken = take_idle_monitor();
    if (!taken) {
        PyErr_SetString(PyExc_RuntimeError, "Vemo's monitoring tool is not idle");
        return false;
    }
    session_ended_.store(true, std::memory_order_seq_cst);
    if (!register_callbacks(self, tool_id)) {
        // The registration error is held aside while the tool is released, then restored as the
        // error reported.
        PyObject* error = PyErr_GetRaisedException();
        release_tool(tool_id);
        PyErr_SetRaisedException(error);
        return false;
    }
    // The idle monitors stored in this code are built by new_idle_monitor in end_session, so taken
    // is read as an IdleMonitorObject.
    IdleFilter& previous = *reinterpret_cast<IdleMonitorObject*>(taken.get())->filter;
    // Both flags are taken, whatever the first one says.
    const bool previous_disabled = previous.take_disabled_any();
    // Both calls run (no short-circuit), so both filters' disabled flags are reset for the next
    // idle period.
    const bool own_disabled = idle_filter_->take_disabled_any();
    const bool same = previous.same_filtering(*idle_filter_);
    // Events restart when any location was disabled on either filter or the two filter
    // differently; otherwise the existing event state is kept.
    if (previous_disabled || own_disabled || !same) {
        if (!restart_events()) {
            PyObject* error = PyErr_GetRaisedException();
            release_tool(tool_id);
            PyErr_SetRaisedException(error);
            return false;
        }
    }
    alive_->store(true, std::memory_order_seq_cst);
    session_ended_.store(false, std::memory_order_seq_cst);
    return true;
}

// Does nothing when inactive; a clear_events error is dropped and the caller's pending exception
// is restored.
void VemoMonitor::disable_events() noexcept {
    if (!active()) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    if (!clear_events(TOOL_ID)) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

}  // namespace vemo
