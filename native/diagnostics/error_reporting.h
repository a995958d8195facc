// Telling the user about trouble without letting it reach the traced
// program: warnings through the host's `logging.getLogger("vemo")` with
// fallbacks that work when logging itself fails, the report of an internal
// error, the classification of exceptions raised inside tracer callbacks,
// and the tracers' warnings built from those.
//
// Offers:
//   reaches_program(exc)                 must the exception reach the program?
//   log_warning(args, exc)               warn through logging; never raises
//   log_unexpected_exception(exc)        the monitor's warning form
//   log_unexpected_profile_exception()   the profiler's warning form
//   report_panic(message)                report an internal error once caught
//   stopped_after_panic_error()          build_trace's error after a panic
//   warn_if_nothing_recorded(...)        the "recorded no frames" warning
//
// All of it runs with the interpreter lock held. None of it raises or
// changes the exception currently set, if any.
#pragma once

#include <string_view>

#include "base/stack_guard.h"
#include "support/python.h"

namespace vemo {

// True when `exception` (an exception instance or class) is not an
// Exception and not the module's internal-error exception: KeyboardInterrupt,
// SystemExit, GeneratorExit and other direct BaseException subclasses,
// which are handed back to the traced program. Everything else raised inside
// a tracer callback is logged and swallowed.
bool reaches_program(PyObject* exception) noexcept;

// Calls `logging.getLogger("vemo").warning(*args, exc_info=exception)`
// (`exc_info=None` when `exception` is null). `args` must be a tuple. When
// that fails: a RecursionError prints, the first time in the process only,
// one line to standard error; any other failure goes to the unraisable
// hook, after `exception` itself when one was given. The recorder's own
// code is not recorded while logging runs.
void log_warning(PyObject* args, PyObject* exception) noexcept;

// log_warning with a single message argument.
void log_warning(std::string_view message, PyObject* exception) noexcept;

// The monitor's warning for an exception caught in a callback that does
// not reach the program: one fixed sentence with the exception attached,
// once per exception type in the process.
void log_unexpected_exception(PyObject* exception) noexcept;

// The profiler's form: the same sentence followed by the code's file name,
// its name, the event text and the frame's locals.
void log_unexpected_profile_exception(PyObject* exception, PyObject* code, const char* event_text,
                                      PyObject* frame) noexcept;

// The first line of both warnings.
inline constexpr const char* UNEXPECTED_EXCEPTION_SENTENCE =
    "Vemo: an unexpected exception occurred in its native extension.";

// Reports an internal error through the unraisable hook, as an instance of
// the module's internal-error exception carrying `message` ("unknown panic"
// when null). The program goes on.
void report_panic(const char* message) noexcept;

// report_panic for the C++ exception being handled; call from a catch block.
void report_current_panic() noexcept;

inline constexpr const char* STOPPED_AFTER_PANIC_MESSAGE =
    "Vemo stopped tracing after an internal error; no trace is available";

// Sets RuntimeError(STOPPED_AFTER_PANIC_MESSAGE) and returns null, for
// build_trace of a tracer whose callback failed internally.
PyObject* stopped_after_panic_error() noexcept;

// Takes the tracer's skip count (resetting it) and, when events were
// skipped and `nothing_recorded` is true, warns that the trace holds no
// frames: through log_warning when the caller has at least 256 KiB of stack,
// else as one line on standard error.
void warn_if_nothing_recorded(stack_guard::StackSkips& skips, std::string_view trace_id, bool nothing_recorded) noexcept;

// Writes `line` and a newline to standard error, ignoring failures.
void write_stderr_line(std::string_view line) noexcept;

}  // namespace vemo
