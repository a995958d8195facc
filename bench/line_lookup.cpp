// Current-line lookup per event: the interpreter's PyFrame_GetLineNumber
// against the shared per-code line table (frame_line_number_with), on a
// frame near the end of a small and of a large function. Prints ns per
// lookup and the ratio. Built with the tests; run by hand:
//   build/py3.13/vemo_line_lookup_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "recording/frame_lines.h"
#include "support/python.h"

namespace {

// Times n back-to-back calls of f on the steady clock and returns the mean in nanoseconds. Loop
// overhead is included equally in both measurements.
template <class F>
double ns_per_call(int n, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        f();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main() {
    Py_Initialize();
    {
        // Builds two functions that return their own frame from their last line. big has 300
        // assignments before its return (for example "    x7 = 7 + len('ab')"), so its line table
        // is long and the lookup is at its far end.
        std::string source = "import sys\ndef small():\n    a = 1\n    return sys._getframe()\ndef big():\n";
        for (int i = 0; i < 300; ++i) {
            source += "    x" + std::to_string(i) + " = " + std::to_string(i) + " + len('ab')\n";
        }
        source += "    return sys._getframe()\nframes = {'small': small(), 'big': big()}\n";
        vemo::PyRef globals = vemo::PyRef::steal(PyDict_New());
        // __builtins__ must be present so that `import sys` and `len` resolve when the string runs
        // in a bare dict.
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        // A null result means the module code raised. The exception is printed and the program
        // exits with 1.
        vemo::PyRef ran = vemo::PyRef::steal(PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get()));
        if (!ran) {
            PyErr_Print();
            return 1;
        }
        vemo::line_table_check::run_check(vemo::line_table_check::NOT_RUN);
        std::printf("line table check: %s\n",
                    vemo::line_table_check::state() == vemo::line_table_check::PASSED ? "passed" : "failed");
        // Both lookups return borrowed references. globals keeps the dict and both frames alive
        // until the end of the block.
        PyObject* frames = PyDict_GetItemString(globals.get(), "frames");
        for (const char* name : {"small", "big"}) {
            PyObject* frame = PyDict_GetItemString(frames, name);
            // PyFrame_GetCode returns a new reference, so it is stolen into a PyRef.
            vemo::PyRef code = vemo::PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame))));
            auto lines = vemo::CodeLines::make(code.get());
            constexpr int N = 200000;
            // Every result is added into sink and then printed, so neither timed call can be
            // optimised away.
            long sink = 0;
            double api = ns_per_call(N, [&] { sink += PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame)); });
            double table = ns_per_call(N, [&] { sink += vemo::frame_line_number_with(frame, lines.get()).line.value_or(0); });
            // A ratio above 1 means the line table was faster than the interpreter's lookup by
            // that factor.
            std::printf("%-5s (%4zu code units): PyFrame_GetLineNumber %8.1f ns, line table %6.1f ns, ratio %.1fx (%ld)\n",
                        name, lines->lines()->size(), api, table, api / table, sink % 10);
        }
    }
    // The inner block has closed, so every PyRef is released while the interpreter still exists.
    Py_Finalize();
    return 0;
}
