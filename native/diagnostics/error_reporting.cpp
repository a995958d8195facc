/*
 * Reports warnings and internal errors to Python: a warning goes to
 * logging.getLogger("vemo").warning, and when that fails, to the unraisable hook or straight to
 * stderr. Every entry point keeps the caller's pending exception aside and puts it back
 * afterwards, and catches C++ exceptions so that nothing escapes into the interpreter. Panics
 * become unraisable exceptions of the internal error type, and the per-trace skip count from the
 * stack guard turns into a warning only when a trace recorded nothing.
 */
#include "diagnostics/error_reporting.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "runtime/thread_hooks.h"
#include "support/errors.h"
#include "support/pyref.h"

namespace vemo {

namespace {

// Set the first time logging a warning failed with a RecursionError; never
// reset, so the process gets one such line at most.
std::atomic<bool> RECURSION_REPORTED{false};

// Written at most once per process, and straight to stderr: a RecursionError means logging itself
// lacked stack.
constexpr std::string_view STACK_EXHAUSTED_LINE =
    "Vemo: an internal error could not be logged because the stack is nearly exhausted; further such errors are "
    "not reported.";

// The object the unraisable hook is given as context for a panic.
constexpr const char* PANIC_OBJECT_TEXT = "Vemo stopped tracing after an internal error";

// Keeps the exception set on entry (if any) aside and puts it back on exit,
// so that reporting never disturbs what the caller had pending.
class KeepPendingException {
public:
    // Taking the pending exception also clears it, so reporting starts with none set. The
    // destructor drops whatever reporting left set and puts the original back, possibly null.
    KeepPendingException() noexcept : pending_(PyErr_GetRaisedException()) {}
    ~KeepPendingException() {
        PyErr_Clear();
        PyErr_SetRaisedException(pending_);
    }
    KeepPendingException(const KeepPendingException&) = delete;
    KeepPendingException& operator=(const KeepPendingException&) = delete;

private:
    PyObject* pending_;
};

// An exception instance for `exception`: instances as they are, classes
// instantiated; null (no exception set) for anything else.
PyRef normalized(PyObject* exception) {
    if (exception == nullptr) {
        return PyRef();
    }
    if (PyExceptionInstance_Check(exception)) {
        return PyRef::borrow(exception);
    }
    // A class is called with no arguments. A failed or odd construction is cleared, and the
    // warning then goes out without exc_info.
    if (PyExceptionClass_Check(exception)) {
        PyRef made = PyRef::steal(PyObject_CallNoArgs(exception));
        if (made && PyExceptionInstance_Check(made.get())) {
            return made;
        }
        PyErr_Clear();
    }
    return PyRef();
}

// Each failed step returns false with its Python exception still set, for logging_failed to read.
// A null exception passes exc_info=None, so no traceback is printed.
bool call_logger(PyObject* args, PyObject* exception) {
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        return false;
    }
    PyRef get_logger = PyRef::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
    if (!get_logger) {
        return false;
    }
    PyRef name = PyRef::steal(PyUnicode_FromString("vemo"));
    if (!name) {
        return false;
    }
    PyRef logger = PyRef::steal(PyObject_CallOneArg(get_logger.get(), name.get()));
    if (!logger) {
        return false;
    }
    PyRef warning = PyRef::steal(PyObject_GetAttrString(logger.get(), "warning"));
    if (!warning) {
        return false;
    }
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "exc_info", exception ? exception : Py_None) < 0) {
        return false;
    }
    PyRef result = PyRef::steal(PyObject_Call(warning.get(), args, kwargs.get()));
    return static_cast<bool>(result);
}

