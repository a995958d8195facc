// The extension module `vemo._vemo`: its definition, its execution step and
// the table of module-level functions.
//
// The module keeps no per-module state; process-wide state lives with the
// component that owns it. The execution step adds, in this order: the idle
// monitor functions, the classes IdleMonitor and VemoMonitor, then the
// remaining functions of FUNCTIONS in table order; then it reads the
// construction-walk switches from the environment.

#include "monitoring/idle_monitor_type.h"
#include "monitoring/monitor_type.h"
#include "profiling/profiler_type.h"
#include "recording/frame_locals.h"
#include "runtime/hook_functions.h"
#include "storage/writer_circuit.h"
#include "support/entry.h"
#include "support/python.h"
#include "values/construction.h"
#include "values/repr_reuse.h"
#include "values/value_functions.h"

namespace vemo {
namespace {

// The function is bound with no arguments, so both parameters are ignored. PyBool_FromLong turns
// any nonzero result into True and zero into False, and returns a new reference to that singleton.
PyObject* py_writer_circuit_open(PyObject*, PyObject*) { return PyBool_FromLong(writer_circuit_open()); }

// Each docstring opens with "name(params)\n--\n\n". CPython takes the part before the "--" line as
// the function's __text_signature__, so inspect.signature can read the parameters, and only the
// text after the blank line shows as __doc__.
PyDoc_STRVAR(vemo_tool_is_idle_doc,
             "vemo_tool_is_idle()\n--\n\n"
             "Whether Vemo holds its tool ID only to stay armed between sessions.");

PyDoc_STRVAR(take_idle_monitor_doc,
             "take_idle_monitor()\n--\n\n"
             "Take over the armed tool's idle callbacks, if Vemo kept it armed.");

PyDoc_STRVAR(count_plain_containers_doc,
             "_count_plain_containers(value, limit)\n--\n\n"
             "Counts exact lists and dicts reachable through exact lists and dict values,\n"
             "with repeats, stopping at `limit`; runs no Python code; used by\n"
             "`vemo.serialize` to skip the shared-reference rule for small values.");

PyDoc_STRVAR(native_dump_msgpack_doc,
             "_native_dump_msgpack(value, lightweight_repr=False)\n--\n\n"
             "Encodes `value` with the native serializer used for traced frames, for\n"
             "comparison with `vemo.serialize.dump_msgpack`.");

PyDoc_STRVAR(native_construction_walk_state_doc,
             "_native_construction_walk_state()\n--\n\n"
             "Whether the native encoder uses the native construction walk (\"valid\" once it\n"
             "has agreed with `objects_under_construction` in this process).");

PyDoc_STRVAR(native_objects_under_construction_doc,
             "_native_objects_under_construction()\n--\n\n"
             "The native stack walk's answer to\n"
             "`vemo._construction.objects_under_construction()` for the caller's stack, or\n"
             "None where it leaves the answer to that function.");

PyDoc_STRVAR(validated_objects_under_construction_doc,
             "_validated_objects_under_construction()\n--\n\n"
             "The same as `_native_objects_under_construction()`, but None until the walk\n"
             "has been checked against `objects_under_construction` in this process.");

PyDoc_STRVAR(native_encode_in_progress_doc,
             "_native_encode_in_progress()\n--\n\n"
             "Whether this thread is inside a native encode.");

PyDoc_STRVAR(current_thread_hook_state_doc,
             "_current_thread_hook_state()\n--\n\n"
             "The calling thread's hook state byte, so tests can check that no mark or\n"
             "suspension leaks onto a thread.");

PyDoc_STRVAR(frame_local_doc,
             "_frame_local(frame, name)\n--\n\n"
             "`(frame.f_locals[name],)`, or None if `name` is unbound, without building the\n"
             "frame's locals dict, on CPython 3.12 and newer.");

PyDoc_STRVAR(repr_reuse_configure_doc,
             "_repr_reuse_configure(enabled=None, verify=None, stats=None)\n--\n\n"
             "Overrides `VEMO_REPR_REUSE`, `VEMO_REPR_REUSE_VERIFY` and\n"
             "`VEMO_REPR_REUSE_STATS`; reuse disabled by `VEMO_REPR_REUSE=0` at import\n"
             "cannot be enabled here, since its calibration runs only during the import.");

PyDoc_STRVAR(repr_reuse_stats_doc,
             "_repr_reuse_stats(reset=False)\n--\n\n"
             "Counters of cross-event repr reuse.");

PyDoc_STRVAR(reset_thread_hooks_after_fork_doc,
             "_reset_thread_hooks_after_fork()\n--\n\n"
             "Forget the calling thread's worker mark and suspension; only for the one thread\n"
             "of a forked child; returns whether the thread was marked as a worker.");

PyDoc_STRVAR(set_current_thread_vemo_worker_doc,
             "set_current_thread_vemo_worker(value)\n--\n\n"
             "Mark or unmark the calling thread as one of the recorder's own background\n"
             "workers, returning the previous value. The mark is per OS thread and dies with\n"
             "it. Marked threads are never recorded by any monitor or profiler, because the\n"
             "mark lives in the hook state byte every callback reads first.");

// Only the signature part is given here. register_monitor therefore gets a readable signature,
// including the name=None default, but an empty description.
PyDoc_STRVAR(register_monitor_doc, "register_monitor(db_path, config, source, one_trace_per_test, name=None)\n--\n\n");

PyDoc_STRVAR(register_noop_profiler_doc,
             "register_noop_profiler()\n--\n\n"
             "Registers a minimal profiler for comparison in benchmarking.");

PyDoc_STRVAR(register_profiler_doc,
             "register_profiler(profiler)\n--\n\n"
             "Hands the host's profiler object to `VemoProfiler::new_from_python`, stores the\n"
             "result on it and installs it as the calling thread's profile function with\n"
             "`PyEval_SetProfile`; when the configuration's `threading` is true, also on all\n"
             "threads started later, through `threading.setprofile` with the\n"
             "`register_threading_profiler` callback.");

// This has the same shape as register_monitor's docstring: a signature with nothing after it.
PyDoc_STRVAR(writer_circuit_open_doc, "writer_circuit_open()\n--\n\n");

// Added before the classes.
PyMethodDef IDLE_FUNCTIONS[] = {
    VEMO_NOARGS("vemo_tool_is_idle", py_vemo_tool_is_idle, vemo_tool_is_idle_doc),
    VEMO_NOARGS("take_idle_monitor", py_take_idle_monitor, take_idle_monitor_doc),
    {nullptr, nullptr, 0, nullptr},
};

// Added after the classes, in this order.
PyMethodDef FUNCTIONS[] = {
    VEMO_KEYWORDS("_count_plain_containers", py_count_plain_containers, count_plain_containers_doc),
    VEMO_NOARGS("_current_thread_hook_state", py_current_thread_hook_state, current_thread_hook_state_doc),
    VEMO_KEYWORDS("_frame_local", py_frame_local, frame_local_doc),
    VEMO_KEYWORDS("_native_dump_msgpack", py_native_dump_msgpack, native_dump_msgpack_doc),
    VEMO_NOARGS("_native_construction_walk_state", values::construction::py_native_construction_walk_state,
                native_construction_walk_state_doc),
    VEMO_NOARGS("_native_encode_in_progress", py_native_encode_in_progress, native_encode_in_progress_doc),
    VEMO_NOARGS("_native_objects_under_construction", values::construction::py_native_objects_under_construction,
                native_objects_under_construction_doc),
    VEMO_KEYWORDS("_repr_reuse_configure", values::py_repr_reuse_configure, repr_reuse_configure_doc),
    VEMO_KEYWORDS("_repr_reuse_stats", values::py_repr_reuse_stats, repr_reuse_stats_doc),
    VEMO_NOARGS("_reset_thread_hooks_after_fork", py_reset_thread_hooks_after_fork,
                reset_thread_hooks_after_fork_doc),
    VEMO_NOARGS("_validated_objects_under_construction",
                values::construction::py_validated_objects_under_construction,
                validated_objects_under_construction_doc),
    VEMO_KEYWORDS("register_monitor", py_register_monitor, register_monitor_doc),
    VEMO_NOARGS("register_noop_profiler", py_register_noop_profiler, register_noop_profiler_doc),
    VEMO_KEYWORDS("register_profiler", py_register_profiler, register_profiler_doc),
    VEMO_KEYWORDS("set_current_thread_vemo_worker", py_set_current_thread_vemo_worker,
                  set_current_thread_vemo_worker_doc),
    VEMO_NOARGS("writer_circuit_open", py_writer_circuit_open, writer_circuit_open_doc),
    {nullptr, nullptr, 0, nullptr},
};

// This takes a type getter's result directly. A null type becomes -1 without any error being set
// here, so the getter must leave its own exception for the failed import to report.
int add_type(PyObject* module, const char* name, PyTypeObject* type) {
    if (type == nullptr) {
        return -1;
    }
    // PyModule_AddObjectRef adds a new reference rather than stealing one, so the type keeps the
    // reference it already holds whether the add succeeds or fails.
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

// This runs as the Py_mod_exec slot, once for each module object created from MODULE_DEF.
// guard_entry gets -1 as its fallback result, which is the value CPython treats as a failed
// execution step. Each step returns -1 at its first failure without undoing earlier steps, so a
// failed import leaves a partly filled module that is never handed to the importer.
int exec_module(PyObject* module) noexcept {
    return guard_entry<int>(-1, [&] {
        // PyModule_AddFunctions reads the array up to its all-null sentinel entry. It turns each
        // entry into a builtin function bound to this module.
        if (PyModule_AddFunctions(module, IDLE_FUNCTIONS) < 0) {
            return -1;
        }
        // The || short-circuits, so when IdleMonitor cannot be added, vemo_monitor_type() is not
        // called at all.
        if (add_type(module, "IdleMonitor", idle_monitor_type()) < 0 ||
            add_type(module, "VemoMonitor", vemo_monitor_type()) < 0) {
            return -1;
        }
        // The table's entries become module attributes in the order they are listed. A failure
        // partway through leaves the earlier ones set on the module that is then abandoned.
        if (PyModule_AddFunctions(module, FUNCTIONS) < 0) {
            return -1;
        }
        // This call comes after every function and class is in place, and it has no failure path
        // here. Whatever it reads from the environment, the step goes on to repr reuse.
        values::construction::read_switches();
        // Reuse of reprs: its switches and its calibration, decided now.
        if (!values::repr_reuse_preload()) {
            return -1;
        }
        // Zero tells the import machinery that the execution step succeeded.
        return 0;
    });
}

// The {0, nullptr} entry tells CPython where the slots stop. This same array is what the export
// hook at the end of the file returns, so both ways of loading run exec_module.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Process-wide state (hook bytes, caches, the writer) is shared by all
    // users of the module, so one interpreter per process.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    VEMO_MOD_GIL_SLOT
    {0, nullptr},
};

// A slot table with no per-module state makes this multi-phase initialization: the import
// machinery creates the module from this definition and then runs exec_module on it. m_methods
// stays null because exec_module adds every function in a set order. Traverse, clear and free stay
// null since m_size is 0 and there is nothing to visit or release.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_vemo",
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vemo

extern "C" {

// The name must be PyInit_ followed by the module name _vemo. PyModuleDef_Init only readies
// MODULE_DEF and returns it as an object, so the module itself is created and executed afterwards
// through SLOTS.
PyMODINIT_FUNC PyInit__vemo(void) { return PyModuleDef_Init(&vemo::MODULE_DEF); }

// Entry point for interpreters that load modules through export hooks: the
// same definition's slot table, leading to the same execution step.
__attribute__((visibility("default"))) PyModuleDef_Slot* PyModExport__vemo(void) { return vemo::SLOTS; }

}
