/*
 * Tests how frame filters load from a config mapping and how the recording filters decide which
 * frames to keep, all inside an embedded interpreter. Each test builds Python objects with eval
 * and passes them to the filter functions. On failure, take_error reads the pending Python error
 * back as text, which the assertions print or compare word for word. For the caller-rule test, two
 * C probes are exposed to Python through a method table, so code compiled under chosen file names
 * can call back into the rule from real frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "recording/filters.h"
#include "support/errors.h"

namespace vemo {
namespace {

using testing::eval;
using testing::take_error;

std::vector<std::string> needles(const Finders& finders) {
    std::vector<std::string> out;
    for (const SubstringFinder& f : finders.finders()) {
        out.push_back(f.needle());
    }
    return out;
}

TEST(Filters, LoadBothLists) {
    // include_frames is a tuple here and ignore_frames a list, so both sequence kinds must load.
    PyRef config = eval("{'filters': {'ignore_frames': ['tests/'], 'include_frames': ('json/', 'app/')}}");
    std::optional<FrameFilters> filters = load_frame_filters(config.get());
    ASSERT_TRUE(filters.has_value()) << take_error();
    EXPECT_EQ(needles(filters->include), (std::vector<std::string>{"json/", "app/"}));
    EXPECT_EQ(needles(filters->ignore), (std::vector<std::string>{"tests/"}));

    // Each config lacks one or both keys, and a missing key must load as an empty list rather than
    // fail: the expected total is 0 for {} and 1 for either single-key config.
    for (const char* lacking : {"{}", "{'filters': {'include_frames': ['a']}}", "{'filters': {'ignore_frames': ['a']}}"}) {
        PyRef partial = eval(lacking);
        std::optional<FrameFilters> loaded = load_frame_filters(partial.get());
        ASSERT_TRUE(loaded.has_value()) << lacking << ": " << take_error();
        EXPECT_EQ(loaded->include.size() + loaded->ignore.size(), std::string(lacking) == "{}" ? 0u : 1u);
    }

    // A bare str is also a Python sequence, yet the loader must reject it with a TypeError that
    // names the offending key.
    PyRef bad = eval("{'filters': {'include_frames': ['a'], 'ignore_frames': 'tests/'}}");
    EXPECT_FALSE(load_frame_filters(bad.get()).has_value());
    EXPECT_EQ(take_error(), "TypeError: filters[\"ignore_frames\"] must be a sequence of str, not str");
}

// The table of the host package's own files is generated from the sources
// at build time; the package as installed must hold exactly those entries,
// or its frames would be recorded (or a user's left out).
TEST(Filters, HostPackageTableMatchesTheInstalledPackage) {
    // Lists the installed package directory: subdirectories get a trailing slash, only .py files
    // count, and __pycache__ and dot-names are skipped, then the list is sorted to match the
    // sorted table.
    PyRef installed = eval(
        "(lambda os: sorted("
        "  e.name + '/' if e.is_dir() else e.name"
        "  for e in os.scandir(os.path.dirname(__import__('vemo').__file__))"
        "  if (e.is_dir() and e.name != '__pycache__' and not e.name.startswith('.'))"
        "     or (e.is_file() and e.name.endswith('.py'))"
        "))(__import__('os'))");
    ASSERT_TRUE(installed);
    std::vector<std::string> want;
    // PyList_GET_SIZE and PyList_GET_ITEM do no checking, so the ASSERT above must pass before
    // this loop runs.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(installed.get()); ++i) {
        want.emplace_back(PyUnicode_AsUTF8(PyList_GET_ITEM(installed.get(), i)));
    }
    std::vector<std::string> table(host_package_files().begin(), host_package_files().end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(table, want);
}

TEST(Filters, IncludeFrameOnFileNameObjects) {
    const Finders none;
    const Finders include({"json/"});
    struct Case {
        const char* file_name;  // a Python expression
        const Finders& include;
        int want;
    };
    const Case cases[] = {
        {"'/usr/lib/python3.12/json/decoder.py'", none, 0},
        {"'/usr/lib/python3.12/json/decoder.py'", include, 1},
        {"'/srv/app/main.py'", none, 1},
        // Undecodable bytes of a file name arrive as lone surrogates.
        {"'/usr/lib/python3.12/\\udcff.py'", none, 0},
        {"'/srv/app/caf\\udce9/json/x.py'", include, 1},
        {"'/srv/app/\\udcff.py'", none, 1},
        // No running Python frame: the caller rule finds no caller.
        {"''", none, 1},
    };
    for (const Case& c : cases) {
        PyRef file_name = eval(c.file_name);
        // include_frame returns an int so that a negative value can report an error; take_error is
        // streamed so a pending error shows up when the check fails.
        EXPECT_EQ(include_frame(file_name.get(), c.include, none), c.want) << c.file_name << take_error();
        FilterOutcome outcome;
        // code_filter_outcome must agree with include_frame, giving excluded exactly when the int
        // result was 0.
        ASSERT_TRUE(code_filter_outcome(file_name.get(), c.include, none, outcome));
        EXPECT_EQ(outcome == FilterOutcome::excluded, c.want == 0) << c.file_name;
    }
}

// Probes that let Python code run the caller rule from inside a frame.
PyObject* probe_include_frame(PyObject*, PyObject* file_name) {
    // A negative rc means include_frame left a Python error, so nullptr is returned and the caller
    // sees that exception; otherwise the int becomes a Python bool.
    return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        // Both lists are empty, so only the built-in rules, including the caller rule, decide.
        static const Finders none;
        int rc = include_frame(file_name, none, none);
        return rc < 0 ? nullptr : PyBool_FromLong(rc);
    });
}

PyObject* probe_called_from_attrs_maker(PyObject*, PyObject* frame) {
    return guard_entry<PyObject*>(nullptr, [&] { return PyBool_FromLong(called_from_attrs_maker(frame)); });
}

PyMethodDef PROBES[] = {
    {"include_frame", probe_include_frame, METH_O, nullptr},
    {"called_from_attrs_maker", probe_called_from_attrs_maker, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TEST(Filters, AttrsMakerCallerRule) {
    // This dict is copied into each generated module's globals, so module code calls the probes by
    // bare name.
    PyRef probes = PyRef::steal(PyDict_New());
    for (PyMethodDef* def = PROBES; def->ml_name != nullptr; ++def) {
        PyRef fn = PyRef::steal(PyCFunction_New(def, nullptr));
        PyDict_SetItemString(probes.get(), def->ml_name, fn.get());
    }
    // module(file_name, source) compiles source under file_name into a copy of the probes and
    // returns its run function. The five runs are: a '' module checking include_frame, a '' module
    // passing its own frame to called_from_attrs_maker, a '' module calling its argument, a module
    // at an attr/_make.py path, and an app module whose name only resembles it.
    PyRef make = eval(
        "lambda probes: (lambda module: ("
        // Code that runs in a module of a given file name.
        "  module('', 'def run():\\n    return include_frame(\"\")\\n'),"
        "  module('', 'import sys\\ndef run():\\n    return called_from_attrs_maker(sys._getframe())\\n'),"
        "  module('', 'def run(f):\\n    return f()\\n'),"
        "  module('/venv/lib/python3.13/site-packages/attr/_make.py', 'def run(f, *a):\\n    return f(*a)\\n'),"
        "  module('/srv/app/attr_make.py', 'def run(f, *a):\\n    return f(*a)\\n'),"
        "))(lambda file_name, source: (lambda ns: (exec(compile(source, file_name, 'exec'), ns), ns['run'])[1])"
        "   (dict(probes)))");
    ASSERT_TRUE(make);
    PyRef runs = PyRef::steal(PyObject_CallOneArg(make.get(), probes.get()));
    ASSERT_TRUE(runs) << take_error();
    PyRef test = eval(
        "lambda generated, generated_frame, empty, maker, app: ["
        "  maker(generated),"                                   // maker -> generated
        "  app(generated),"                                     // another file -> generated
        "  maker(empty, generated),"                            // maker -> '' -> generated
        "  maker(empty, lambda: empty(generated)),"             // the caller's caller is a lambda
        "  maker(generated_frame),"
        "  app(generated_frame),"
        "  generated(),"                                        // called from this test's own code
        "]");
    PyRef results = PyRef::steal(PyObject_Call(test.get(), runs.get(), nullptr));
    ASSERT_TRUE(results) << take_error();
    PyRef expected = eval("[False, True, False, True, True, False, True]");
    PyRef shown = PyRef::steal(PyObject_Repr(results.get()));
    // The lists are compared with Python equality, and the repr is printed when they differ.
    EXPECT_EQ(PyObject_RichCompareBool(results.get(), expected.get(), Py_EQ), 1) << PyUnicode_AsUTF8(shown.get());
}

TEST(Filters, FrameAttributeReadsOfNonFrames) {
    struct Case {
        const char* object;
        const char* error;
    };
    // Each object breaks one link of frame, f_code, co_filename, or gives a non-str filename;
    // frame_filename must throw InternalError with that text and leave no Python error set.
    const Case filename_cases[] = {
        {"type('F', (), {})()", "A frame has a code object."},
        {"type('F', (), {'f_code': 1})()", "A code object has a filename."},
        {"type('F', (), {'f_code': type('C', (), {'co_filename': b'x'})()})()", "A filename is a string."},
    };
    for (const Case& c : filename_cases) {
        PyRef object = eval(c.object);
        try {
            frame_filename(object.get());
            ADD_FAILURE() << c.object << " gave a file name";
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    PyRef no_back = eval("type('F', (), {})()");
    try {
        called_from_attrs_maker(no_back.get());
        ADD_FAILURE() << "a frame without f_back was examined";
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "A frame has an `f_back` attribute.");
    }
    // Nested SimpleNamespaces carry only the attributes the rule reads: the direct caller has a ''
    // filename and its own caller is in attr/_make.py, so the rule looks past the '' frame.
    PyRef maker_caller = eval(
        "(lambda N: N(f_back=N(f_code=N(co_filename=''), f_back=N(f_code=N(co_filename='/x/attr/_make.py')))))"
        "(__import__('types').SimpleNamespace)");
    EXPECT_TRUE(called_from_attrs_maker(maker_caller.get()));
    // An f_back of None means there is no caller at all, so the answer is False.
    PyRef no_caller = eval("__import__('types').SimpleNamespace(f_back=None)");
    EXPECT_FALSE(called_from_attrs_maker(no_caller.get()));
}

}  // namespace
}  // namespace vemo
