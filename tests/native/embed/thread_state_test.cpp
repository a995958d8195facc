// The calling thread's state read straight from the interpreter's
// thread-local: it must follow every change the interpreter's own getter
// sees, on every thread, once the variable has been found.
#include <gtest/gtest.h>

#include <thread>

#include "embedded_python.h"
#include "support/python.h"

namespace vemo {
namespace {

using compat::this_thread_state;
using compat::thread_state_by_call;

TEST(ThreadState, FollowsTheInterpretersGetterAcrossReleaseAndSwap) {
    PyThreadState* main = thread_state_by_call();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(this_thread_state(), main);
    // Found on this platform (glibc, the interpreter's library loaded with
    // the program): else every read below would only test the fallback.
    EXPECT_TRUE(compat::thread_state_read_directly());

    // Released: no state; taken again: the same.
    PyThreadState* saved = PyEval_SaveThread();
    EXPECT_EQ(thread_state_by_call(), nullptr);
    EXPECT_EQ(this_thread_state(), nullptr);
    PyEval_RestoreThread(saved);
    EXPECT_EQ(this_thread_state(), main);

    // Another state of the same interpreter swapped in on this thread.
    PyThreadState* other = PyThreadState_New(main->interp);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(PyThreadState_Swap(other), main);
    EXPECT_EQ(this_thread_state(), other);
    EXPECT_EQ(PyThreadState_Swap(main), other);
    EXPECT_EQ(this_thread_state(), main);
    PyThreadState_Clear(other);
    PyThreadState_Delete(other);
}

// Each thread finds its own copy of the variable: a thread's first read
// (with no state, then with one made for it) and later ones after its
// state is gone and made anew.
TEST(ThreadState, EachThreadReadsItsOwnState) {
    PyThreadState* main = thread_state_by_call();
    PyThreadState* saved = PyEval_SaveThread();
    PyThreadState* seen[2][2] = {};
    bool direct = false;
    std::thread worker([&] {
        EXPECT_EQ(this_thread_state(), nullptr);
        for (auto& round : seen) {
            PyGILState_STATE gil = PyGILState_Ensure();
            round[0] = thread_state_by_call();
            round[1] = this_thread_state();
            direct = compat::thread_state_read_directly();
            PyGILState_Release(gil);
            EXPECT_EQ(this_thread_state(), nullptr);
        }
    });
    worker.join();
    PyEval_RestoreThread(saved);
    for (auto& round : seen) {
        ASSERT_NE(round[0], nullptr);
        EXPECT_NE(round[0], main);
        EXPECT_EQ(round[1], round[0]);
    }
    EXPECT_TRUE(direct);
    EXPECT_EQ(this_thread_state(), main);
}

}  // namespace
}  // namespace vemo
