#include "monitoring/monitor_type.h"

#include "support/heap_type.h"

namespace vemo {

namespace {

int monitor_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int monitor_clear(PyObject*) { return 0; }

void monitor_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    monitor_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot MONITOR_SLOTS[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(monitor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(monitor_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(monitor_dealloc)},
    {0, nullptr},
};

PyType_Spec MONITOR_SPEC = {
    "vemo._vemo.VemoMonitor",
    sizeof(MonitorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    MONITOR_SLOTS,
};

PyTypeObject* MONITOR_TYPE = nullptr;

}  // namespace

PyTypeObject* vemo_monitor_type() { return heap_type_once(MONITOR_TYPE, MONITOR_SPEC); }

}  // namespace vemo
