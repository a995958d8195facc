/*
 * Builds per-code line tables from `co_lines()` and answers a frame's current line either from the
 * table, using the private frame layout for its code and instruction offset, or from the public
 * API. Table answers are gated by a process-wide check that runs once. The check compiles a probe
 * function and instruments its lines through sys.monitoring. It confirms that the private
 * instrumentation flags follow those calls and that the probe's table equals PyCode_Addr2Line at
 * every unit. Tables and local keys are built lazily and published with compare-exchange, so
 * racing builders settle on one copy. Every case the table cannot answer falls back to
 * frame_line_number.
 */
#include "recording/frame_lines.h"

#include <limits>
#include <string>

#include "base/internal_error.h"
#include "recording/frame_locals.h"

#include "runtime/thread_hooks.h"
#include "support/code_layout.h"
#include "support/frame_layout.h"
#include "support/running_frame.h"

namespace vemo {

namespace {

using line_table_check::detail::CHECK_STATE;
// Checks that could not decide because something else traced lines.
std::atomic<std::uint32_t> UNDECIDED_RESULTS{0};
// The counter is shared by all runs, so the eighth UNDECIDED result (fetch_add returns 7, plus 1
// is 8) is turned into FAILED for good.
constexpr std::uint32_t UNDECIDED_LIMIT = 8;

// A frame object's `f_lineno` is nonzero only while a debugger has set the frame's line; it is
// read through the private layout.
bool frame_has_line_override(PyObject* frame) noexcept {
    return frame_layout::frame_object(reinterpret_cast<PyFrameObject*>(frame))->f_lineno != 0;
}

// Only exact int objects in int32 range are accepted; on any failure this returns false with no
// exception left set.
bool as_int32(PyObject* value, std::int32_t& out) {
    if (!PyLong_Check(value)) {
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // For example 2**40 fits a long long but exceeds the int32 maximum, so it is rejected.
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

// `co_firstlineno` is read now; the unit table is built only on the first `lines()` call.
std::shared_ptr<CodeLines> CodeLines::make(PyObject* code) {
    PyRef first = PyRef::steal(PyObject_GetAttrString(code, "co_firstlineno"));
    if (!first) {
        return nullptr;
    }
    std::int32_t first_line = 0;
    if (!as_int32(first.get(), first_line)) {
        PyErr_SetString(PyExc_TypeError, "co_firstlineno should be a 32-bit integer");
        return nullptr;
    }
    return std::make_shared<CodeLines>(PyRef::borrow(code), first_line);
}

// Only published pointers are deleted here; a thread that lost a publish race freed its own copy
// through its unique_ptr.
CodeLines::~CodeLines() {
    delete table_.load(std::memory_order_relaxed);
    delete keys_.load(std::memory_order_relaxed);
}

// `keys_made_` is set even when LocalKeys::make gives null, so a failed make is not retried. After
// a winning exchange `expected` is this thread's keys; after a losing one it holds the winner's.
const LocalKeys* CodeLines::make_local_keys() noexcept {
    // Made with the interpreter lock held; two threads that both found none
    // both made one: the first to publish wins.
    std::unique_ptr<LocalKeys> made = LocalKeys::make(code_.get());
    const LocalKeys* expected = nullptr;
    if (made != nullptr && keys_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
        expected = made.release();
    }
    keys_made_.store(true, std::memory_order_release);
    return expected;
}

// Each (start, end, line) byte range sets code units start/2 up to end/2, with None stored as -1,
// and units no range covers stay -1. For example (0, 6, 3) fills units 0 to 2 with 3, then (6, 10,
// None) grows the table to 5 and sets units 3 and 4 to -1.
bool CodeLines::build_table(PyObject* code, std::vector<std::int32_t>& table) {
    PyRef ranges = PyRef::steal(PyObject_CallMethod(code, "co_lines", nullptr));
    PyRef iterator = ranges ? PyRef::steal(PyObject_GetIter(ranges.get())) : PyRef();
    if (!iterator) {
        return false;
    }
    // PyIter_Next gives null both at the end and on an error; the PyErr_Occurred test after the
    // loop tells them apart.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        std::int32_t start = 0;
        std::int32_t end = 0;
        std::int32_t line = -1;
        PyObject* t = item.get();
        if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 3 || !as_int32(PyTuple_GET_ITEM(t, 0), start) ||
            !as_int32(PyTuple_GET_ITEM(t, 1), end) ||
            (PyTuple_GET_ITEM(t, 2) != Py_None && !as_int32(PyTuple_GET_ITEM(t, 2), line)) || start < 0 ||
            end < start) {
            PyErr_SetString(PyExc_TypeError, "co_lines() should yield (start, end, line) tuples");
            return false;
        }
        std::size_t start_unit = static_cast<std::size_t>(start) / 2;
        std::size_t end_unit = static_cast<std::size_t>(end) / 2;
        if (table.size() < end_unit) {
            table.resize(end_unit, -1);
        }
        for (std::size_t unit = start_unit; unit < end_unit; ++unit) {
            table[unit] = line;
        }
    }
    return !PyErr_Occurred();
}

// On failure `table_` stays null, so a later call tries the build again.
const std::vector<std::int32_t>* CodeLines::build_lines() {
    auto built = std::make_unique<std::vector<std::int32_t>>();
    if (!build_table(code_.get(), *built)) {
        return nullptr;
    }
    // Two threads that both found no table both built one; the first to
    // publish wins and the other's copy is dropped.
    const std::vector<std::int32_t>* expected = nullptr;
    if (table_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
        return built.release();
    }
    return expected;
}

// A negative PyFrame_GetLineNumber result falls back to the `f_lineno` attribute, whose None means
// the frame has no line.
FrameLine frame_line_number(PyObject* frame) {
    if (!PyFrame_Check(frame)) {
        PyErr_SetString(PyExc_TypeError, "expected a frame");
        return FrameLine::error();
    }
    int line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame));
    if (line >= 0) {
        return {line};
    }
    PyRef attribute = PyRef::steal(PyObject_GetAttrString(frame, "f_lineno"));
    if (!attribute) {
        return FrameLine::error();
    }
    if (attribute.get() == Py_None) {
        return {};
    }
    std::int32_t value = 0;
    if (!as_int32(attribute.get(), value) || value < 0) {
        PyErr_Format(PyExc_ValueError, "frame f_lineno should be None or a non-negative integer, not %R",
                     attribute.get());
        return FrameLine::error();
    }
    return {value};
}

