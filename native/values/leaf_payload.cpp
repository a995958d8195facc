// Values without a structural encoding: tuples and sets as extension
// payloads, dict subclasses as the map of their copy, and the typed leaves
// (dates, times, large ints, decimals, unevaluated querysets) tried in
// order before the repr.

#include "values/encoder.h"
#include "values/names.h"
#include "values/type_ladder.h"

namespace vemo::values {

// isinstance(obj, cls) without running the object's code where that can be
// avoided: exact type, then the subtype test when `cls` is exactly a type,
// and the interpreter's isinstance (which may call a custom `__class__`)
// only when the object's type does not use object's own `__getattribute__`
// and `__class__`.
class NativeMsgpackEncoder::InstanceTest {
public:
    InstanceTest(const SerializerState& state, PyObject* obj) noexcept : state_(state), obj_(obj) {}

    // 1 yes, 0 no, -1 with an exception set.
    int is_instance(PyObject* cls) {
        PyTypeObject* type = Py_TYPE(obj_);
        if (reinterpret_cast<PyObject*>(type) == cls) {
            return 1;
        }
        if (Py_TYPE(cls) == &PyType_Type && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) {
            return 1;
        }
        if (uses_base_descriptors()) {
            return 0;
        }
        return PyObject_IsInstance(obj_, cls);
    }

    int is_instance(PyTypeObject* cls) { return is_instance(reinterpret_cast<PyObject*>(cls)); }

private:
    bool uses_base_descriptors() noexcept {
        if (!known_) {
            PyTypeObject* type = Py_TYPE(obj_);
            base_descriptors_ = compat::type_lookup(type, names::GETATTRIBUTE) == state_.object_getattribute &&
                                compat::type_lookup(type, names::CLASS) == state_.object_class;
            known_ = true;
        }
        return base_descriptors_;
    }

    const SerializerState& state_;
    PyObject* obj_;
    bool known_ = false;
    bool base_descriptors_ = false;
};

bool NativeMsgpackEncoder::write_unsupported_leaf(PyObject* obj, std::int32_t depth) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyTuple_Type) {
        if (careful_ && in_progress_.contains(obj)) {
            return write_cycle_marker("(...)");
        }
        return pack_extension(obj, ext::TUPLE);
    }
    if (type->tp_repr == state_.builtin_reprs.object_repr && !lightweight_ && !host_seen_) {
        Shortcut shortcut = write_default_repr(obj);
        if (shortcut != Shortcut::NotTaken) {
            return shortcut == Shortcut::Written;
        }
    }
    unsupported_leaf_seen_ = true;
    std::size_t start = out_->size();
    Payload payload;
    // Objects still inside their constructor get a placeholder instead of
    // their repr: the check goes before the repr of a type whose repr is
    // not object's, and before a bound method's.
    if (type == state_.method_type || type_ladder::is_plain(state_, type, lightweight_)) {
        // Outside lightweight mode the repr of a plain value is built
        // natively or runs host code; repr_text raises the profiler flag
        // just before the latter.
        if ((lightweight_ || type == state_.method_type) && !set_profiler_flag()) {
            return false;
        }
        if (type == state_.method_type || type->tp_repr != PyBaseObject_Type.tp_repr) {
            bool found = false;
            if (!construction_default(obj, type != state_.method_type, payload, found)) {
                return write_leaf(obj, start, false, ext::REPR, payload);
            }
            if (found) {
                return write_payload(ext::REPR, payload);
            }
        }
        bool ok = unmatched_leaf_payload(obj, payload);
        return write_leaf(obj, start, ok, ext::REPR, payload);
    }
    if (!set_profiler_flag()) {
        return false;
    }
    InstanceTest test(state_, obj);
    struct Structural {
        PyTypeObject* cls;
        std::uint8_t code;
        const char* marker;
    };
    static const Structural STRUCTURAL[] = {
        {&PyTuple_Type, ext::TUPLE, "(...)"},
        {&PySet_Type, ext::SET, "set(...)"},
        {&PyFrozenSet_Type, ext::FROZENSET, "frozenset(...)"},
    };
    for (const Structural& kind : STRUCTURAL) {
        int found = test.is_instance(kind.cls);
        if (found < 0) {
            return write_leaf(obj, start, fail_python(), 0, payload);
        }
        if (found) {
            if (careful_ && in_progress_.contains(obj)) {
                return write_cycle_marker(kind.marker);
            }
            return pack_extension(obj, kind.code);
        }
    }
    int is_dict = test.is_instance(&PyDict_Type);
    if (is_dict < 0) {
        return write_leaf(obj, start, fail_python(), 0, payload);
    }
    if (is_dict) {
        return pack_dict_copy_tracked(obj, depth);
    }
    std::uint8_t code = ext::REPR;
    bool ok = default_leaf_payload(obj, test, payload, code);
    return write_leaf(obj, start, ok, code, payload);
}

