#include "values/builtin_reprs.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/utf8.h"
#include "values/names.h"

namespace vemo::values {

namespace {

constexpr const char* LOWER_DIGITS = "0123456789abcdef";
constexpr const char* UPPER_DIGITS = "0123456789ABCDEF";

// The UTF-8 text of a str, or nullopt (with no error left set) when it has
// none.
std::optional<std::string_view> str_text(PyObject* str) noexcept {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// A C name (tp_name, ml_name) as text, or nullopt when it is not UTF-8.
std::optional<std::string_view> c_text(const char* text) noexcept {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string_view view(text);
    if (!is_valid_utf8(view)) {
        return std::nullopt;
    }
    return view;
}

// The module and name the interpreter shows for a class: for a heap type
// the str under "__module__" in its own dictionary and its qualified name;
// for a static type the parts of its C name around the last dot, with
// "builtins" when there is no dot. `module` is unset when the class has
// none (no entry, not a str, or the lookup failed).
struct ClassNames {
    std::optional<std::string_view> module;
    std::string_view name;
    PyRef module_owner;  // keeps a heap type's module text alive
};

// False when a name has no UTF-8 form.
bool class_names(PyTypeObject* type, ClassNames& out) noexcept {
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
        PyRef dict = PyRef::steal(PyType_GetDict(type));
        if (dict) {
            PyObject* module = nullptr;
            if (PyDict_GetItemRef(dict.get(), names::MODULE, &module) < 0) {
                PyErr_Clear();
            }
            out.module_owner = PyRef::steal(module);
        } else {
            PyErr_Clear();
        }
        if (out.module_owner && PyUnicode_Check(out.module_owner.get())) {
            out.module = str_text(out.module_owner.get());
            if (!out.module) {
                return false;
            }
        }
        auto name = str_text(heap->ht_qualname);
        if (!name) {
            return false;
        }
        out.name = *name;
        return true;
    }
    auto full = c_text(type->tp_name);
    if (!full) {
        return false;
    }
    std::size_t dot = full->rfind('.');
    if (dot == std::string_view::npos) {
        out.module = std::string_view("builtins");
        out.name = *full;
    } else {
        out.module = full->substr(0, dot);
        out.name = full->substr(dot + 1);
    }
    return true;
}

bool shows_module(const ClassNames& names) noexcept { return names.module && *names.module != "builtins"; }

// Composes the text for `type` in `slot` when it can be kept there: a type
// with a version tag whose text fits; for a heap type, one whose text shows
// its module (the text of one that does not holds its `tp_name`, which
// assigning "__name__" changes).
bool fill_prefix(PyTypeObject* type, ObjectReprPrefix& slot) {
    const unsigned int version = type->tp_version_tag;
    if (version == 0) {
        return false;
    }
    const bool heap = (type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0;
    constexpr std::string_view TAIL = " object at ";
    // "module.qualname" of a heap type; a static type's C name is that same
    // text, or its bare name with the module "builtins".
    std::string_view head[3];
    ClassNames names;  // holds the module text
    if (heap) {
        if (!class_names(type, names) || !shows_module(names)) {
            return false;
        }
        head[0] = *names.module;
        head[1] = ".";
        head[2] = names.name;
    } else {
        auto name = c_text(type->tp_name);
        if (!name) {
            return false;
        }
        head[0] = *name;
    }
    std::size_t size = 1 + TAIL.size();
    for (std::string_view part : head) {
        size += part.size();
    }
    if (size > ObjectReprPrefix::CAPACITY) {
        return false;
    }
    char* at = slot.text;
    *at++ = '<';
    for (std::string_view part : head) {
        if (!part.empty()) {  // a static type's unused parts have no data
            std::memcpy(at, part.data(), part.size());
            at += part.size();
        }
    }
    std::memcpy(at, TAIL.data(), TAIL.size());
    PyObject* qualname = heap ? Py_NewRef(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname) : nullptr;
    Py_XSETREF(slot.qualname, qualname);
    slot.size = size;
    slot.type = type;
    slot.version = version;
    slot.stamp = 0;
    return true;
}

}  // namespace

constinit VEMO_INITIAL_EXEC thread_local ObjectReprPrefix* detail::OBJECT_PREFIXES = nullptr;

namespace {

// Owns the thread's table of kept texts; the strong references to
// qualified names the slots hold are left alone when the thread exits (the
// interpreter may be gone by then).
struct ObjectPrefixOwner {
    std::unique_ptr<ObjectReprPrefix[]> table{new ObjectReprPrefix[detail::OBJECT_PREFIX_SLOTS]()};
    ObjectPrefixOwner() { detail::OBJECT_PREFIXES = table.get(); }
    ~ObjectPrefixOwner() {
        detail::OBJECT_PREFIXES = nullptr;
        PREFIXES_GONE = true;
    }
    static constinit inline VEMO_INITIAL_EXEC thread_local bool PREFIXES_GONE = false;
};

}  // namespace

ObjectReprPrefix* detail::refill_object_prefix(PyTypeObject* type) {
    if (OBJECT_PREFIXES == nullptr) {
        if (ObjectPrefixOwner::PREFIXES_GONE) {
            return nullptr;
        }
        thread_local ObjectPrefixOwner owner;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(type);
    ObjectReprPrefix& slot = OBJECT_PREFIXES[((address >> 4) ^ (address >> 10)) & (OBJECT_PREFIX_SLOTS - 1)];
    if (!fill_prefix(type, slot)) {
        slot.type = nullptr;
        return nullptr;
    }
    return &slot;
}

namespace {

// A class as its default reprs name it: "module.qualname", or the type's
// own name for builtins. False when a name cannot be read.
bool append_class_text(PyTypeObject* type, ByteBuffer& out) {
    ClassNames names;
    if (!class_names(type, names)) {
        return false;
    }
    if (shows_module(names)) {
        out.append(*names.module);
        out.append(".");
        out.append(names.name);
        return true;
    }
    auto tp_name = c_text(type->tp_name);
    if (!tp_name) {
        return false;
    }
    out.append(*tp_name);
    return true;
}

BuiltinRepr object_repr(const PointerFormat& format, PyObject* value, ByteBuffer& out) {
    PyTypeObject* type = Py_TYPE(value);
    if (const ObjectReprPrefix* prefix = kept_object_prefix(type)) {
        out.append(prefix->text, prefix->size);
    } else {
        out.append("<");
        if (!append_class_text(type, out)) {
            return BuiltinRepr::NotHandled;
        }
        out.append(" object at ");
    }
    format.push(reinterpret_cast<std::uintptr_t>(value), out);
    out.append(">");
    return BuiltinRepr::InBuffer;
}

BuiltinRepr class_repr(PyObject* value, ByteBuffer& out) {
    auto* cls = reinterpret_cast<PyTypeObject*>(value);
    if (!PyType_Check(value) || cls->tp_name == nullptr) {
        return BuiltinRepr::NotHandled;
    }
    out.append("<class '");
    if (!append_class_text(cls, out)) {
        return BuiltinRepr::NotHandled;
    }
    out.append("'>");
    return BuiltinRepr::InBuffer;
}

BuiltinRepr function_repr(const PointerFormat& format, PyObject* value, ByteBuffer& out) {
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(value)->func_qualname;
    if (qualname == nullptr || !PyUnicode_Check(qualname)) {
        return BuiltinRepr::NotHandled;
    }
    auto text = str_text(qualname);
    if (!text) {
        return BuiltinRepr::NotHandled;
    }
    out.append("<function ");
    out.append(*text);
    out.append(" at ");
    format.push(reinterpret_cast<std::uintptr_t>(value), out);
    out.append(">");
    return BuiltinRepr::InBuffer;
}

BuiltinRepr builtin_function_repr(const PointerFormat& format, PyObject* value, ByteBuffer& out) {
    auto* function = reinterpret_cast<PyCFunctionObject*>(value);
    auto name = c_text(function->m_ml == nullptr ? nullptr : function->m_ml->ml_name);
    if (!name) {
        return BuiltinRepr::NotHandled;
    }
    PyObject* self = function->m_self;
    if (self == nullptr || PyModule_Check(self)) {
        out.append("<built-in function ");
        out.append(*name);
        out.append(">");
        return BuiltinRepr::InBuffer;
    }
    auto self_type = c_text(Py_TYPE(self)->tp_name);
    if (!self_type) {
        return BuiltinRepr::NotHandled;
    }
    out.append("<built-in method ");
    out.append(*name);
    out.append(" of ");
    out.append(*self_type);
    out.append(" object at ");
    format.push(reinterpret_cast<std::uintptr_t>(self), out);
    out.append(">");
    return BuiltinRepr::InBuffer;
}

// "<generator object QUALNAME at 0x...>" and the like: the interpreter
// formats the qualified name with str(), which is the name itself when it
// is exactly a str ("__qualname__" accepts any str).
BuiltinRepr generator_repr(const PointerFormat& format, std::string_view kind, PyObject* value, ByteBuffer& out) {
    PyObject* qualname = compat::generator_qualname(value);
    if (qualname == nullptr || !PyUnicode_CheckExact(qualname)) {
        return BuiltinRepr::NotHandled;
    }
    Py_ssize_t size = 0;
    const char* text = compat::str_utf8(qualname, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return BuiltinRepr::NotHandled;
    }
    out.append("<");
    out.append(kind);
    out.append(" object ");
    out.append(text, static_cast<std::size_t>(size));
    out.append(" at ");
    format.push(reinterpret_cast<std::uintptr_t>(value), out);
    out.append(">");
    return BuiltinRepr::InBuffer;
}

// The decimal text of an exact int that fits 64 bits, appended; false
// (nothing appended) otherwise.
bool append_small_int(PyObject* value, ByteBuffer& out) {
    if (value == nullptr || !PyLong_CheckExact(value)) {
        return false;
    }
    long long number = 0;
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
        number = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
    } else {
        int overflow = 0;
        number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    (void)ec;
    out.append(digits, static_cast<std::size_t>(end - digits));
    return true;
}

// "range(start, stop)", with ", step" when the step is not 1.
BuiltinRepr range_repr(const RangeFields& fields, PyObject* value, ByteBuffer& out) {
    auto field = [value](Py_ssize_t offset) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value) + offset);
    };
    PyObject* step = field(fields.step);
    out.append("range(");
    if (!append_small_int(field(fields.start), out)) {
        return BuiltinRepr::NotHandled;
    }
    out.append(", ");
    if (!append_small_int(field(fields.stop), out)) {
        return BuiltinRepr::NotHandled;
    }
    if (step == nullptr || !PyLong_CheckExact(step)) {
        return BuiltinRepr::NotHandled;
    }
    // The interpreter leaves the step out when it reads as the index 1.
    int overflow = 0;
    if (PyLong_AsLongLongAndOverflow(step, &overflow) != 1 || overflow != 0) {
        out.append(", ");
        if (!append_small_int(step, out)) {
            return BuiltinRepr::NotHandled;
        }
    }
    out.append(")");
    return BuiltinRepr::InBuffer;
}

// Where the range type's members "start", "stop" and "step" are: object
// members that are never unset.
std::optional<RangeFields> find_range_fields() {
    Py_ssize_t offsets[3] = {-1, -1, -1};
    constexpr const char* NAMES[3] = {"start", "stop", "step"};
    for (const PyMemberDef* member = PyRange_Type.tp_members; member != nullptr && member->name != nullptr;
         ++member) {
        for (int i = 0; i < 3; ++i) {
            if (std::strcmp(member->name, NAMES[i]) == 0 && member->type == Py_T_OBJECT_EX && member->offset > 0 &&
                static_cast<std::size_t>(member->offset) + sizeof(PyObject*) <=
                    static_cast<std::size_t>(PyRange_Type.tp_basicsize)) {
                offsets[i] = member->offset;
            }
        }
    }
    if (offsets[0] < 0 || offsets[1] < 0 || offsets[2] < 0) {
        return std::nullopt;
    }
    return RangeFields{offsets[0], offsets[1], offsets[2]};
}

}  // namespace

