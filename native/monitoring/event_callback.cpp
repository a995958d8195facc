#include "monitoring/event_callback.h"

#include <cstddef>

#include "support/heap_type.h"

namespace vemo {

namespace {

using FastKeywordsFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct EventCallbackObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* method;  // the bound method (owned); keeps `self` alive
    PyObject* self;
    FastKeywordsFunction function;
};

EventCallbackObject* callback_of(PyObject* callable) { return reinterpret_cast<EventCallbackObject*>(callable); }

// Calls the method's C function as the builtin method would, without its
// recursion check: the interpreter calls event callbacks with the thread
// marked as tracing, so they are never re-entered on it, and what they run
// of the program's own code (a repr) goes through calls that check the
// recursion depth themselves. The function turns its own C++ exceptions into
// Python ones and parses keywords and argument errors as the method does.
PyObject* event_callback_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                    PyObject* kwnames) {
    EventCallbackObject* callback = callback_of(callable);
    return callback->function(callback->self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

void event_callback_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(callback_of(self)->method);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* event_callback_repr(PyObject* self) {
    return PyUnicode_FromFormat("<vemo event callback %R>", callback_of(self)->method);
}

PyMemberDef EVENT_CALLBACK_MEMBERS[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(EventCallbackObject, vectorcall), Py_READONLY, nullptr},
    {"__wrapped__", Py_T_OBJECT_EX, offsetof(EventCallbackObject, method), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot EVENT_CALLBACK_SLOTS[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_callback_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(event_callback_repr)},
    {Py_tp_members, EVENT_CALLBACK_MEMBERS},
    {0, nullptr},
};

// No GC: a callback refers only to its method, and nothing a monitor holds
// refers back to the callbacks sys.monitoring keeps.
PyType_Spec EVENT_CALLBACK_SPEC = {
    "vemo._vemo.EventCallback",
    sizeof(EventCallbackObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    EVENT_CALLBACK_SLOTS,
};

PyTypeObject* EVENT_CALLBACK_TYPE = nullptr;

}  // namespace

PyObject* new_event_callback(PyObject* method) {
    constexpr int FLAGS = METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS | METH_METHOD;
    if (!PyCFunction_Check(method) || PyCFunction_GET_SELF(method) == nullptr ||
        (PyCFunction_GET_FLAGS(method) & FLAGS) != (METH_FASTCALL | METH_KEYWORDS)) {
        PyErr_Format(PyExc_TypeError, "an event callback needs a bound builtin method taking fast keywords, not %R",
                     method);
        return nullptr;
    }
    PyTypeObject* type = heap_type_once(EVENT_CALLBACK_TYPE, EVENT_CALLBACK_SPEC);
    if (type == nullptr) {
        return nullptr;
    }
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) {
        return nullptr;
    }
    EventCallbackObject* callback = callback_of(object);
    callback->vectorcall = event_callback_vectorcall;
    callback->method = Py_NewRef(method);
    callback->self = PyCFunction_GET_SELF(method);
    callback->function = reinterpret_cast<FastKeywordsFunction>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(method)));
    return object;
}

}  // namespace vemo
