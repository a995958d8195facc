// Reprs of leaves: through the encoder's memo, natively for the four
// common built-in reprs, composed for bound methods, and the lightweight
// text that runs no `__repr__` at all.

#include <charconv>
#include <cstring>

#include "base/internal_error.h"
#include "base/msgpack_write.h"
#include "values/default_text.h"
#include "values/encoder.h"
#include "values/names.h"
#include "values/type_ladder.h"

namespace vemo::values {

namespace {

constexpr const char* REPR_WHERE = " while getting the repr of an object";

// The UTF-8 text of a str, or null with no error left set.
const char* str_utf8(PyObject* str, std::size_t& size) noexcept {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &n);
    if (data == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    size = static_cast<std::size_t>(n);
    return data;
}

}  // namespace

NativeMsgpackEncoder::OwnedObjects::~OwnedObjects() {
    for (PyObject* object : objects) {
        Py_DECREF(object);
    }
}

// Each object written by write_default_repr enters the memo (unless it is
// there already, or the memo is full) with the text it was written with:
// its class's text cannot have changed since, as no Python code ran.
void NativeMsgpackEncoder::remember_default_reprs() {
    InlineStack<PyObject*, 8>& objects = default_reprs_.objects;
    if (!memo_) {
        memo_.emplace();
    }
    ReprMemo& memo = *memo_;
    for (PyObject* object : objects) {
        if (!memo.full() && memo.find(object) == nullptr) {
            ByteBuffer& buffer = memo.buffer();
            std::size_t at = buffer.size();
            if (builtin_repr(state_.builtin_reprs, object, buffer) == BuiltinRepr::InBuffer) {
                memo.remember(object, MemoText{nullptr, at, buffer.size() - at});
            }
        }
        Py_DECREF(object);
    }
    objects.clear();
}

// An instance whose class's repr is object's and that no typed leaf claims
// (a plain type), outside lightweight mode and before any host code ran:
// its text is the class text kept for this thread and its address, the same
// bytes repr_text gives. The object is remembered for the memo
// (remember_default_reprs).
static_assert(ext::REPR == 0, "put_default_text writes the repr extension's code");

NativeMsgpackEncoder::Shortcut NativeMsgpackEncoder::write_default_repr(PyObject* obj) {
    const std::optional<PointerFormat>& format = state_.builtin_reprs.pointer_format;
    if (!format) {
        return Shortcut::NotTaken;
    }
    InlineStack<PyObject*, 8>& objects = default_reprs_.objects;
    if (objects.size() >= 16) {
        // Before the class text is taken: the held-back texts are made
        // through the same per-thread table.
        remember_default_reprs();
    }
    const ObjectReprPrefix* prefix = default_text_prefix(state_, Py_TYPE(obj));
    if (prefix == nullptr) {
        return Shortcut::NotTaken;
    }
    // The memo would be consulted first: an object already there keeps its
    // remembered text, which is this same text.
    if (!objects.contains(obj) && !(memo_ && memo_->find(obj) != nullptr)) {
        if (!compat::recursion_guard_passes(thread_state())) {
            // Too deep: the memo path meets the same limit and reports it.
            return Shortcut::NotTaken;
        }
        objects.push(Py_NewRef(obj));
    }
    unsupported_leaf_seen_ = true;
    const std::size_t size = default_text_size(*prefix, *format, obj);
    if (over_budget(size)) {
        fail_over_budget();
        return Shortcut::Failed;
    }
    put_default_text(*out_, *prefix, *format, obj, size);
    return Shortcut::Written;
}

bool NativeMsgpackEncoder::unmatched_leaf_payload(PyObject* obj, Payload& payload) {
    if (lightweight_) {
        return lightweight_repr(obj, payload);
    }
    ReprText text;
    if (!repr_text(obj, false, text)) {
        return false;
    }
    return repr_payload(text, payload);
}

// "<" + qualified name of value.__class__ + " object " + address in
// decimal + ">": no __repr__ runs.
bool NativeMsgpackEncoder::lightweight_repr(PyObject* obj, Payload& payload) {
    PyRef cls = PyRef::steal(PyObject_GetAttr(obj, names::CLASS));
    PyRef qualname = cls ? PyRef::steal(PyObject_GetAttr(cls.get(), names::QUALNAME)) : PyRef();
    PyRef name = qualname ? format_field(qualname.get()) : PyRef();
    Payload name_text;
    if (!name || !utf8_payload(name.get(), name_text)) {
        return fail_python();
    }
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(obj));
    (void)ec;
    ByteBuffer& buffer = memo().buffer();
    std::size_t at = buffer.size();
    buffer.append("<");
    buffer.append(name_text.data, name_text.size);
    buffer.append(" object ");
    buffer.append(digits, static_cast<std::size_t>(end - digits));
    buffer.append(">");
    payload.in_memo = true;
    payload.memo_offset = at;
    payload.size = buffer.size() - at;
    payload.memo_scratch_from = at;
    return true;
}