bool NativeMsgpackEncoder::write_leaf(PyObject* obj, std::size_t start, bool computed, std::uint8_t code,
                                      Payload& payload) {
    if (!computed) {
        out_->truncate(start);
        // The replacement texts may come from host code.
        if (!set_profiler_flag()) {
            return false;
        }
        return handle_default_error(obj);
    }
    return write_payload(code, payload);
}

// A dict subclass (or another dict instance) is written as the map of
// dict(value). The instance stays on the in-progress stack while its copy
// is written, so that a copy that reaches the instance again is caught.
bool NativeMsgpackEncoder::pack_dict_copy_tracked(PyObject* instance, std::int32_t depth) {
    if (in_progress_.contains(instance)) {
        if (careful_) {
            return write_cycle_marker("{...}");
        }
        return fail(PyExc_ValueError, "recursion limit exceeded.");
    }
    defer_interrupt();
    PyRef copy = PyRef::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), instance));
    if (!copy) {
        return fail_python();
    }
    in_progress_.push(instance);
    bool ok = true;
    if (!(copy_depth_ == 0 && ext_depth_ == 0 && write_shared_reference_or_count(copy.get()))) {
        if (over_budget(2 * static_cast<std::uint64_t>(PyDict_GET_SIZE(copy.get())))) {
            ok = fail_over_budget();
        } else {
            ++copy_depth_;
            ok = pack_dict_body(copy.get(), depth);
            --copy_depth_;
        }
    }
    in_progress_.pop();
    return ok;
}

bool NativeMsgpackEncoder::default_leaf_payload(PyObject* obj, InstanceTest& test, Payload& payload,
                                                std::uint8_t& code) {
    defer_interrupt();
    struct Dated {
        PyObject** name;
        std::uint8_t code;
    };
    static const Dated DATED[] = {
        {&names::DATETIME, ext::DATETIME},
        {&names::DATE, ext::DATE},
        {&names::TIME, ext::TIME},
    };
    for (const Dated& kind : DATED) {
        PyRef cls;
        if (!host_global(state_, *kind.name, cls)) {
            return fail_python();
        }
        int found = test.is_instance(cls.get());
        if (found < 0) {
            return fail_python();
        }
        if (found) {
            PyRef text = PyRef::steal(PyObject_CallMethodNoArgs(obj, names::ISOFORMAT));
            if (!text || !utf8_payload(text.get(), payload)) {
                return fail_python();
            }
            code = kind.code;
            return true;
        }
    }
    int is_int = test.is_instance(&PyLong_Type);
    if (is_int < 0) {
        return fail_python();
    }
    if (is_int) {
        code = ext::INT;
        return int_payload(obj, payload);
    }
    PyRef decimal;
    if (!host_global(state_, names::DECIMAL, decimal)) {
        return fail_python();
    }
    int is_decimal = test.is_instance(decimal.get());
    if (is_decimal < 0) {
        return fail_python();
    }
    if (is_decimal) {
        PyRef text = PyRef::steal(PyObject_Str(obj));
        if (!text || !utf8_payload(text.get(), payload)) {
            return fail_python();
        }
        code = ext::DECIMAL;
        return true;
    }
    code = ext::REPR;
    if (!lightweight_) {
        bool matched = false;
        if (!queryset_payload(obj, test, payload, matched)) {
            return false;
        }
        if (matched) {
            return true;
        }
    }
    if (Py_TYPE(obj)->tp_repr != PyBaseObject_Type.tp_repr) {
        bool found = false;
        if (!construction_default(obj, false, payload, found)) {
            return false;
        }
        if (found) {
            return true;
        }
    }
    return unmatched_leaf_payload(obj, payload);
}

