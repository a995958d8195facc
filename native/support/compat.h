// CPython version differences, in one place. Backports keep the official
// name of the newer API; wrappers are named for what they do. Nothing else
// in the tree tests PY_VERSION_HEX.
#pragma once

#ifndef Py_PYTHON_H
#error "include support/python.h instead of this header"
#endif

#if PY_VERSION_HEX < 0x030C0000
#error "Vemo needs CPython 3.12 or newer"
#endif

#include <cstddef>
#include <cstdint>

#include "base/initial_exec.h"

namespace vemo::compat {

inline constexpr bool PY_312 = PY_VERSION_HEX < 0x030D0000;

// The attribute `name` as found in the type's own dictionary or those of
// its bases, in method resolution order, without invoking descriptors and
// without raising; borrowed, or null when absent.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

// Whether Py_EnterRecursiveCall, called now, would let the caller in
// without raising: read from the thread state where the guard is a plain
// counter (3.12, 3.13), else found by entering and leaving it.
// `tstate` is the calling thread's state, for a caller that holds it.
inline bool recursion_guard_passes(PyThreadState* tstate) {
#if PY_VERSION_HEX < 0x030E0000
    if (tstate->c_recursion_remaining > 0) [[likely]] {
        return true;
    }
#endif
    (void)tstate;
    if (Py_EnterRecursiveCall("")) {
        PyErr_Clear();
        return false;
    }
    Py_LeaveRecursiveCall();
    return true;
}

inline bool recursion_guard_passes() { return recursion_guard_passes(PyThreadState_GET()); }

// The calling thread's state (null when it has none), as the interpreter's
// unchecked getter gives it.
inline PyThreadState* thread_state_by_call() noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyThreadState_UncheckedGet();
#else
    return PyThreadState_GetUnchecked();
#endif
}

// The getter thread_state_by_call calls, as a function pointer.
inline auto thread_state_getter() noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return &_PyThreadState_UncheckedGet;
#else
    return &PyThreadState_GetUnchecked;
#endif
}

namespace detail {
// The address of the interpreter's own thread-local that holds this
// thread's state, once found (see this_thread_state); null before that,
// and for good where it cannot be found.
inline constinit VEMO_INITIAL_EXEC thread_local PyThreadState* const* THREAD_STATE_SLOT = nullptr;
// this_thread_state when the slot is not known (yet).
PyThreadState* this_thread_state_slow() noexcept;
}  // namespace detail

// The calling thread's state (null when it has none), without the checks
// of PyThreadState_Get. The interpreter keeps it in a thread-local of its
// own, which it reaches through __tls_get_addr (a call into the loader)
// from a shared library: so on a thread's first call the variable's
// address is looked up once (the interpreter's thread-local block for this
// thread, as the loader reports it, holding the getter's result in exactly
// one word) and later calls read it directly. Where that lookup fails, the
// getter is called every time.
inline PyThreadState* this_thread_state() noexcept {
    if (PyThreadState* const* slot = detail::THREAD_STATE_SLOT) [[likely]] {
        return *slot;
    }
    return detail::this_thread_state_slow();
}

// Whether this thread reads its state from the interpreter's thread-local
// directly (for tests).
inline bool thread_state_read_directly() noexcept { return detail::THREAD_STATE_SLOT != nullptr; }

// Py_EnterRecursiveCall and Py_LeaveRecursiveCall for a caller that holds
// the thread state: where the guard is a plain counter (3.12, 3.13) it is
// counted in place, and the call made only when it would raise.
inline int enter_recursive_call(PyThreadState* tstate, const char* where) {
#if PY_VERSION_HEX < 0x030E0000
    if (tstate->c_recursion_remaining > 0) [[likely]] {
        --tstate->c_recursion_remaining;
        return 0;
    }
#endif
    (void)tstate;
    return Py_EnterRecursiveCall(where);
}

inline void leave_recursive_call(PyThreadState* tstate) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    ++tstate->c_recursion_remaining;
#else
    (void)tstate;
    Py_LeaveRecursiveCall();
#endif
}

// The UTF-8 text of a str, as PyUnicode_AsUTF8AndSize gives it, read in
// place from an ASCII-only compact str (whose characters are its UTF-8
// bytes) without the call. Null with an exception set when it has none.
inline const char* str_utf8(PyObject* text, Py_ssize_t* size) {
    if (PyUnicode_Check(text) && PyUnicode_IS_COMPACT_ASCII(text)) {
        *size = PyUnicode_GET_LENGTH(text);
        return static_cast<const char*>(PyUnicode_DATA(text));
    }
    return PyUnicode_AsUTF8AndSize(text, size);
}

// Whether a frame that the profile hook reports as returning None really
// returned. 3.13 and later pass no value at all for a frame left by an
// exception; 3.12 passes None then too, so there the frame's last
// instruction tells: a frame left by an exception did not stop at a return.
inline bool profile_return_is_a_return(PyFrameObject* frame) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    PyCodeObject* code = PyFrame_GetCode(frame);
    PyObject* bytes = PyCode_GetCode(code);
    Py_DECREF(code);
    if (bytes == nullptr) {
        PyErr_Clear();
        return true;
    }
    const int offset = PyFrame_GetLasti(frame);
    bool returned = true;
    if (offset >= 0 && offset < PyBytes_GET_SIZE(bytes)) {
        const auto op = static_cast<unsigned char>(PyBytes_AS_STRING(bytes)[offset]);
        // RETURN_VALUE and RETURN_CONST of 3.12 (its opcode.h, whose
        // macros would clash with ordinary names here).
        returned = op == 83 || op == 121;
    }
    Py_DECREF(bytes);
    return returned;