FrameLine frame_line_number_with(PyObject* frame, CodeLines* lines) {
    // Without a table, a real frame object and a usable private layout, only the public API can
    // answer.
    if (lines == nullptr || !PyFrame_Check(frame) || !frame_layout::layout_usable()) {
        return frame_line_number(frame);
    }
    // NOT_RUN starts the check here, on this thread. RUNNING on another thread, FAILED and
    // UNDECIDED all use the public API.
    std::uint8_t state = CHECK_STATE.load(std::memory_order_acquire);
    if (state != line_table_check::PASSED &&
        !(state == line_table_check::NOT_RUN && line_table_check::run_check(line_table_check::NOT_RUN))) {
        return frame_line_number(frame);
    }
    if (frame_has_line_override(frame)) {
        return frame_line_number(frame);
    }
    auto* frame_object = reinterpret_cast<PyFrameObject*>(frame);
    PyObject* code = nullptr;
    int offset = -1;
    // When the private read fails, the public API gives the code; the last instruction is fetched
    // only when that code is the table's.
    if (!frame_layout::frame_code_and_lasti(frame_object, code, offset)) {
        PyRef owned = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame_object)));
        code = owned.get();
        offset = code == lines->code() ? PyFrame_GetLasti(frame_object) : -1;
    }
    if (code != lines->code()) {
        return frame_line_number(frame);
    }
    // A negative offset, as PyFrame_GetLasti gives before the first instruction, answers with the
    // first line when it is not negative.
    if (offset < 0) {
        if (lines->first_line() >= 0) {
            return {lines->first_line()};
        }
        return frame_line_number(frame);
    }
    // The check compares the table only after the probe's line events were removed, so
    // instrumented code goes to the public API.
    if (code_layout::line_events_installed(lines->code())) {
        return frame_line_number(frame);
    }
    const std::vector<std::int32_t>* table = lines->lines();
    if (table == nullptr) {
        return FrameLine::error();
    }
    // Offsets count bytes and entries count 2-byte units, so offset 14 reads entry 7. A -1 entry,
    // or an entry past the end, falls back.
    std::size_t unit = static_cast<std::size_t>(offset) / 2;
    if (unit < table->size() && (*table)[unit] >= 0) {
        return {(*table)[unit]};
    }
    return frame_line_number(frame);
}