// "Vemo: " and the first line of args[0], or "Vemo: vemo" when args[0] is
// missing, not a str or empty.
PyRef unraisable_text(PyObject* args) {
    // args may be the empty tuple that log_warning falls back to.
    PyObject* first = (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0)
                          ? PyTuple_GET_ITEM(args, 0)
                          : nullptr;
    if (first == nullptr || !PyUnicode_Check(first) || PyUnicode_GET_LENGTH(first) == 0) {
        return PyRef::steal(PyUnicode_FromString("Vemo: vemo"));
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(first);
    // -1 means no newline and the whole text is used; -2 means an error is set.
    Py_ssize_t end = PyUnicode_FindChar(first, '\n', 0, length, 1);
    if (end < 0) {
        if (end == -2) {
            return PyRef();
        }
        end = length;
    }
    // Example: "bad\r\nrest" finds the newline at 4, drops the '\r' and gives "Vemo: bad".
    if (end > 0 && PyUnicode_READ_CHAR(first, end - 1) == '\r') {
        --end;
    }
    PyRef line = PyRef::steal(PyUnicode_Substring(first, 0, end));
    if (!line) {
        return PyRef();
    }
    return PyRef::steal(PyUnicode_FromFormat("Vemo: %U", line.get()));
}

void write_unraisable(PyObject* exception, PyObject* text) noexcept {
    PyErr_SetRaisedException(Py_NewRef(exception));
    PyErr_WriteUnraisable(text);
}

// Runs with the logging failure pending. If the failure is a RecursionError, only the single
// stderr line is written. Otherwise the original exception, then the failure, go to the unraisable
// hook under the same text.
void logging_failed(PyObject* args, PyObject* exception) {
    PyRef failure = PyRef::steal(PyErr_GetRaisedException());
    if (failure && PyErr_GivenExceptionMatches(failure.get(), PyExc_RecursionError)) {
        if (!RECURSION_REPORTED.exchange(true)) {
            write_stderr_line(STACK_EXHAUSTED_LINE);
        }
        return;
    }
    PyRef text = unraisable_text(args);
    // The error is cleared so that write_unraisable starts clean; a null text is passed on as is.
    if (!text) {
        PyErr_Clear();
    }
    if (exception != nullptr) {
        write_unraisable(exception, text.get());
    }
    if (failure) {
        write_unraisable(failure.get(), text.get());
    }
}

// The copy is made with dict(f_locals); on any failure a placeholder naming the error keeps the %s
// slot filled.
PyRef frame_locals_copy(PyObject* frame) {
    PyRef locals = frame ? PyRef::steal(PyObject_GetAttrString(frame, "f_locals")) : PyRef();
    PyRef copy = locals ? PyRef::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), locals.get()))
                        : PyRef();
    if (copy) {
        return copy;
    }
    if (frame == nullptr) {
        return PyRef::steal(PyUnicode_FromString("<unavailable: no frame>"));
    }
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    PyRef shown = error ? PyRef::steal(PyObject_Str(error.get())) : PyRef();
    if (!shown) {
        PyErr_Clear();
        shown = PyRef::steal(PyUnicode_FromString("?"));
    }
    return PyRef::steal(PyUnicode_FromFormat("<unavailable: %U>", shown.get()));
}

// A missing code object or attribute shows as None rather than failing the warning.
PyRef code_attribute(PyObject* code, const char* name) {
    PyRef value = code ? PyRef::steal(PyObject_GetAttrString(code, name)) : PyRef();
    if (!value) {
        PyErr_Clear();
        return PyRef::borrow(Py_None);
    }
    return value;
}

}  // namespace

// True only for exception classes or instances outside Exception (BaseException-only kinds such as
// KeyboardInterrupt) that are not the internal error type. If that type cannot be had, the error
// is cleared and the answer is true.
bool reaches_program(PyObject* exception) noexcept {
    if (exception == nullptr) {
        return false;
    }
    PyObject* type = PyExceptionInstance_Check(exception) ? reinterpret_cast<PyObject*>(Py_TYPE(exception))
                                                          : exception;
    if (!PyExceptionClass_Check(type)) {
        return false;
    }
    if (PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
        return false;
    }
    PyObject* internal = internal_error_type();
    if (internal == nullptr) {
        PyErr_Clear();
        return true;
    }
    return !PyErr_GivenExceptionMatches(type, internal);
}