// value.to_bytes((value.bit_length() + 7) // 8 + 1, "big", signed=True),
// computed with the value's own methods as the host serializer does.
bool NativeMsgpackEncoder::int_payload(PyObject* obj, Payload& payload) {
    PyRef bits = PyRef::steal(PyObject_CallMethodNoArgs(obj, names::BIT_LENGTH));
    if (!bits) {
        return fail_python();
    }
    if (Py_TYPE(obj) == &PyLong_Type && budget_) {
        // An exact int's bit length is an exact int: no code runs here.
        unsigned long long n = PyLong_AsUnsignedLongLong(bits.get());
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return fail_over_budget();
        }
        if (n / 8 > remaining_budget()) {
            return fail_over_budget();
        }
    }
    PyRef seven = PyRef::steal(PyLong_FromLong(7));
    PyRef eight = PyRef::steal(PyLong_FromLong(8));
    PyRef one = PyRef::steal(PyLong_FromLong(1));
    if (!seven || !eight || !one) {
        return fail_python();
    }
    PyRef length = PyRef::steal(PyNumber_Add(bits.get(), seven.get()));
    if (length) {
        length = PyRef::steal(PyNumber_FloorDivide(length.get(), eight.get()));
    }
    if (length) {
        length = PyRef::steal(PyNumber_Add(length.get(), one.get()));
    }
    if (!length) {
        return fail_python();
    }
    PyObject* args[] = {obj, length.get(), names::BIG, Py_True};
    PyRef bytes = PyRef::steal(PyObject_VectorcallMethod(names::TO_BYTES, args, 3, names::SIGNED_KWNAMES));
    if (!bytes || !bytes_payload(std::move(bytes), payload)) {
        return fail_python();
    }
    return true;
}

// An unevaluated Django queryset is described without evaluating it.
bool NativeMsgpackEncoder::queryset_payload(PyObject* obj, InstanceTest& test, Payload& payload, bool& matched) {
    PyRef checked;
    if (!host_global(state_, names::QUERYSET_CHECKED, checked)) {
        return fail_python();
    }
    int truth = PyObject_IsTrue(checked.get());
    if (truth < 0) {
        return fail_python();
    }
    PyRef queryset;
    if (truth) {
        if (!host_global(state_, names::QUERYSET, queryset)) {
            return fail_python();
        }
    } else if (!type_ladder::queryset_module_loaded(state_)) {
        // The getter would answer None without the module.
        return true;
    } else {
        PyRef getter;
        if (!host_global(state_, names::GET_QUERYSET_CLASS, getter)) {
            return fail_python();
        }
        queryset = PyRef::steal(PyObject_CallNoArgs(getter.get()));
        if (!queryset) {
            return fail_python();
        }
    }
    if (queryset.get() == Py_None) {
        return true;
    }
    int found = test.is_instance(queryset.get());
    if (found < 0) {
        return fail_python();
    }
    if (!found) {
        return true;
    }
    PyRef cache = PyRef::steal(PyObject_GetAttr(obj, names::RESULT_CACHE));
    if (!cache) {
        return fail_python();
    }
    if (cache.get() != Py_None) {
        return true;
    }
    PyRef model = PyRef::steal(PyObject_GetAttr(obj, names::MODEL));
    PyRef field = model ? format_field(model.get()) : PyRef();
    PyRef prefix = field ? PyRef::steal(PyUnicode_FromString("Unevaluated queryset for: ")) : PyRef();
    PyRef text = prefix ? concat_text({prefix.get(), field.get()}) : PyRef();
    if (!text || !utf8_payload(text.get(), payload)) {
        return fail_python();
    }
    matched = true;
    return true;
}

}  // namespace vemo::values