// Unlike frame_line_number_with, this never starts the check. With the state still NOT_RUN it
// takes the frame-object path below, which may run the check.
FrameLine running_frame_line(void* running, CodeLines* lines) {
#ifdef VEMO_RUNNING_FRAMES
    auto* frame = static_cast<frame_layout::WalkFrame*>(running);
    if (frame->frame_obj != nullptr) {
        return frame_line_number_with(reinterpret_cast<PyObject*>(frame->frame_obj), lines);
    }
    // Without a frame object no debugger has set the frame's line.
    PyObject* code = frame_layout::frame_executable(frame);
    if (lines != nullptr && code == lines->code() && CHECK_STATE.load(std::memory_order_acquire) == line_table_check::PASSED &&
        !code_layout::line_events_installed(code)) {
        const auto* first = reinterpret_cast<const char*>(reinterpret_cast<PyCodeObject*>(code)->co_code_adaptive);
        const std::ptrdiff_t offset = static_cast<const char*>(frame_layout::frame_instruction(frame)) - first;
        // A pointer before the bytecode's start is treated like a negative offset and answers with
        // the first line.
        if (offset < 0 && lines->first_line() >= 0) {
            return {lines->first_line()};
        }
        if (offset >= 0) {
            const std::vector<std::int32_t>* table = lines->lines();
            if (table == nullptr) {
                return FrameLine::error();
            }
            const std::size_t unit = static_cast<std::size_t>(offset) / 2;
            if (unit < table->size() && (*table)[unit] >= 0) {
                return {(*table)[unit]};
            }
        }
    }
#endif
    // Otherwise the frame object is obtained and the general path decides; null is reported as a
    // failure.
    PyObject* object = frame_object_of(running);
    if (object == nullptr) {
        return FrameLine::error();
    }
    return frame_line_number_with(object, lines);
}