// The line is built as one buffer so it usually goes out in one write(2). EINTR is retried, and
// any other error, a zero write or an allocation failure drops the line silently.
void write_stderr_line(std::string_view line) noexcept {
    std::string text;
    try {
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
    } catch (...) {
        return;
    }
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, at, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

void log_warning(PyObject* args, PyObject* exception) noexcept {
    KeepPendingException keep;
    // The hooks stay suspended for the logging call and its fallback alike.
    thread_hooks::SuspendHooks suspend;
    try {
        PyRef exc = normalized(exception);
        if (!call_logger(args, exc.get())) {
            logging_failed(args, exc.get());
        }
    } catch (...) {
        // Only an allocation failure can get here; the warning is lost.
    }
}

void log_warning(std::string_view message, PyObject* exception) noexcept {
    KeepPendingException keep;
    // "replace" decoding means invalid UTF-8 in the message still produces text. If the tuple
    // cannot be built, an empty args tuple is used instead.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    PyRef args = text ? PyRef::steal(PyTuple_Pack(1, text.get())) : PyRef();
    if (!args) {
        PyErr_Clear();
        args = PyRef::steal(PyTuple_New(0));
        if (!args) {
            return;
        }
    }
    log_warning(args.get(), exception);
}

void log_unexpected_exception(PyObject* exception) noexcept {
    // One warning per kind of exception: a failure that repeats on every
    // event would otherwise bury the program's own output. The types are
    // kept alive so that their addresses stay theirs. Only touched with the
    // interpreter lock held.
    static std::vector<PyObject*> REPORTED_TYPES;
    // Once 64 types are remembered, any further types warn on every occurrence.
    constexpr std::size_t MAX_REMEMBERED = 64;
    if (exception != nullptr) {
        auto* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
        if (std::find(REPORTED_TYPES.begin(), REPORTED_TYPES.end(), type) != REPORTED_TYPES.end()) {
            return;
        }
        if (REPORTED_TYPES.size() < MAX_REMEMBERED) {
            try {
                REPORTED_TYPES.push_back(type);
                // The reference is never dropped, so the type's address cannot be reused by
                // another object.
                Py_INCREF(type);
            } catch (...) {
                // Out of memory: the warning may repeat.
            }
        }
    }
    log_warning(UNEXPECTED_EXCEPTION_SENTENCE, exception);
}

void log_unexpected_profile_exception(PyObject* exception, PyObject* code, const char* event_text,
                                      PyObject* frame) noexcept {
    KeepPendingException keep;
    try {
        thread_hooks::SuspendHooks suspend;
        // args[0] is a %-format for logging; the next four tuple items fill its %s slots.
        std::string format = UNEXPECTED_EXCEPTION_SENTENCE;
        format +=
            "\n    co_filename: %s\n    co_name: %s\n    event: %s\n    frame locals: %s\n";
        PyRef args = PyRef::steal(PyTuple_New(5));
        if (!args) {
            PyErr_Clear();
            return;
        }
        // release() hands each new reference to the tuple, whose SET_ITEM takes it over. A null
        // item becomes None, so every slot is filled.
        PyObject* items[5] = {
            PyUnicode_FromString(format.c_str()),
            code_attribute(code, "co_filename").release(),
            code_attribute(code, "co_name").release(),
            PyUnicode_FromString(event_text ? event_text : "?"),
            frame_locals_copy(frame).release(),
        };
        for (Py_ssize_t i = 0; i < 5; ++i) {
            if (items[i] == nullptr) {
                PyErr_Clear();
                items[i] = Py_NewRef(Py_None);
            }
            PyTuple_SET_ITEM(args.get(), i, items[i]);
        }
        log_warning(args.get(), exception);
    } catch (...) {
    }
}

void report_panic(const char* message) noexcept {
    KeepPendingException keep;
    PyRef text = PyRef::steal(PyUnicode_FromString(PANIC_OBJECT_TEXT));
    PyObject* type = internal_error_type();
    if (!text || type == nullptr) {
        PyErr_Clear();
    }
    // The message is raised as the internal error type, or BaseException when that type is
    // unavailable, and then consumed by the unraisable hook.
    PyErr_SetString(type != nullptr ? type : PyExc_BaseException, message != nullptr ? message : "unknown panic");
    PyErr_WriteUnraisable(text.get());
}

// Must be called from inside a catch block; the rethrow recovers what() when it is a
// std::exception.
void report_current_panic() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        report_panic(e.what());
    } catch (...) {
        report_panic(nullptr);
    }
}

// Returns null with RuntimeError set, ready to be returned from a C-API function.
PyObject* stopped_after_panic_error() noexcept {
    PyErr_SetString(PyExc_RuntimeError, STOPPED_AFTER_PANIC_MESSAGE);
    return nullptr;
}

void warn_if_nothing_recorded(stack_guard::StackSkips& skips, std::string_view trace_id,
                              bool nothing_recorded) noexcept {
    // take() resets the count even when no warning follows, so a trace that recorded something
    // discards its skips.
    std::uint64_t count = skips.take();
    if (count == 0 || !nothing_recorded) {
        return;
    }
    try {
        std::string message = stack_guard::nothing_recorded_message(trace_id, count, skips.last_remaining());
        // With less than RESERVE free stack, Python logging is not attempted and the line goes
        // straight to stderr.
        if (stack_guard::remaining() >= stack_guard::RESERVE) {
            log_warning(message, nullptr);
        } else {
            write_stderr_line(message);
        }
    } catch (...) {
    }
}

}  // namespace vemo
