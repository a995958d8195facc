// The careful retry and the default-hook fallback.
//
// The first attempt assumes a value is a tree of reasonable depth with
// encodable strings. When it fails in one of a few known ways (a cycle met
// through a dict subclass or an extension payload, deep nesting, lone
// surrogates, a released memoryview) the value is encoded once more in
// careful mode: containers in progress are tracked and met again as short
// marker texts, surrogates pass through as code 10, a released memoryview
// becomes its repr. Only the second attempt's failure is reported.
//
// The default-hook fallback decides what a leaf whose payload computation
// raised is written as, the way the host serializer's default hook does.

#include "values/careful.h"

#include <cstring>

#include "values/encoder.h"
#include "values/names.h"

namespace vemo::values {

namespace {

constexpr const char* RECURSION_WHERE = " while serializing a Vemo value";
constexpr const char* RELEASED_MEMORYVIEW = "operation forbidden on released memoryview object";

}  // namespace

bool exact_value_error_is(PyObject* error, const char* text) noexcept {
    if (error == nullptr || Py_TYPE(error) != reinterpret_cast<PyTypeObject*>(PyExc_ValueError)) {
        return false;
    }
    PyRef args = PyRef::steal(PyException_GetArgs(error));
    if (!args || !PyTuple_CheckExact(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) {
        return false;
    }
    PyObject* message = PyTuple_GET_ITEM(args.get(), 0);
    if (!PyUnicode_CheckExact(message)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(message, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(size) == std::strlen(text) && std::memcmp(data, text, std::strlen(text)) == 0;
}

bool needs_careful(PyObject* error) noexcept {
    if (error == nullptr) {
        return false;
    }
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    if (type == PyExc_RecursionError) {
        return true;
    }
    if (type == PyExc_ValueError) {
        return exact_value_error_is(error, "recursion limit exceeded.") ||
               exact_value_error_is(error, "recursion limit exceeded") ||
               exact_value_error_is(error, RELEASED_MEMORYVIEW);
    }
    if (type == PyExc_UnicodeEncodeError) {
        PyObject* pending = PyErr_GetRaisedException();
        PyRef reason = PyRef::steal(PyObject_GetAttr(error, names::REASON));
        bool surrogates = false;
        if (!reason) {
            PyErr_Clear();
        } else if (PyUnicode_CheckExact(reason.get())) {
            surrogates = PyUnicode_CompareWithASCIIString(reason.get(), "surrogates not allowed") == 0;
        }
        PyErr_SetRaisedException(pending);
        return surrogates;
    }
    return false;
}

bool released_memoryview_error() noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    bool released = exact_value_error_is(raised, RELEASED_MEMORYVIEW);
    PyErr_SetRaisedException(raised);
    return released;
}

bool NativeMsgpackEncoder::retry_carefully() {
    if (careful_ || !error_ || error_->kind() != EncodeError::Kind::Python || !needs_careful(error_->exception())) {
        return false;
    }
    error_.reset();
    return true;
}

NativeMsgpackEncoder::Entered NativeMsgpackEncoder::enter_container(PyObject* obj, const char* marker) {
    if (in_progress_.contains(obj)) {
        return write_cycle_marker(marker) ? Entered::MarkerWritten : Entered::Failed;
    }
    in_progress_.push(obj);
    return Entered::Entered;
}

bool NativeMsgpackEncoder::write_cycle_marker(const char* marker) {
    ++cycle_markers_;
    return write_ext(ext::REPR, reinterpret_cast<const std::uint8_t*>(marker), std::strlen(marker));
}

bool NativeMsgpackEncoder::pack_list_carefully(PyObject* list, std::int32_t depth) {
    return pack_container_carefully(list, depth, true);
}

bool NativeMsgpackEncoder::pack_dict_carefully(PyObject* dict, std::int32_t depth) {
    return pack_container_carefully(dict, depth, false);
}

// A list (`is_list`) or dict: a cycle marker when it is already being
// written, else its items inside the recursion guard.
bool NativeMsgpackEncoder::pack_container_carefully(PyObject* container, std::int32_t depth, bool is_list) {
    switch (enter_container(container, is_list ? "[...]" : "{...}")) {
        case Entered::MarkerWritten:
            return true;
        case Entered::Failed:
            return false;
        case Entered::Entered:
            break;
    }
    std::uint64_t markers_before = cycle_markers_;
    auto n = static_cast<std::size_t>(is_list ? PyList_GET_SIZE(container) : PyDict_GET_SIZE(container));
    bool ok;
    if (Py_EnterRecursiveCall(RECURSION_WHERE)) {
        ok = fail_python();
    } else {
        ++container_depth_;
        ok = is_list ? write_list_items(container, depth) : write_dict_items(container, depth);
        --container_depth_;
        Py_LeaveRecursiveCall();
    }
    in_progress_.pop();
    if (ok) {
        complete_careful_container(container, n, cycle_markers_ == markers_before);
    }
    return ok;
}

// A container with a cycle marker inside is counted in completion order but
// never becomes the target of a shared reference.
void NativeMsgpackEncoder::complete_careful_container(PyObject* obj, std::size_t count, bool no_markers) {
    if (ext_depth_ == 0 && shared_) {
        record_completed_container(obj, copy_depth_ == 0 && count > 1 && no_markers);
    }
}

// Called with the error of the UTF-8 conversion raised.
bool NativeMsgpackEncoder::pack_unencodable_str(PyObject* str) {
    if (!careful_ || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        return fail_python();
    }
    PyErr_Clear();
    if (over_budget(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(str)))) {
        return fail_over_budget();
    }
    PyRef encoded = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    Payload payload;
    if (!encoded || !bytes_payload(std::move(encoded), payload)) {
        return fail_python();
    }
    return write_payload(ext::SURROGATE_STR, payload);
}

bool NativeMsgpackEncoder::pack_released_memoryview(PyObject* view) {
    std::size_t start = out_->size();
    Payload payload;
    bool ok = unmatched_leaf_payload(view, payload);
    return write_leaf(view, start, ok, ext::REPR, payload);
}

// The recorded error came from computing a leaf's payload. A query the host
// blocked becomes the host's query-free repr (code 0); another ordinary
// exception becomes the value's module and class name (code 127), unless
// it is one the careful retry handles and this is the first attempt, or
// the encoder is lightweight. Anything else stays the error.
bool NativeMsgpackEncoder::handle_default_error(PyObject* value) {
    if (!error_ || error_->kind() != EncodeError::Kind::Python) {
        return false;
    }
    PyRef handled = PyRef::borrow(error_->exception());
    PyRef blocked;
    if (!host_global(state_, names::DATABASE_ACCESS_BLOCKED, blocked)) {
        PyRef lookup_error = PyRef::steal(PyErr_GetRaisedException());
        PyException_SetContext(lookup_error.get(), handled.release());
        error_.emplace(EncodeError::python(std::move(lookup_error)));
        return false;
    }
    enum class Replacement { None, QueryFree, TypeName } replacement = Replacement::None;
    int is_blocked = PyObject_IsInstance(handled.get(), blocked.get());
    if (is_blocked < 0) {
        PyRef check_error = PyRef::steal(PyErr_GetRaisedException());
        PyException_SetContext(check_error.get(), handled.release());
        error_.emplace(EncodeError::python(std::move(check_error)));
        return false;
    }
    if (is_blocked) {
        replacement = Replacement::QueryFree;
    } else if (!lightweight_ && PyErr_GivenExceptionMatches(handled.get(), PyExc_Exception) &&
               (careful_ || !needs_careful(handled.get()))) {
        replacement = Replacement::TypeName;
    }
    if (replacement == Replacement::None) {
        return false;
    }
    error_.reset();
    defer_interrupt();
    // Host code sees the error as the exception being handled.
    PyObject* saved = PyErr_GetHandledException();
    PyErr_SetHandledException(handled.get());
    Payload payload;
    bool computed;
    if (replacement == Replacement::QueryFree) {
        PyRef repr_function;
        PyRef text;
        if (host_global(state_, names::QUERY_FREE_REPR, repr_function)) {
            text = PyRef::steal(PyObject_CallOneArg(repr_function.get(), value));
        }
        computed = text && utf8_payload(text.get(), payload);
    } else {
        PyRef module = PyRef::steal(PyObject_GetAttr(value, names::MODULE));
        if (!module && PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_RecursionError)) {
            // A value that cannot answer even this (a proxy whose referent
            // is gone) is named by its type's module, when that is a str.
            PyObject* raised = PyErr_GetRaisedException();
            module = PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), names::MODULE));
            if (module && PyUnicode_Check(module.get())) {
                Py_DECREF(raised);
            } else {
                module.reset();
                PyErr_Clear();
                PyErr_SetRaisedException(raised);
            }
        }
        PyRef module_text = module ? format_field(module.get()) : PyRef();
        PyRef qualname =
            module_text ? PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), names::QUALNAME))
                        : PyRef();
        PyRef qualname_text = qualname ? format_field(qualname.get()) : PyRef();
        PyRef dot = qualname_text ? PyRef::steal(PyUnicode_FromString(".")) : PyRef();
        PyRef text = dot ? concat_text({module_text.get(), dot.get(), qualname_text.get()}) : PyRef();
        computed = text && escaped_utf8_payload(text.get(), payload);
    }
    PyObject* raised = computed ? nullptr : PyErr_GetRaisedException();
    PyErr_SetHandledException(saved);
    Py_XDECREF(saved);
    if (!computed) {
        PyRef fresh = PyRef::steal(raised);
        PyRef context = PyRef::steal(PyException_GetContext(fresh.get()));
        if (!context && fresh.get() != handled.get()) {
            PyException_SetContext(fresh.get(), handled.release());
        }
        error_.emplace(EncodeError::python(std::move(fresh)));
        return false;
    }
    return write_payload(replacement == Replacement::QueryFree ? ext::REPR : ext::FAILED, payload);
}

}  // namespace vemo::values