namespace line_table_check {

namespace {

// The probe's function body spans several lines. The source picks a free monitoring tool id,
// searching from 5 down to 0. It also notes whether sys.settrace or any tool's global LINE events
// are active, which would make the result unreliable.
constexpr const char* PROBE_SOURCE =
    "import sys, types\n"
    "monitoring = sys.monitoring\n"
    "probe = next(c for c in compile('def probe(a, b):\\n    x = (a +\\n         b)\\n    return x\\n', "
    "'<vemo line table check>', 'exec').co_consts if isinstance(c, types.CodeType))\n"
    "probe = probe.replace(co_qualname='vemo.line_table_probe')\n"
    "tool = next((t for t in (5, 4, 3, 2, 1, 0) if monitoring.get_tool(t) is None), None)\n"
    "ambient_line = sys.gettrace() is not None or any(\n"
    "    monitoring.get_events(t) & monitoring.events.LINE for t in range(6))\n";

// The probe source always binds these names when it ran, so a missing one is an internal error.
PyObject* required(PyObject* namespace_dict, const char* name) {
    PyObject* value = PyDict_GetItemString(namespace_dict, name);  // borrowed
    if (value == nullptr) {
        fail_internal(std::string("line table check did not set ") + name);
    }
    return value;
}

bool call_ok(PyObject* result) {
    PyRef owned = PyRef::steal(result);
    return static_cast<bool>(owned);
}

// Every unit must equal PyCode_Addr2Line at byte offset unit*2, -1 entries included; an empty
// table counts as a mismatch.
bool table_matches_interpreter(PyObject* probe) {
    std::vector<std::int32_t> table;
    if (!CodeLines::build_table(probe, table)) {
        return false;
    }
    if (table.empty()) {
        return false;
    }
    for (std::size_t unit = 0; unit < table.size(); ++unit) {
        int expected = PyCode_Addr2Line(reinterpret_cast<PyCodeObject*>(probe), static_cast<int>(unit * 2));
        if (expected != table[unit]) {
            return false;
        }
    }
    return true;
}

// Step 5: the probe's line instrumentation through sys.monitoring, seen in
// the private monitoring data, and its line table. PASSED or FAILED; a
// Python error is left set for the caller.
State check_probe(PyObject* monitoring, PyObject* probe, long tool) {
    PyRef weakref = PyRef::steal(PyImport_ImportModule("weakref"));
    PyRef probe_ref = weakref ? PyRef::steal(PyObject_CallMethod(weakref.get(), "ref", "O", probe)) : PyRef();
    if (!probe_ref) {
        return FAILED;
    }
    PyRef events = PyRef::steal(PyObject_GetAttrString(monitoring, "events"));
    PyRef py_start = events ? PyRef::steal(PyObject_GetAttrString(events.get(), "PY_START")) : PyRef();
    PyRef line = events ? PyRef::steal(PyObject_GetAttrString(events.get(), "LINE")) : PyRef();
    if (!py_start || !line) {
        return FAILED;
    }
    // Claims the free tool id; the cleanup below must release it on every path.
    if (!call_ok(PyObject_CallMethod(monitoring, "use_tool_id", "ls", tool, "vemo line table check"))) {
        return FAILED;
    }
    // With only PY_START set the private flags must show no line events; after LINE is set they
    // must show them for this tool. This shows that line_events_installed follows sys.monitoring.
    bool ok = call_ok(PyObject_CallMethod(monitoring, "set_local_events", "lOO", tool, probe, py_start.get())) &&
              !code_layout::line_events_installed(probe) &&
              call_ok(PyObject_CallMethod(monitoring, "set_local_events", "lOO", tool, probe, line.get())) &&
              code_layout::line_events_installed_for(probe, static_cast<int>(tool));
    // Leave the tool as it was found, whatever happened above.
    PyObject* pending = PyErr_GetRaisedException();
    // Clearing and freeing run even after a failure; a pending exception is stashed so these calls
    // can run, then it is restored and the result is FAILED.
    bool cleared = call_ok(PyObject_CallMethod(monitoring, "set_local_events", "lOi", tool, probe, 0));
    bool freed = call_ok(PyObject_CallMethod(monitoring, "free_tool_id", "l", tool));
    if (pending != nullptr) {
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
        return FAILED;
    }
    if (!ok || !cleared || !freed) {
        return FAILED;
    }
    // The table must be compared on uninstrumented code, and the fast paths expect the flag to
    // drop once the events are removed.
    if (code_layout::line_events_installed(probe)) {
        return FAILED;
    }
    return table_matches_interpreter(probe) ? PASSED : FAILED;
}

}  // namespace

// The caller's pending exception is saved and restored around the probe, and thread hooks are
// suspended while it runs. Only check_probe can give PASSED.
State check_once() {
    if (!code_layout::code_layout_matches()) {
        return FAILED;
    }
    PyObject* pending = PyErr_GetRaisedException();
    thread_hooks::SuspendHooks suspend;
    State result = FAILED;
    try {
        PyRef globals = PyRef::steal(PyDict_New());
        if (globals && PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) == 0) {
            PyRef ran = PyRef::steal(PyRun_String(PROBE_SOURCE, Py_file_input, globals.get(), globals.get()));
            if (ran) {
                PyObject* monitoring = required(globals.get(), "monitoring");
                PyObject* probe = required(globals.get(), "probe");
                PyObject* tool = required(globals.get(), "tool");
                PyObject* ambient_line = required(globals.get(), "ambient_line");
                // All six tool ids are taken, so no probe can be instrumented.
                if (tool == Py_None) {
                    result = FAILED;
                } else if (PyObject_IsTrue(ambient_line) != 0) {
                    result = UNDECIDED;
                } else if (PyCode_Check(probe)) {
                    long tool_id = PyLong_AsLong(tool);
                    result = (tool_id >= 0 && tool_id < 6) ? check_probe(monitoring, probe, tool_id) : FAILED;
                }
            }
        }
    } catch (...) {
        // A C++ exception, such as `required`'s internal error, restores the caller's exception
        // and propagates; run_check turns it into FAILED.
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
        throw;
    }
    // Errors during the check only mean it failed.
    if (PyErr_Occurred()) {
        result = FAILED;
    }
    // Any error of the probe is dropped, and the caller's exception, if any, is put back.
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return result;
}

// The exchange lets only one thread run the check. Another thread finds RUNNING, returns false and
// uses the public API meanwhile, without waiting.
bool run_check(State expected) {
    std::uint8_t from = expected;
    if (!CHECK_STATE.compare_exchange_strong(from, RUNNING, std::memory_order_acq_rel)) {
        return from == PASSED;
    }
    State result = FAILED;
    try {
        result = check_once();
    } catch (...) {
        result = FAILED;
    }
    if (result == UNDECIDED && UNDECIDED_RESULTS.fetch_add(1, std::memory_order_relaxed) + 1 >= UNDECIDED_LIMIT) {
        result = FAILED;
    }
    // Storing UNDECIDED lets a later run_check(UNDECIDED) run the check again.
    CHECK_STATE.store(result, std::memory_order_release);
    return result == PASSED;
}

State state() noexcept { return static_cast<State>(CHECK_STATE.load(std::memory_order_acquire)); }

}  // namespace line_table_check

}  // namespace vemo
