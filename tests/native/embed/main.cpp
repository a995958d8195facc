// Starts the interpreter of the virtual environment named by
// VEMO_TEST_PYTHON (so the host package and its dependencies import), then
// runs the tests.
//
// The extension module linked into this binary is registered as the
// built-in `vemo._vemo` before the interpreter starts, so the host package
// imports it instead of loading the installed extension: one copy of the
// process-wide state (hook bytes, caches, the writer) per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "embedded_python.h"

extern "C" PyObject* PyInit__vemo(void);

namespace vemo::testing {

namespace {

// The namespace shared by the tests, with `sys` imported.
PyObject* test_namespace() {
    static PyObject* ns = [] {
        PyObject* d = PyDict_New();
        PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
        PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
        if (!sys || PyDict_SetItemString(d, "sys", sys.get()) < 0) {
            ADD_FAILURE() << "importing sys into the test namespace raised " << take_error();
        }
        return d;
    }();
    return ns;
}

}  // namespace

PyRef eval(const std::string& expression) {
    PyRef globals = PyRef::steal(PyDict_Copy(test_namespace()));
    PyRef result = PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
    if (!result) {
        ADD_FAILURE() << "evaluating " << expression << " raised " << take_error();
    }
    return result;
}

void exec(const std::string& statements) {
    PyRef result =
        PyRef::steal(PyRun_String(statements.c_str(), Py_file_input, test_namespace(), test_namespace()));
    if (!result) {
        ADD_FAILURE() << "running " << statements << " raised " << take_error();
    }
}

std::string take_error() {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        return "";
    }
    PyRef owned = PyRef::steal(exc);
    PyRef text = PyRef::steal(PyObject_Str(exc));
    std::string out = Py_TYPE(exc)->tp_name;
    if (text) {
        out += ": ";
        out += PyUnicode_AsUTF8(text.get());
    }
    PyErr_Clear();
    return out;
}

}  // namespace vemo::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (PyImport_AppendInittab("vemo._vemo", PyInit__vemo) < 0) {
        std::fputs("registering the linked vemo._vemo failed\n", stderr);
        return 1;
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    if (const char* exe = std::getenv("VEMO_TEST_PYTHON")) {
        PyStatus status = PyConfig_SetBytesString(&config, &config.executable, exe);
        if (PyStatus_Exception(status)) {
            Py_ExitStatusException(status);
        }
    }
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
    int rc = RUN_ALL_TESTS();
    Py_FinalizeEx();
    return rc;
}
