// The encoder's side of objects under construction: which values need the
// check, membership in the record's answer, and the placeholder texts that
// stand in for their reprs (from the host serializer, cached per type and
// thread).

#include <array>
#include <memory>

#include "base/thread_table.h"
#include "values/encoder.h"
#include "values/names.h"

namespace vemo::values {

namespace {

// One cached placeholder text per slot. The entry holds strong references
// to the type, its qualified name and the text; they are released when the
// slot is replaced, and left alone when the thread exits (the interpreter
// may be gone by then).
struct PlaceholderEntry {
    PyTypeObject* type = nullptr;
    PyObject* qualname = nullptr;
    Py_hash_t hash = 0;
    PyObject* text = nullptr;  // null: the type gets no placeholder
    unsigned int version = 0;
    bool lightweight = false;
};

using PlaceholderTable = ThreadTable<PlaceholderEntry, 64>;

PlaceholderEntry* placeholder_slot(PyTypeObject* type, bool lightweight) {
    PlaceholderEntry* table = PlaceholderTable::get();
    if (table == nullptr) {
        return nullptr;
    }
    auto address = reinterpret_cast<std::uintptr_t>(type);
    return &table[((address >> 4) & (PlaceholderTable::size - 1)) ^ static_cast<std::uintptr_t>(lightweight)];
}

// Host serializer functions, by their interned names.
PyObject* host_name(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);
    }
    return slot;
}

PyObject* UNDER_CONSTRUCTION_REPR = nullptr;
PyObject* METHOD_UNDER_CONSTRUCTION_REPR = nullptr;

// The result of a placeholder function: a str, or None (no placeholder).
bool placeholder_result(PyRef result, const char* function, PyRef& text) {
    if (!result) {
        return false;
    }
    if (result.get() == Py_None) {
        text = PyRef();
        return true;
    }
    if (!PyUnicode_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "%s() must return a str or None, not %.200s", function,
                     Py_TYPE(result.get())->tp_name);
        return false;
    }
    text = std::move(result);
    return true;
}

}  // namespace

bool NativeMsgpackEncoder::construction_default(PyObject* value, bool plain, Payload& payload, bool& found) {
    found = false;
    if (construction::check_off()) {
        return true;
    }
    const bool is_bound_method = Py_TYPE(value) == state_.method_type;
    PyObject* target = value;
    if (is_bound_method) {
        if (lightweight_) {
            return true;
        }
        target = PyMethod_GET_SELF(value);
    }
    if (is_bound_method || !plain || lightweight_) {
        // Objects whose description cannot run their own code need no
        // check: heap classes over object that keep object's attribute
        // access, __class__ and (unless lightweight) repr.
        PyTypeObject* type = Py_TYPE(target);
        if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
            return true;
        }
        PyTypeObject* base = type;
        while (base != nullptr && PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) {
            base = base->tp_base;
        }
        if (base == &PyBaseObject_Type && type->tp_getattro == PyBaseObject_Type.tp_getattro &&
            (lightweight_ || type->tp_repr == PyBaseObject_Type.tp_repr) &&
            compat::type_lookup(type, names::CLASS) == state_.object_class) {
            return true;
        }
    }
    PyRef text;
    if (!placeholder_if_under_construction(value, target, is_bound_method, text)) {
        return false;
    }
    if (!text) {
        return true;
    }
    if (!escaped_utf8_payload(text.get(), payload)) {
        return fail_python();
    }
    found = true;
    return true;
}

bool NativeMsgpackEncoder::placeholder_if_under_construction(PyObject* value, PyObject* target, bool is_bound_method,
                                                              PyRef& text) {
    text = PyRef();
    if (!construction_.ready) {
        if (construction_.answer.capacity() == 0) {
            construction_.answer = construction::take_spare_answer();
        }
        auto before_host = [](void* encoder) { return static_cast<NativeMsgpackEncoder*>(encoder)->set_profiler_flag(); };
        if (!construction::answer_for_record(state_, construction_.answer, before_host, this)) {
            return fail_python();
        }
        construction_.ready = true;
    }
    if (!construction::is_member(construction_.answer, target)) {
        return true;
    }
    if (!set_profiler_flag()) {
        return false;
    }
    if (is_bound_method) {
        PyObject* name = host_name(METHOD_UNDER_CONSTRUCTION_REPR, "_method_under_construction_repr");
        PyRef function;
        if (name == nullptr || !host_global(state_, name, function)) {
            return fail_python();
        }
        if (!placeholder_result(PyRef::steal(PyObject_CallOneArg(function.get(), value)),
                                "_method_under_construction_repr", text)) {
            return fail_python();
        }
        return true;
    }
    return placeholder_text(target, text);
}

// The placeholder text for an object of the target's type: from the
// thread's cache while the type, its version and its qualified name are
// unchanged, else from the host.
bool NativeMsgpackEncoder::placeholder_text(PyObject* target, PyRef& text) {
    PyTypeObject* type = Py_TYPE(target);
    PlaceholderEntry* slot = placeholder_slot(type, lightweight_);
    PyRef qualname = PyRef::steal(PyType_GetQualName(type));
    if (!qualname) {
        return fail_python();
    }
    const unsigned int version = type->tp_version_tag;
    if (slot != nullptr && slot->type == type && version != 0 && slot->version == version &&
        slot->qualname == qualname.get() && PyUnicode_CheckExact(qualname.get()) &&
        PyObject_Hash(qualname.get()) == slot->hash && slot->lightweight == lightweight_) {
        text = PyRef::borrow(slot->text);
        return true;
    }
    PyObject* name = host_name(UNDER_CONSTRUCTION_REPR, "_under_construction_repr");
    PyRef function;
    if (name == nullptr || !host_global(state_, name, function)) {
        return fail_python();
    }
    PyObject* args[] = {target, Py_False, lightweight_ ? Py_True : Py_False};
    if (!placeholder_result(PyRef::steal(PyObject_Vectorcall(function.get(), args, 3, nullptr)),
                            "_under_construction_repr", text)) {
        return fail_python();
    }
    if (slot == nullptr || version == 0 || type->tp_version_tag != version || !PyUnicode_CheckExact(qualname.get()) ||
        (text && !PyUnicode_CheckExact(text.get()))) {
        return true;
    }
    PyRef qualname_after = PyRef::steal(PyType_GetQualName(type));
    if (!qualname_after) {
        PyErr_Clear();
        return true;
    }
    if (qualname_after.get() != qualname.get()) {
        return true;
    }
    Py_hash_t hash = PyObject_Hash(qualname.get());
    if (hash == -1) {
        PyErr_Clear();
        return true;
    }
    PlaceholderEntry old = *slot;
    Py_INCREF(type);
    slot->type = type;
    slot->qualname = qualname.release();
    slot->hash = hash;
    slot->text = text.clone().release();
    slot->version = version;
    slot->lightweight = lightweight_;
    Py_XDECREF(reinterpret_cast<PyObject*>(old.type));
    Py_XDECREF(old.qualname);
    Py_XDECREF(old.text);
    return true;
}

}  // namespace vemo::values
