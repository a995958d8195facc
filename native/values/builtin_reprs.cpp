#include "values/builtin_reprs.h"

#include <bit>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/thread_table.h"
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

using PrefixTable = ThreadTable<ObjectReprPrefix, 16>;

// The slot for `type` in the thread's table, or null while the thread is
// exiting.
ObjectReprPrefix* prefix_slot(PyTypeObject* type) noexcept {
    ObjectReprPrefix* table = PrefixTable::get();
    if (table == nullptr) [[unlikely]] {
        return nullptr;
    }
    auto address = reinterpret_cast<std::uintptr_t>(type);
    return &table[((address >> 4) ^ (address >> 10)) & (PrefixTable::size - 1)];
}

// Whether the UTF-8 text of `str` is `size` bytes equal to `text`.
bool str_equals(PyObject* str, const char* text, std::size_t size) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) != size) {
            return false;
        }
        // Qualified names are short: compared in place.
        const char* data = static_cast<const char*>(PyUnicode_DATA(str));
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] != text[i]) {
                return false;
            }
        }
        return true;
    }
    auto view = str_text(str);
    return view && view->size() == size && std::memcmp(view->data(), text, size) == 0;
}

// Whether `slot` holds the text for `type` as it is now.
bool prefix_current(const ObjectReprPrefix& slot, PyTypeObject* type) noexcept {
    if (type->tp_version_tag == 0 || slot.type != type || slot.version != type->tp_version_tag) {
        return false;
    }
    return str_equals(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname, slot.text + slot.qualname_at,
                      slot.qualname_size);
}

// Composes the text for `type` in `slot` when it can be kept there: a heap
// type with a version tag whose text shows its module and fits.
bool fill_prefix(PyTypeObject* type, ObjectReprPrefix& slot) {
    const unsigned int version = type->tp_version_tag;
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 || version == 0) {
        return false;
    }
    ClassNames names;
    if (!class_names(type, names) || !shows_module(names)) {
        return false;
    }
    constexpr std::string_view TAIL = " object at ";
    const std::size_t size = 1 + names.module->size() + 1 + names.name.size() + TAIL.size();
    if (size > ObjectReprPrefix::CAPACITY) {
        return false;
    }
    char* at = slot.text;
    *at++ = '<';
    std::memcpy(at, names.module->data(), names.module->size());
    at += names.module->size();
    *at++ = '.';
    std::memcpy(at, names.name.data(), names.name.size());
    at += names.name.size();
    std::memcpy(at, TAIL.data(), TAIL.size());
    slot.size = size;
    slot.qualname_at = 1 + names.module->size() + 1;
    slot.qualname_size = names.name.size();
    slot.type = type;
    slot.version = version;
    slot.stamp = 0;
    return true;
}

}  // namespace

ObjectReprPrefix* kept_object_prefix(PyTypeObject* type) {
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) {
        return nullptr;
    }
    ObjectReprPrefix* slot = prefix_slot(type);
    if (slot == nullptr) {
        return nullptr;
    }
    if (prefix_current(*slot, type)) {
        return slot;
    }
    if (!fill_prefix(type, *slot)) {
        slot->type = nullptr;
        return nullptr;
    }
    return slot;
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
    }
    if (result == BuiltinRepr::NotHandled) {
        buffer.truncate(start);
    }
    return result;
}

}  // namespace vemo::values
