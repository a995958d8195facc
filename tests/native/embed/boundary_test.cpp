/*
 * Checks how guard_entry turns C++ failures inside an entry point into a failure return plus a
 * pending Python exception, and how the after-fork reset treats the thread-hook state word.
 */
#include <gtest/gtest.h>

#include "embedded_python.h"
#include "runtime/hook_functions.h"
#include "runtime/thread_hooks.h"
#include "support/errors.h"

namespace vemo {
namespace {

TEST(Boundary, InternalErrorBecomesBaseExceptionOnly) {
    // On failure guard_entry returns its first argument, here nullptr. The internal error matches
    // BaseException but not Exception, so a Python `except Exception` clause does not catch it.
    PyObject* result = guard_entry<PyObject*>(nullptr, []() -> PyObject* { fail_internal("impossible state"); });
    EXPECT_EQ(result, nullptr);
    ASSERT_NE(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
    EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
    EXPECT_EQ(testing::take_error(), "InternalError: impossible state");
}

TEST(Boundary, BadAllocBecomesMemoryError) {
    int rc = guard_entry<int>(-1, []() -> int { throw std::bad_alloc(); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
    PyErr_Clear();
}

TEST(HookFunctions, ResetAfterForkKeepsAssignmentBit) {
    // Starting from 0x07, only bit 0x04 survives the reset, and the call reports True for it.
    // STATE is zeroed afterwards so later tests start clean.
    thread_hooks::STATE = 0x07;
    PyRef was_worker = PyRef::steal(py_reset_thread_hooks_after_fork(nullptr, nullptr));
    EXPECT_EQ(was_worker.get(), Py_True);
    EXPECT_EQ(thread_hooks::STATE, 0x04);
    thread_hooks::STATE = 0;
}

}  // namespace
}  // namespace vemo