bool NativeMsgpackEncoder::repr_payload(ReprText& text, Payload& payload) {
    if (text.str) {
        std::size_t size = 0;
        Py_ssize_t n = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.str.get(), &n);
        if (data == nullptr) {
            return fail_python();  // lone surrogates: the UnicodeEncodeError
        }
        size = static_cast<std::size_t>(n);
        payload.data = reinterpret_cast<const std::uint8_t*>(data);
        payload.size = size;
        payload.owner = std::move(text.str);
    } else {
        payload.in_memo = true;
        payload.memo_offset = text.offset;
        payload.size = text.size;
    }
    payload.memo_scratch_from = text.scratch_from;
    return true;
}

bool NativeMsgpackEncoder::repr_text(PyObject* obj, bool nested, ReprText& text) {
    if (const MemoText* hit = memo().find(obj)) {
        if (nested) {
            if (Py_EnterRecursiveCall(REPR_WHERE)) {
                return fail_python();
            }
            Py_LeaveRecursiveCall();
        }
        text.str = PyRef::borrow(hit->str);
        text.offset = hit->offset;
        text.size = hit->size;
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    bool produced = false;
    if (type == state_.method_type) {
        defer_interrupt();
        if (Py_EnterRecursiveCall(REPR_WHERE)) {
            return fail_python();
        }
        bool ok = bound_method_repr(obj, text);
        Py_LeaveRecursiveCall();
        if (!ok) {
            return false;
        }
        produced = true;
    } else if (state_.builtin_reprs.covers(type)) {
        if (Py_EnterRecursiveCall(REPR_WHERE)) {
            return fail_python();
        }
        ByteBuffer& buffer = memo().buffer();
        std::size_t at = buffer.size();
        if (builtin_repr(state_.builtin_reprs, obj, buffer) == BuiltinRepr::InBuffer) {
            text.offset = at;
            text.size = buffer.size() - at;
            produced = true;
        }
        Py_LeaveRecursiveCall();
    }
    if (!produced) {
        // Host code runs from here on.
        if (!set_profiler_flag()) {
            return false;
        }
        defer_interrupt();
        PyRef repr = PyRef::steal(repr_reuse_ != nullptr ? reuse_repr(*repr_reuse_, obj) : PyObject_Repr(obj));
        if (!repr) {
            return fail_python();
        }
        ensure(PyUnicode_Check(repr.get()), "PyObject_Repr returns a str");
        text.str = std::move(repr);
    }
    if (memo().full()) {
        if (!text.str && !text.scratch_from) {
            text.scratch_from = text.offset;
        }
    } else {
        memo().remember(obj, MemoText{text.str.get(), text.offset, text.size});
    }
    return true;
}

// "<bound method " + the function's qualified name (or name, or "?") +
// " of " + repr(self) + ">", with repr(self) taken through the memo.
bool NativeMsgpackEncoder::bound_method_repr(PyObject* method, ReprText& text) {
    PyObject* function = PyMethod_GET_FUNCTION(method);
    PyObject* self = PyMethod_GET_SELF(method);
    PyObject* found = nullptr;
    int has = PyObject_GetOptionalAttr(function, names::QUALNAME, &found);
    if (has == 0) {
        has = PyObject_GetOptionalAttr(function, names::NAME, &found);
    }
    PyRef name = PyRef::steal(found);
    if (has < 0) {
        return fail_python();
    }
    if (name && !PyUnicode_Check(name.get())) {
        name.reset();
    }
    ReprText self_text;
    if (!repr_text(self, true, self_text)) {
        return false;
    }
    std::size_t name_size = 1;
    const char* name_data = "?";
    if (name) {
        name_data = str_utf8(name.get(), name_size);
    }
    std::size_t self_size = self_text.size;
    const char* self_data = nullptr;
    if (self_text.str) {
        self_data = str_utf8(self_text.str.get(), self_size);
    }
    if (name_data == nullptr || (self_text.str && self_data == nullptr)) {
        // A text without a UTF-8 form: let the interpreter compose it.
        PyRef self_str = std::move(self_text.str);
        if (!self_str) {
            const char* bytes = reinterpret_cast<const char*>(memo().buffer().data() + self_text.offset);
            self_str = PyRef::steal(PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(self_text.size), nullptr));
            if (!self_str) {
                return fail_python();
            }
        }
        PyRef composed = PyRef::steal(PyUnicode_FromFormat("<bound method %V of %U>", name.get(), "?", self_str.get()));
        if (!composed) {
            return fail_python();
        }
        text.str = std::move(composed);
        text.scratch_from = self_text.scratch_from;
        return true;
    }
    ByteBuffer& buffer = memo().buffer();
    std::size_t at = buffer.size();
    constexpr std::string_view HEAD = "<bound method ";
    constexpr std::string_view OF = " of ";
    // Reserve first: the self text may live in this same buffer.
    buffer.reserve(at + HEAD.size() + name_size + OF.size() + self_size + 1);
    if (!self_text.str) {
        self_data = reinterpret_cast<const char*>(buffer.data() + self_text.offset);
    }
    buffer.append(HEAD);
    buffer.append(name_data, name_size);
    buffer.append(OF);
    buffer.append(self_data, self_size);
    buffer.append(">");
    text.offset = at;
    text.size = buffer.size() - at;
    text.scratch_from = self_text.scratch_from;
    return true;
}

}  // namespace vemo::values