void PointerFormat::push(std::uintptr_t value, ByteBuffer& out) const {
    char text[MAX_SIZE];
    std::size_t n = write(value, text);
    out.append(text, n);
}

std::optional<PointerFormat> PointerFormat::probe() {
    static constexpr std::uintptr_t SAMPLES[] = {
        1, 0xAB, 0x1234ABCD, (std::uintptr_t{1} << 60) - 1, ~std::uintptr_t{0},
    };
    static constexpr PointerFormat CANDIDATES[] = {
        {LOWER_DIGITS, 1},
        {LOWER_DIGITS, 16},
        {UPPER_DIGITS, 1},
        {UPPER_DIGITS, 16},
    };
    PyRef printed[std::size(SAMPLES)];
    for (std::size_t i = 0; i < std::size(SAMPLES); ++i) {
        printed[i] = PyRef::steal(PyUnicode_FromFormat("%p", reinterpret_cast<void*>(SAMPLES[i])));
        if (!printed[i]) {
            PyErr_Clear();
            return std::nullopt;
        }
    }
    for (const PointerFormat& candidate : CANDIDATES) {
        bool all = true;
        for (std::size_t i = 0; i < std::size(SAMPLES) && all; ++i) {
            ByteBuffer mine;
            candidate.push(SAMPLES[i], mine);
            auto theirs = str_text(printed[i].get());
            all = theirs && *theirs == mine.view();
        }
        if (all) {
            return candidate;
        }
    }
    return std::nullopt;
}