#else
    (void)frame;
    return true;
#endif
}


// Interpreter facts that repr reuse checks (values/repr_reuse.cpp). Each
// answers conservatively (reuse refused) where a version lacks the field.

// Whether the object is immortal (its reference count never changes).
inline bool is_immortal(PyObject* object) noexcept { return _Py_IsImmortal(object); }

// The dict's modification version: changes whenever the dict changes; 0
// where the interpreter does not keep one.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    _Py_COMP_DIAG_PUSH
    _Py_COMP_DIAG_IGNORE_DEPR_DECLS
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    _Py_COMP_DIAG_POP
#else
    (void)dict;
    return 0;
#endif
}

// Whether the thread has at least `c_frames` C recursion levels and
// `py_frames` Python recursion levels left before the interpreter raises
// RecursionError.
inline bool recursion_headroom(PyThreadState* tstate, int c_frames, int py_frames) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    return tstate->c_recursion_remaining >= c_frames && tstate->py_recursion_remaining >= py_frames;
#else
    (void)tstate, (void)c_frames, (void)py_frames;
    return false;
#endif
}

// The interpreter's frame evaluation function and the default one.
inline _PyFrameEvalFunction eval_frame_function() noexcept {
    return _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Get());
}
inline _PyFrameEvalFunction default_eval_frame_function() noexcept { return &_PyEval_EvalFrameDefault; }

// A new int equal to `value` (an exact int) that is not `value` itself
// (small ints excepted: they are shared and immortal).
inline PyObject* int_copy(PyObject* value) noexcept { return _PyLong_Copy(reinterpret_cast<PyLongObject*>(value)); }

// The qualified name of a generator, coroutine or async generator object
// (borrowed; its repr shows it), read in place where the interpreter's
// headers declare these objects (3.12, 3.13, which give all three the same
// head); null where they do not (generator_qualname_readable() says which).
inline constexpr bool generator_qualname_readable() noexcept { return PY_VERSION_HEX < 0x030E0000; }
inline PyObject* generator_qualname(PyObject* generator) noexcept {
#if PY_VERSION_HEX < 0x030E0000
    static_assert(offsetof(PyCoroObject, cr_qualname) == offsetof(PyGenObject, gi_qualname));
    static_assert(offsetof(PyAsyncGenObject, ag_qualname) == offsetof(PyGenObject, gi_qualname));
    return reinterpret_cast<PyGenObject*>(generator)->gi_qualname;
#else
    (void)generator;
    return nullptr;
#endif
}

}  // namespace vemo::compat

#if PY_VERSION_HEX < 0x030D0000

// Backports of the 3.13 API under its official names.

// Returns 1 and a new reference when found, 0 and NULL when absent, -1 with
// an exception set on error.
static inline int PyDict_GetItemRef(PyObject* mp, PyObject* key, PyObject** result) {
    PyObject* item = PyDict_GetItemWithError(mp, key);
    if (item != nullptr) {
        *result = Py_NewRef(item);
        return 1;
    }
    *result = nullptr;
    return PyErr_Occurred() ? -1 : 0;
}

static inline int PyDict_GetItemStringRef(PyObject* mp, const char* key, PyObject** result) {
    PyObject* key_obj = PyUnicode_FromString(key);
    if (key_obj == nullptr) {
        *result = nullptr;
        return -1;
    }
    int rc = PyDict_GetItemRef(mp, key_obj, result);
    Py_DECREF(key_obj);
    return rc;
}

static inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
    *result = PyObject_GetAttr(obj, name);
    if (*result != nullptr) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

static inline int PyMapping_GetOptionalItem(PyObject* obj, PyObject* key, PyObject** result) {
    *result = PyObject_GetItem(obj, key);
    if (*result != nullptr) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

static inline PyObject* PyList_GetItemRef(PyObject* list, Py_ssize_t index) {
    PyObject* item = PyList_GetItem(list, index);
    return item == nullptr ? nullptr : Py_NewRef(item);
}

static inline int PyWeakref_GetRef(PyObject* ref, PyObject** pobj) {
    if (!PyWeakref_Check(ref)) {
        *pobj = nullptr;
        PyErr_SetString(PyExc_TypeError, "expected a weakref");
        return -1;
    }
    PyObject* obj = PyWeakref_GetObject(ref);
    *pobj = obj == Py_None ? nullptr : Py_NewRef(obj);
    return *pobj != nullptr;
}

static inline PyObject* PyImport_AddModuleRef(const char* name) {
    PyObject* module = PyImport_AddModule(name);
    return module == nullptr ? nullptr : Py_NewRef(module);
}

static inline int Py_IsFinalizing(void) { return _Py_IsFinalizing(); }

#endif  // < 3.13

// Module slots that only some versions know.
#if defined(Py_mod_gil)
#define VEMO_MOD_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define VEMO_MOD_GIL_SLOT
#endif
