/*
 * Exercises the diagnostics paths against live Python logging: log_warning, the profiler and
 * monitor forms of unexpected-exception reports, panic reporting, the nothing-recorded warning,
 * and reaches_program's split of exceptions. The Reporting fixture collects records sent to the
 * vemo logger, and calls to sys.unraisablehook, in Python lists that each test inspects through
 * eval. Afterwards it restores the hook, the handler, propagation and logging.getLogger, so tests
 * that replace getLogger to make logging fail leave nothing behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/error_reporting.h"
#include "embedded_python.h"
#include "runtime/thread_hooks.h"
#include "support/errors.h"

namespace vemo {
namespace {

using testing::eval;
using testing::exec;

// Records what reaches logging.getLogger("vemo") and the unraisable hook,
// and restores both (and logging.getLogger) after each test.
class Reporting : public ::testing::Test {
protected:
    // propagate is turned off so that captured records do not also reach the root logger's
    // handlers.
    void SetUp() override {
        exec(R"(
import logging, sys
class _Collect(logging.Handler):
    def emit(self, record):
        records.append(record)
records = []
unraisable = []
_handler = _Collect()
_vemo_logger = logging.getLogger("vemo")
_vemo_logger.addHandler(_handler)
_vemo_logger.propagate = False
_saved_hook = sys.unraisablehook
sys.unraisablehook = lambda u: unraisable.append((u.exc_type.__name__, str(u.exc_value), u.object))
_saved_get_logger = logging.getLogger
)");
    }
    void TearDown() override {
        exec(R"(
logging.getLogger = _saved_get_logger
sys.unraisablehook = _saved_hook
_vemo_logger.removeHandler(_handler)
_vemo_logger.propagate = True
)");
    }
    // Returns str() of a Python expression, or "<error>" when evaluation fails; the failed eval
    // has already failed the test.
    static std::string text(const std::string& expression) {
        PyRef value = eval("str(" + expression + ")");
        return value ? PyUnicode_AsUTF8(value.get()) : "<error>";
    }
    static PyRef exception(const char* expression) { return eval(expression); }
};

// The args tuple is a format string plus its arguments, formatted by getMessage. The exception
// goes into exc_info, and nothing reaches the unraisable hook.
TEST_F(Reporting, WarningGoesToTheVemoLoggerWithTheException) {
    PyRef error = exception("ValueError('bad value')");
    PyRef args = PyRef::steal(Py_BuildValue("(si)", "count is %d", 3));
    log_warning(args.get(), error.get());
    EXPECT_EQ(text("len(records)"), "1");
    EXPECT_EQ(text("records[0].getMessage()"), "count is 3");
    EXPECT_EQ(text("records[0].levelname"), "WARNING");
    EXPECT_EQ(text("records[0].exc_info[1]"), "bad value");
    EXPECT_EQ(text("unraisable"), "[]");
}

// Logging must neither consume an exception already pending nor change the thread-hook word. A
// null exception leaves exc_info as None.
TEST_F(Reporting, WarningKeepsThePendingExceptionAndTheThreadsHookState) {
    PyErr_SetString(PyExc_KeyError, "pending");
    thread_hooks::STATE = 0;
    log_warning("plain message", nullptr);
    EXPECT_EQ(thread_hooks::STATE, 0);
    EXPECT_EQ(testing::take_error(), "KeyError: 'pending'");
    EXPECT_EQ(text("records[0].exc_info"), "None");
}

// When getLogger raises RecursionError, one fixed line goes to stderr the first time and nothing
// on later failures. Nothing reaches the unraisable hook, and no exception is left pending.
TEST_F(Reporting, RecursionErrorInLoggingPrintsOneLineOnceInTheProcess) {
    exec(R"(
def _deep(name):
    raise RecursionError("maximum recursion depth exceeded")
logging.getLogger = _deep
)");
    PyRef error = exception("ValueError('lost')");
    ::testing::internal::CaptureStderr();
    log_warning("first", error.get());
    std::string first = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    log_warning("second", error.get());
    std::string second = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first,
              "Vemo: an internal error could not be logged because the stack is nearly exhausted; further such "
              "errors are not reported.\n");
    EXPECT_EQ(second, "");
    EXPECT_EQ(text("unraisable"), "[]");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// Any other logging failure sends both the original exception and the logging error to the
// unraisable hook, tagged "Vemo: " plus the message's first line. When the args have no string
// first item, the tag falls back to "vemo" and only the logging error is reported.
TEST_F(Reporting, OtherLoggingFailuresGoToTheUnraisableHook) {
    exec(R"(
def _broken(name):
    raise TypeError("no logger")
logging.getLogger = _broken
)");
    PyRef error = exception("ValueError('original')");
    log_warning("first line\r\nsecond line", error.get());
    EXPECT_EQ(text("unraisable"),
              "[('ValueError', 'original', 'Vemo: first line'), ('TypeError', 'no logger', 'Vemo: first line')]");
    exec("unraisable.clear()");
    PyRef args = PyRef::steal(Py_BuildValue("(i)", 5));
    log_warning(args.get(), nullptr);
    EXPECT_EQ(text("unraisable"), "[('TypeError', 'no logger', 'Vemo: vemo')]");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// The args hold the filename, the code name, the event and the frame's locals, one for each %s
// line following the fixed first sentence.
TEST_F(Reporting, ProfilerFormCarriesCodeEventAndLocals) {
    exec(R"(
def _probe(a):
    b = a + 1
    return sys._getframe()
_frame = _probe(1)
)");
    PyRef frame = eval("_frame");
    PyRef code = eval("_frame.f_code");
    PyRef error = exception("ValueError('in profile')");
    log_unexpected_profile_exception(error.get(), code.get(), "return", frame.get());
    EXPECT_EQ(text("records[0].args"), "('<string>', '_probe', 'return', {'a': 1, 'b': 2})");
    EXPECT_EQ(text("records[0].msg.splitlines()[1:]"),
              "['    co_filename: %s', '    co_name: %s', '    event: %s', '    frame locals: %s']");
    EXPECT_EQ(text("records[0].msg.splitlines()[0]"), UNEXPECTED_EXCEPTION_SENTENCE);
    EXPECT_EQ(text("records[0].exc_info[1]"), "in profile");

    // Locals that cannot be read become a note with the error.
    PyRef not_a_frame = eval("42");
    // Passing 42 as the frame turns the locals into a note that carries the attribute error.
    log_unexpected_profile_exception(error.get(), code.get(), "call", not_a_frame.get());
    EXPECT_EQ(text("records[1].args[3]"), "<unavailable: 'int' object has no attribute 'f_locals'>");
}

// Only the first exception of each type is logged, as the bare sentence with empty args.
TEST_F(Reporting, MonitorFormIsOneSentenceOncePerExceptionType) {
    exec("class OnlyHere(Exception): pass\nclass AlsoHere(Exception): pass");
    PyRef error = exception("OnlyHere('x')");
    log_unexpected_exception(error.get());
    EXPECT_EQ(text("records[0].getMessage()"), UNEXPECTED_EXCEPTION_SENTENCE);
    EXPECT_EQ(text("records[0].args"), "()");
    // The same kind again is not repeated; another kind is reported.
    PyRef again = exception("OnlyHere('y')");
    log_unexpected_exception(again.get());
    PyRef other = exception("AlsoHere('z')");
    log_unexpected_exception(other.get());
    EXPECT_EQ(text("[str(r.exc_info[1]) for r in records]"), "['x', 'z']");
}

// Each panic reaches the unraisable hook as an InternalError. A null message becomes "unknown
// panic", and report_current_panic takes the text of the exception being handled.
TEST_F(Reporting, PanicIsReportedAsInternalError) {
    report_panic("trace id mutex poisoned");
    report_panic(nullptr);
    try {
        throw std::runtime_error("impossible state");
    } catch (...) {
        report_current_panic();
    }
    EXPECT_EQ(text("unraisable"),
              "[('InternalError', 'trace id mutex poisoned', 'Vemo stopped tracing after an internal error'), "
              "('InternalError', 'unknown panic', 'Vemo stopped tracing after an internal error'), "
              "('InternalError', 'impossible state', 'Vemo stopped tracing after an internal error')]");
    // stopped_after_panic_error returns null and leaves the RuntimeError set for the check below.
    EXPECT_EQ(stopped_after_panic_error(), nullptr);
    EXPECT_EQ(testing::take_error(),
              "RuntimeError: Vemo stopped tracing after an internal error; no trace is available");
}

// Two skipped events give one warning naming trc_A and the count, and a second call for trc_A adds
// no record. With the flag false, the call logs nothing but still empties the skip count.
TEST_F(Reporting, NothingRecordedWarningOnceThenReset) {
    stack_guard::StackSkips skips;
    skips.note();
    skips.note();
    warn_if_nothing_recorded(skips, "trc_A", true);
    warn_if_nothing_recorded(skips, "trc_A", true);
    EXPECT_EQ(text("len(records)"), "1");
    EXPECT_EQ(text("records[0].getMessage().split(':')[0]"), "Vemo recorded no frames in trace trc_A");
    EXPECT_EQ(text("'skipped 2 events' in records[0].getMessage()"), "True");
    skips.note();
    warn_if_nothing_recorded(skips, "trc_B", false);
    EXPECT_EQ(skips.take(), 0u);
    EXPECT_EQ(text("len(records)"), "1");
}

struct ReachCase {
    const char* expression;
    bool reaches;
};

// reaches_program is true for BaseException instances or classes outside Exception. It is false
// for Exception subclasses, for a non-exception such as 42, and for the internal error type,
// although that type derives from BaseException but not Exception.
TEST(ReachesProgram, OnlyNonExceptionsOtherThanInternalErrors) {
    exec("class _Custom(BaseException): pass");
    const ReachCase cases[] = {
        {"KeyboardInterrupt()", true}, {"SystemExit(1)", true}, {"GeneratorExit()", true},
        {"_Custom()", true},           {"KeyboardInterrupt", true}, {"ValueError('x')", false},
        {"RecursionError()", false},   {"StopIteration()", false},  {"ValueError", false},
        {"42", false},
    };
    for (const ReachCase& c : cases) {
        PyRef value = eval(c.expression);
        ASSERT_TRUE(value);
        EXPECT_EQ(reaches_program(value.get()), c.reaches) << c.expression;
    }
    PyObject* internal = internal_error_type();
    ASSERT_NE(internal, nullptr);
    EXPECT_FALSE(reaches_program(internal));
}

}  // namespace
}  // namespace vemo