BuiltinReprs BuiltinReprs::create() {
    BuiltinReprs reprs;
    reprs.pointer_format = PointerFormat::probe();
    reprs.object_repr = PyBaseObject_Type.tp_repr;
    reprs.type_repr = PyType_Type.tp_repr;
    reprs.function_repr = PyFunction_Type.tp_repr;
    reprs.builtin_function_repr = PyCFunction_Type.tp_repr;
    reprs.generators = compat::generator_qualname_readable();
    reprs.range_fields = find_range_fields();
    return reprs;
}

BuiltinRepr builtin_repr(const BuiltinReprs& reprs, PyObject* value, ByteBuffer& buffer) {
    if (!reprs.pointer_format) {
        return BuiltinRepr::NotHandled;
    }
    const PointerFormat& format = *reprs.pointer_format;
    reprfunc slot = Py_TYPE(value)->tp_repr;
    std::size_t start = buffer.size();
    BuiltinRepr result = BuiltinRepr::NotHandled;
    if (slot == reprs.object_repr) {
        result = object_repr(format, value, buffer);
    } else if (slot == reprs.type_repr) {
        result = class_repr(value, buffer);
    } else if (slot == reprs.function_repr) {
        result = function_repr(format, value, buffer);
    } else if (slot == reprs.builtin_function_repr) {
        result = builtin_function_repr(format, value, buffer);
    } else if (!reprs.covers(Py_TYPE(value))) {
        // not one of these
    } else if (Py_TYPE(value) == &PyRange_Type) {
        result = range_repr(*reprs.range_fields, value, buffer);
    } else if (Py_TYPE(value) == &PyGen_Type) {
        result = generator_repr(format, "generator", value, buffer);
    } else if (Py_TYPE(value) == &PyCoro_Type) {
        result = generator_repr(format, "coroutine", value, buffer);
    } else if (Py_TYPE(value) == &PyAsyncGen_Type) {
        result = generator_repr(format, "async_generator", value, buffer);
    }
    if (result == BuiltinRepr::NotHandled) {
        buffer.truncate(start);
    }
    return result;
}

}  // namespace vemo::values
