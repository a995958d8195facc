#include "monitoring/idle_monitor_type.h"

#include "support/heap_type.h"

namespace vemo {

namespace {

int idle_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int idle_clear(PyObject*) { return 0; }

void idle_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    idle_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

const char IDLE_MONITOR_DOC[] =
    "Holds the sys.monitoring callbacks registered between recording sessions.\n"
    "\n"
    "It shares the ended session's idle filter, so the monitor itself can be dropped\n"
    "while the tool stays armed. The unwind and throw events get no callback here,\n"
    "because the interpreter cannot disable them per location.";

PyType_Slot IDLE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(IDLE_MONITOR_DOC)},
    {Py_tp_traverse, reinterpret_cast<void*>(idle_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(idle_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(idle_dealloc)},
    {0, nullptr},
};

PyType_Spec IDLE_SPEC = {
    "vemo._vemo.IdleMonitor",
    sizeof(IdleMonitorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    IDLE_SLOTS,
};

PyTypeObject* IDLE_MONITOR_TYPE = nullptr;

}  // namespace

PyTypeObject* idle_monitor_type() { return heap_type_once(IDLE_MONITOR_TYPE, IDLE_SPEC); }

}  // namespace vemo
