// Wrappers that make a C++ function safe to hand to CPython as a method:
// any C++ exception escaping the body becomes a Python exception.
#pragma once

#include "support/errors.h"

namespace vemo {

// Each instantiation is a separate function for one wrapped F, so its address can sit in a
// PyMethodDef; F's result passes through unchanged, and an escaping C++ exception yields null with
// a Python exception set.
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* entry_noargs(PyObject* self, PyObject* unused) noexcept {
    return guard_entry<PyObject*>(nullptr, [&] { return F(self, unused); });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyObject* entry_keywords(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return guard_entry<PyObject*>(nullptr, [&] { return F(self, args, kwargs); });
}

// `args` points at `nargs` positional arguments, as METH_FASTCALL passes them.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t)>
PyObject* entry_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guard_entry<PyObject*>(nullptr, [&] { return F(self, args, nargs); });
}

// `kwnames` holds the keyword names whose values follow the positional ones in `args`.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* entry_fastcall_keywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
    return guard_entry<PyObject*>(nullptr, [&] { return F(self, args, nargs, kwnames); });
}

}  // namespace vemo

// PyMethodDef entries for the wrappers above.
#define VEMO_NOARGS(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(&::vemo::entry_noargs<fn>), METH_NOARGS, doc}
// Casting through void(*)() lets a three- or four-parameter function be stored as PyCFunction;
// CPython calls it with the signature its flags name, so each macro's flags must match its
// wrapper.
#define VEMO_KEYWORDS(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::vemo::entry_keywords<fn>)), METH_VARARGS | METH_KEYWORDS, doc}
#define VEMO_FASTCALL(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::vemo::entry_fastcall<fn>)), METH_FASTCALL, doc}
#define VEMO_FASTCALL_KEYWORDS(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::vemo::entry_fastcall_keywords<fn>)), METH_FASTCALL | METH_KEYWORDS, doc}
