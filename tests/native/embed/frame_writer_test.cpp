// Frame records byte for byte, written for real frames of the embedded
// interpreter. The expected bytes are built with the host MessagePack
// library from a dict in record order, with the record's own timestamp.

#include <gtest/gtest.h>

#include <string>

#include "base/internal_error.h"
#include "base/stack_guard.h"
#include "embedded_python.h"
#include "recording/frame_lines.h"
#include "recording/frame_path.h"
#include "recording/frame_writer.h"
#include "support/errors.h"
#include "values/serializer_state.h"

namespace vemo {
namespace {

using testing::eval;
using testing::exec;
using testing::take_error;

// Tests the frame-record writers by calling them from Python on real frames and comparing their
// output with records packed by the host MessagePack library. SetUpTestSuite registers three
// native callbacks as the importable module `_frame_writer_test` and defines the Python helpers
// `expected_record` and `truncated`. `_record` drives `write_frame_record` with fixed names, and
// `_write` drives the two tracer writers through the shared path cache `PATHS`. The callbacks read
// the globals `SETUP`, `NATIVE_ENCODING` and `VIEW_WITHOUT_QUALNAME`, so SetUp resets these before
// each test, and a test sets them before running Python through `check`. The ThreadId tests call
// `get_thread_id` directly on Python objects.
const std::string FRAME_ID = "frm_01J0000000000000000000000A";

// What the next `_record` call writes with.
struct RecordSetup {
    // Passed unchanged to every writer call; SetUp fills in the serializer, and tests change
    // `omit_return_locals` and `max_value_bytes` before running Python.
    RecordSettings settings;
    // When true, `names.line` is left unset, so the written path is rendered as 't.py:None', as
    // NoLineNumberAndCallSite expects.
    bool no_line = false;
    // Copied into each event; when empty, the record's 'user_code_call_site' must pack as nil,
    // which is `expected_record`'s default.
    std::optional<msgpack::CallSite> call_site;
    // `py_record` fills these bytes with 'x' and checks that they are still intact after the
    // writer returns.
    std::size_t prefix = 0;  // bytes already in the buffer before the record
};
// Shared with the callbacks, which cannot take it as an argument; because SetUp replaces it
// wholesale, one test's settings never reach the next.
RecordSetup SETUP;

// _record(frame, event, arg_kind=0, arg=None) -> bytes of one record
// written for `frame`, named "t.py" at its line, qualname "m.<co_qualname>".
PyObject* py_record(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // Only the frame and the event are required; `kind` and `arg` are optional trailing arguments.
    if (nargs < 2 || !PyFrame_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_record(frame, event, arg_kind=0, arg=None)");
        return nullptr;
    }
    auto* frame = reinterpret_cast<PyFrameObject*>(args[0]);
    // In the tests below, the event numbers map as follows: 0 'call', 1 'return', 2 'unwind', 3
    // 'resume', 4 'yield', 5 'throw'.
    EventKind event = event_kind_of(static_cast<int>(PyLong_AsLong(args[1])));
    int kind = nargs > 2 ? static_cast<int>(PyLong_AsLong(args[2])) : 0;
    PyObject* arg = nargs > 3 ? args[3] : nullptr;
    // PyFrame_GetCode returns a new reference, so it is stolen rather than increfed again.
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    PyRef co_name = PyRef::steal(PyObject_GetAttrString(code.get(), "co_name"));
    PyRef co_qualname = PyRef::steal(PyObject_GetAttrString(code.get(), "co_qualname"));
    FrameNames names;
    // The names are fixed, so the expected path is 't.py:' plus the frame's current line, whatever
    // file the code came from.
    names.path = "t.py";
    if (!SETUP.no_line) {
        names.line = PyFrame_GetLineNumber(frame);
    }
    // The qualname is written as this module name, a dot, and the code's qualname, for example
    // 'm.with_locals'.
    names.qualname_module = "m";
    // The UTF-8 buffer belongs to `co_qualname`, which the PyRef keeps alive until this function
    // returns, after the writer has finished.
    names.qualname = PyUnicode_AsUTF8(co_qualname.get());
    FrameEvent frame_event;
    frame_event.frame = args[0];
    frame_event.event = event;
    // Kind 0 writes nil for the argument even when one is passed, as the 'call' case with 'r'
    // shows. Kind 1 puts the value under 'arg' and kind 2 under 'exception'.
    frame_event.arg_kind = static_cast<FrameArgKind>(kind);
    frame_event.arg = arg;
    frame_event.co_name = PyUnicode_AsUTF8(co_name.get());
    // A fixed id lets `expected_record` compare the record's frame_id with the Python-side
    // FRAME_ID.
    frame_event.frame_id = FRAME_ID;
    frame_event.call_site = SETUP.call_site;
    ByteBuffer out;
    // Starting with `prefix` bytes already in the buffer checks two things: a record is appended
    // after existing content, and a failure trims back only to where it began.
    out.append(std::string(SETUP.prefix, 'x'));
    FrameRecordOutcome outcome;
    // On a false result, nullptr is returned without setting an error, which relies on a Python
    // exception already being set; ErrorsWhileEncodingValues shows a KeyboardInterrupt reaching
    // the caller this way.
    bool ok = guard_entry(false, [&] { return write_frame_record(out, names, frame_event, SETUP.settings, outcome); });
    if (!ok) {
        // On failure the caller cuts back; the writer has done so already.
        if (out.size() != SETUP.prefix) {
            PyErr_SetString(PyExc_AssertionError, "a failed record left bytes behind");
        }
        return nullptr;
    }
    // The prefix must be untouched even on success; a writer that reserved space by rewinding
    // would fail here.
    if (std::string_view(reinterpret_cast<const char*>(out.data()), SETUP.prefix) != std::string(SETUP.prefix, 'x')) {
        PyErr_SetString(PyExc_AssertionError, "the record overwrote the buffer's bytes");
        return nullptr;
    }
    // Only the bytes after the prefix are returned, so the Python side sees exactly one record.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()) + SETUP.prefix,
                                     static_cast<Py_ssize_t>(out.size() - SETUP.prefix));
}

// METH_FASTCALL functions take (self, args, nargs), so the pointer is cast to PyCFunction, the
// type that PyMethodDef stores; the flag tells the interpreter which signature to call it with.
PyMethodDef RECORD_DEF = {"_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_record)),
                          METH_FASTCALL, nullptr};

// The tracers' writers, for real frames: a path cache based at /srv, and
// per-code metadata as a tracer caches it.
FramePathCache* PATHS = nullptr;
// Handed to the cached-metadata view by pointer, so a cleared flag is visible here after the
// write; SetUp sets it back to true.
std::atomic<bool> NATIVE_ENCODING{true};
// When true, the view carries no qualname; BothWritersWriteTheSameRecord expects the cached writer
// to produce the same qualname either way.
bool VIEW_WITHOUT_QUALNAME = false;

// _write(frame, event, arg_kind, arg, cached) -> bytes, written by
// write_frame_with_cached_code_metadata when `cached` is true and by
// write_frame_with_serializer_inner otherwise.
PyObject* py_write(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // All five arguments are required here, unlike `_record`.
    if (nargs != 5 || !PyFrame_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_write(frame, event, arg_kind, arg, cached)");
        return nullptr;
    }
    // New reference from PyFrame_GetCode, stolen so that it is released on return.
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(args[0]))));
    PyRef co_name = PyRef::steal(PyObject_GetAttrString(code.get(), "co_name"));
    PyRef co_qualname = PyRef::steal(PyObject_GetAttrString(code.get(), "co_qualname"));
    // The file name is made relative to the cache's base /srv; BothWritersWriteTheSameRecord
    // compiles with '/srv/app/../app/views.py' and expects 'app/views.py'.
    PyRef co_filename = PyRef::steal(PyObject_GetAttrString(code.get(), "co_filename"));
    FrameEvent event;
    event.frame = args[0];
    event.event = event_kind_of(static_cast<int>(PyLong_AsLong(args[1])));
    event.arg_kind = static_cast<FrameArgKind>(PyLong_AsLong(args[2]));
    event.arg = args[3];
    event.co_name = PyUnicode_AsUTF8(co_name.get());
    event.frame_id = FRAME_ID;
    ByteBuffer out;
    bool ok = guard_entry(false, [&] {
        // The cached branch builds the per-code view a tracer would keep: relative path, qualname,
        // native-encoding flag and line table.
        if (PyObject_IsTrue(args[4])) {
            std::string relative = PATHS->relative_path(PyUnicode_AsUTF8(co_filename.get()));
            // `view.lines` is a raw pointer, so `lines` must outlive the writer call; it lives
            // until the lambda returns.
            std::shared_ptr<CodeLines> lines = CodeLines::make(code.get());
            CodeMetadataView view;
            view.relative_path = relative;
            if (!VIEW_WITHOUT_QUALNAME) {
                view.co_qualname = PyUnicode_AsUTF8(co_qualname.get());
            }
            view.native_encoding = &NATIVE_ENCODING;
            view.lines = lines.get();
            return write_frame_with_cached_code_metadata(out, event, SETUP.settings, *PATHS, view);
        }
        // Without a view, the writer derives the path, line and qualname from the frame itself
        // through PATHS.
        return write_frame_with_serializer_inner(out, event, SETUP.settings, *PATHS);
    });
    if (!ok) {
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

PyMethodDef WRITE_DEF = {"_write", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(py_write)), METH_FASTCALL,
                         nullptr};

// _native_eligible(frame) -> the path cache's native-encoding flag of the
// frame's code.
PyObject* py_native_eligible(PyObject*, PyObject* frame) {
    // An empty result means the lookup failed with a Python error set, which is passed on by
    // returning nullptr.
    auto path = PATHS->frame_path_and_native_eligibility(frame);
    if (!path) {
        return nullptr;
    }
    return PyBool_FromLong(path->native_eligible);
}

// METH_O passes the single argument directly as the second parameter.
PyMethodDef ELIGIBLE_DEF = {"_native_eligible", py_native_eligible, METH_O, nullptr};

class FrameWriter : public ::testing::Test {
protected:
    // Runs once for the suite, so PATHS and whatever it caches per code object persist across all
    // FrameWriter tests.
    static void SetUpTestSuite() {
        PATHS = new FramePathCache("/srv");
        PyRef record = PyRef::steal(PyCFunction_New(&RECORD_DEF, nullptr));
        PyRef write = PyRef::steal(PyCFunction_New(&WRITE_DEF, nullptr));
        PyRef eligible = PyRef::steal(PyCFunction_New(&ELIGIBLE_DEF, nullptr));
        PyRef sys_modules = eval("__import__('sys').modules");
        // Putting the module in sys.modules lets the script below import from it by name, with no
        // file or finder behind it.
        PyRef module = PyRef::steal(PyModule_New("_frame_writer_test"));
        // PyModule_AddObjectRef takes its own reference, so the PyRefs can drop theirs at the end
        // of this scope.
        PyModule_AddObjectRef(module.get(), "_record", record.get());
        PyModule_AddObjectRef(module.get(), "_write", write.get());
        PyModule_AddObjectRef(module.get(), "_native_eligible", eligible.get());
        PyDict_SetItemString(sys_modules.get(), "_frame_writer_test", module.get());
        // `expected_record` unpacks the record only to take its timestamp, then packs a dict in
        // the writer's key order and compares bytes, so key order, nil fields and integer widths
        // must all match. `truncated` builds the extension value that stands for a value over the
        // byte budget.
        exec(
            "import sys, types, msgpack\n"
            "from _frame_writer_test import _record, _write, _native_eligible\n"
            "FRAME_ID = '" + FRAME_ID + "'\n"
            "def expected_record(rec, path, co_name, qualname, event, arg_key, arg, locals, call_site=None,\n"
            "                    omitted=False):\n"
            "    got = msgpack.unpackb(rec, strict_map_key=False)\n"
            "    entries = {'path': path, 'co_name': co_name, 'qualname': qualname, 'event': event,\n"
            "               'frame_id': FRAME_ID, arg_key: arg, 'locals': locals,\n"
            "               'timestamp': got.get('timestamp'), 'type': 'frame', 'user_code_call_site': call_site}\n"
            "    if omitted:\n"
            "        entries['values_omitted'] = 'stack_limit'\n"
            "    want = msgpack.packb(entries)\n"
            "    if want != rec:\n"
            "        raise AssertionError(f'record {rec!r}\\n   want {want!r}')\n"
            "    return True\n"
            "def truncated(type_name, budget):\n"
            "    return msgpack.ExtType(12, (f'{type_name} exceeded max_value_mb ({budget} bytes); '\n"
            "                                'raise max_value_mb in .vemo/config.toml or set it to false').encode())\n");
    }

    // Each test starts from default settings, a fresh serializer state and a set native-encoding
    // flag.
    void SetUp() override {
        SETUP = RecordSetup{};
        SETUP.settings.serializer = values::serializer_state();
        NATIVE_ENCODING = true;
        VIEW_WITHOUT_QUALNAME = false;
        // The serializer is fetched from the interpreter; on failure the pending Python error is
        // shown in the message.
        ASSERT_NE(SETUP.settings.serializer, nullptr) << take_error();
    }

    // Runs `statements` that assert; fails the test when they raise.
    void check(const std::string& statements) {
        exec(statements);
    }
};

// A 3-byte prefix also checks appending. Locals appear in definition order, including defaulted
// parameters: with_locals(1) gives {'a': 1, 'b': 'x', 'c': [1]}.
TEST_F(FrameWriter, CallWithoutArgumentsHasNilArgAndFullLocals) {
    SETUP.prefix = 3;
    check(
        "def no_args():\n"
        "    return _record(sys._getframe(), 0), sys._getframe().f_lineno\n"
        "rec, line = no_args()\n"
        "assert expected_record(rec, f't.py:{line}', 'no_args', 'm.no_args', 'call', 'arg', None, {})\n"
        "def with_locals(a, b='x'):\n"
        "    c = [a]\n"
        "    return _record(sys._getframe(), 3), sys._getframe().f_lineno\n"
        "rec, line = with_locals(1)\n"
        "assert expected_record(rec, f't.py:{line}', 'with_locals', 'm.with_locals', 'resume', 'arg', None,\n"
        "                       {'a': 1, 'b': 'x', 'c': [1]})\n");
}

// Only 'return' with `omit_return_locals` drops the locals (the first case expects None). 'yield',
// 'unwind' and 'throw' keep them even when omission is on.
TEST_F(FrameWriter, ArgumentSlotAndOmittedReturnLocals) {
    exec(
        "def leave(event, kind, arg):\n"
        "    a = 1\n"
        "    return _record(sys._getframe(), event, kind, arg), sys._getframe().f_lineno\n");
    struct Case {
        bool omit;
        int event;
        int kind;
        const char* expectation;  // event, key, arg, locals
    };
    const Case cases[] = {
        {true, 1, 1, "'return', 'arg', 'r', None"},
        {false, 1, 1, "'return', 'arg', 'r', {'event': 1, 'kind': 1, 'arg': 'r', 'a': 1}"},
        {true, 4, 1, "'yield', 'arg', 'r', {'event': 4, 'kind': 1, 'arg': 'r', 'a': 1}"},
        {true, 2, 2, "'unwind', 'exception', 'r', {'event': 2, 'kind': 2, 'arg': 'r', 'a': 1}"},
        {true, 5, 2, "'throw', 'exception', 'r', {'event': 5, 'kind': 2, 'arg': 'r', 'a': 1}"},
        {true, 0, 0, "'call', 'arg', None, {'event': 0, 'kind': 0, 'arg': 'r', 'a': 1}"},
    };
    for (const Case& c : cases) {
        // Set before each `check`, since `py_record` reads SETUP on every call.
        SETUP.settings.omit_return_locals = c.omit;
        check("rec, line = leave(" + std::to_string(c.event) + ", " + std::to_string(c.kind) +
              ", 'r')\n"
              "assert expected_record(rec, f't.py:{line}', 'leave', 'm.leave', " +
              c.expectation + ")\n");
    }
}

// With no line, the path text takes the Python f-string of None, 't.py:None'. The call site's line
// number is written when present and as nil when absent.
TEST_F(FrameWriter, NoLineNumberAndCallSite) {
    SETUP.no_line = true;
    SETUP.call_site = msgpack::CallSite{FRAME_ID, 12};
    check(
        "def f():\n"
        "    return _record(sys._getframe(), 0)\n"
        "assert expected_record(f(), 't.py:None', 'f', 'm.f', 'call', 'arg', None, {},\n"
        "                       {'call_frame_id': FRAME_ID, 'line_number': 12})\n");
    SETUP.call_site = msgpack::CallSite{FRAME_ID, std::nullopt};
    check(
        "assert expected_record(f(), 't.py:None', 'f', 'm.f', 'call', 'arg', None, {},\n"
        "                       {'call_frame_id': FRAME_ID, 'line_number': None})\n");
}

// A comprehension's hidden '.0' local holds its iterable. An iterator is shown through its repr,
// as ExtType 0 with b'It()'. A list passed in its place is written as `object.__repr__` text, not
// as its list repr.
TEST_F(FrameWriter, ComprehensionIterableIsHidden) {
    check(
        "class It:\n"
        "    def __iter__(self): return self\n"
        "    def __next__(self): raise StopIteration\n"
        "    def __repr__(self): return 'It()'\n"
        "over_iterator = (x for x in It())\n"
        "rec = _record(over_iterator.gi_frame, 0)\n"
        "assert expected_record(rec, f't.py:{over_iterator.gi_frame.f_lineno}', '<genexpr>', 'm.<genexpr>',\n"
        "                       'call', 'arg', None, {'.0': msgpack.ExtType(0, b'It()')})\n"
        // The comprehension's code called with the list itself, not an
        // iterator over it: the list is recorded as the default object text.
        "seq = [1, 2]\n"
        "over_list = types.FunctionType((y for y in ()).gi_code, {})(seq)\n"
        "rec = _record(over_list.gi_frame, 0)\n"
        "assert expected_record(rec, f't.py:{over_list.gi_frame.f_lineno}', '<genexpr>', 'm.<genexpr>',\n"
        "                       'call', 'arg', None, {'.0': object.__repr__(seq)})\n"
        "assert over_list.gi_frame.f_locals['.0'] is seq\n");
}

// Locals of a module frame are its globals minus '__builtins__', and the caller's dict still holds
// that key afterwards. A function parameter named `__builtins__` is dropped too, leaving only
// {'z': 3}.
TEST_F(FrameWriter, ModuleFrameDropsBuiltinsWithoutTouchingGlobals) {
    check(
        "out = []\n"
        "module_globals = {'__builtins__': {'_record': _record, '_getframe': sys._getframe, 'out': out}, 'x': 1}\n"
        "exec(compile('y = 2\\nout.append((_record(_getframe(), 0), _getframe().f_lineno))\\n', 'mod.py', 'exec'),\n"
        "     module_globals)\n"
        "rec, line = out[0]\n"
        "assert expected_record(rec, f't.py:{line}', '<module>', 'm.<module>', 'call', 'arg', None, {'x': 1, 'y': 2})\n"
        "assert '__builtins__' in module_globals and module_globals['y'] == 2\n"
        // A function's own local of that name is left out the same way.
        "def shadows(__builtins__):\n"
        "    z = 3\n"
        "    return _record(sys._getframe(), 0), sys._getframe().f_lineno\n"
        "rec, line = shadows(5)\n"
        "assert expected_record(rec, f't.py:{line}', 'shadows', 'm.shadows', 'call', 'arg', None, {'z': 3})\n");
}

// With a 10-byte budget, `a` fits while the 1000-character `b` is replaced by `truncated('str',
// 10)`. The locals mapping as a whole is not budgeted when it is an exact dict.
TEST_F(FrameWriter, BudgetAppliesToEachLocalOfAnExactDict) {
    SETUP.settings.max_value_bytes = 10;
    check(
        "def two_locals():\n"
        "    a = 1\n"
        "    b = 'b' * 1000\n"
        "    return _record(sys._getframe(), 0), sys._getframe().f_lineno\n"
        "rec, line = two_locals()\n"
        "assert expected_record(rec, f't.py:{line}', 'two_locals', 'm.two_locals', 'call', 'arg', None,\n"
        "                       {'a': 1, 'b': truncated('str', 10)})\n"
        // The argument has the same budget.
        "def big_arg():\n"
        "    return _record(sys._getframe(), 1, 1, 'c' * 11), sys._getframe().f_lineno\n"
        "rec, line = big_arg()\n"
        "assert expected_record(rec, f't.py:{line}', 'big_arg', 'm.big_arg', 'return', 'arg',\n"
        "                       truncated('str', 10), {})\n\n"
        // Locals that are a dict subclass are one value under the budget; a
        // mapping that is no dict is copied into one, whose entries each get
        // the budget.
        "class Namespace(dict): pass\n"
        "import collections\n"
        "for namespace, want in ((Namespace(), truncated('Namespace', 10)),\n"
        "                        (collections.UserDict(), {'a': 1, 'b': truncated('str', 10)})):\n"
        "    out = []\n"
        "    exec('a = 1\\nb = \\'b\\' * 1000\\nout.append((_record(_getframe(), 0), _getframe().f_lineno))\\n',\n"
        "         {'__builtins__': {'_record': _record, '_getframe': sys._getframe, 'out': out}}, namespace)\n"
        "    rec, line = out[0]\n"
        "    assert expected_record(rec, f't.py:{line}', '<module>', 'm.<module>', 'call', 'arg', None, want)\n");
}

// A KeyboardInterrupt raised by a repr propagates out of `_record` unchanged. An ordinary
// ValueError is recorded as ExtType 127 carrying the type's module-qualified name.
TEST_F(FrameWriter, ErrorsWhileEncodingValues) {
    check(
        "class Interrupts:\n"
        "    def __repr__(self): raise KeyboardInterrupt('stop')\n"
        "class Fails:\n"
        "    def __repr__(self): raise ValueError('no repr')\n"
        "def interrupted(v):\n"
        "    return _record(sys._getframe(), 0)\n"
        "try:\n"
        "    interrupted(Interrupts())\n"
        "except KeyboardInterrupt as e:\n"
        "    assert str(e) == 'stop'\n"
        "else:\n"
        "    raise AssertionError('the KeyboardInterrupt did not reach the caller')\n"
        // An ordinary error of a repr is the encoder's business: it records
        // the type's name instead.
        "rec = interrupted(Fails())\n"
        "assert msgpack.unpackb(rec)['locals'] == {'v': msgpack.ExtType(127, f'{Fails.__module__}.Fails'.encode())}\n");
}

// A repr that writes a record of its own on the same thread while the
// locals of another are being encoded: both records are whole, and the
// record after them is written as a first one would be.
TEST_F(FrameWriter, ARecordWrittenWhileAnotherIsBeingEncoded) {
    // The inner record is written from inside the encoding of the outer one. The second outer call
    // checks that no state from that nesting leaks into the next record.
    check(
        "class Plain:\n"
        "    pass\n"
        "def inner(w):\n"
        "    return _record(sys._getframe(), 0), sys._getframe().f_lineno\n"
        "class Nested:\n"
        "    def __repr__(self):\n"
        "        w = Plain()\n"
        "        self.text = object.__repr__(w).encode()\n"
        "        self.inner = inner(w)\n"
        "        return 'Nested()'\n"
        "def outer(a, b, c):\n"
        "    return _record(sys._getframe(), 0), sys._getframe().f_lineno\n"
        "def shown(v):\n"
        "    return msgpack.ExtType(0, object.__repr__(v).encode())\n"
        "p, n = Plain(), Nested()\n"
        "rec, line = outer(p, n, 'after')\n"
        "locals_ = {'a': shown(p), 'b': msgpack.ExtType(0, b'Nested()'), 'c': 'after'}\n"
        "assert expected_record(rec, f't.py:{line}', 'outer', 'm.outer', 'call', 'arg', None, locals_)\n"
        "(inner_rec, inner_line) = n.inner\n"
        "assert expected_record(inner_rec, f't.py:{inner_line}', 'inner', 'm.inner', 'call', 'arg', None,\n"
        "                       {'w': msgpack.ExtType(0, n.text)})\n"
        "rec, line = outer(p, 1, 'again')\n"
        "assert expected_record(rec, f't.py:{line}', 'outer', 'm.outer', 'call', 'arg', None,\n"
        "                       {'a': shown(p), 'b': 1, 'c': 'again'})\n");
}

// A RecursionError while encoding the values turns the record into its
// values-omitted form; so does an error raised while handling one.
TEST_F(FrameWriter, RecursionErrorOmitsValues) {
    // Both the repr and the `__module__` fallback raise RecursionError. The record therefore keeps
    // its names but writes arg None, empty locals and values_omitted 'stack_limit'.
    check(
        "class Deep:\n"
        "    @property\n"
        "    def __module__(self): raise RecursionError('deep')\n"
        "    def __repr__(self): raise RecursionError('deeper')\n"
        "def deep(v):\n"
        "    return _record(sys._getframe(), 2, 2, v), sys._getframe().f_lineno\n"
        "rec, line = deep(Deep())\n"
        "assert expected_record(rec, f't.py:{line}', 'deep', 'm.deep', 'unwind', 'exception', None, {},\n"
        "                       omitted=True)\n");
}

// A RecursionError or subclass, directly or as the context of the raised error, yields a
// values-omitted record. Otherwise nothing is written and the error stays raised.
TEST_F(FrameWriter, WithoutValuesAtRecursionLimit) {
    exec(
        "class MyRecursion(RecursionError): pass\n"
        "def chained(outer, inner):\n"
        "    try:\n"
        "        try:\n"
        "            raise inner\n"
        "        except BaseException:\n"
        "            raise outer\n"
        "    except BaseException as e:\n"
        "        return e\n");
    struct Case {
        const char* error;
        bool omitted;
    };
    const Case cases[] = {
        {"RecursionError('r')", true},
        {"MyRecursion('r')", true},
        {"chained(ValueError('v'), RecursionError('r'))", true},
        {"ValueError('v')", false},
        {"chained(ValueError('v'), TypeError('t'))", false},
        // An exception that must reach the program does, whatever its context.
        {"chained(KeyboardInterrupt('k'), RecursionError('r'))", false},
    };
    FrameNames names;
    names.path = "p.py";
    names.line = 3;
    for (const Case& c : cases) {
        PyRef error = eval(c.error);
        ASSERT_TRUE(error);
        ByteBuffer out;
        // `error.clone()` hands over a reference of its own, so the function can consume it while
        // the test keeps `error` to compare identity.
        bool written = without_values_at_recursion_limit(error.clone(), out, names, "exception", EventKind::UNWIND, "f", FRAME_ID,
                                                         std::nullopt);
        EXPECT_EQ(written, c.omitted) << c.error;
        if (written) {
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            // Only the leading byte is compared, confirming that a record was written and how it
            // begins.
            EXPECT_EQ(out.data()[0], 0x8b) << c.error;
        } else {
            // PyErr_GetRaisedException clears the error and returns a new reference, which is
            // released after the identity check.
            PyObject* raised = PyErr_GetRaisedException();
            EXPECT_EQ(raised, error.get()) << c.error;
            Py_XDECREF(raised);
            EXPECT_TRUE(out.empty());
        }
    }
}

// The values-omitted form is written directly, and a call-site line of -1 is kept as given.
TEST_F(FrameWriter, ValuesOmittedRecordBytes) {
    FrameNames names;
    names.path = "app/views.py";
    names.line = 42;
    names.qualname = "app.views.index";
    ByteBuffer out;
    write_frame_record_without_values(out, names, "arg", EventKind::YIELD, "index", FRAME_ID, msgpack::CallSite{FRAME_ID, -1});
    PyRef rec = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                                       static_cast<Py_ssize_t>(out.size())));
    PyRef builtins = eval("__import__('builtins')");
    // Set on builtins so that the exec'd assertion can see the bytes; deleted afterwards so that
    // later tests do not.
    PyObject_SetAttrString(builtins.get(), "_rec_under_test", rec.get());
    check(
        "assert expected_record(_rec_under_test, 'app/views.py:42', 'index', 'app.views.index', 'yield', 'arg', None,\n"
        "                       {}, {'call_frame_id': FRAME_ID, 'line_number': -1}, omitted=True)\n"
        "import builtins\n"
        "del builtins._rec_under_test\n");
}

// The tracers' two full-record writers name the frame the same way: path
// relative to the base directory with the current line, module name from
// the frame's globals and the code's qualified name.
TEST_F(FrameWriter, BothWritersWriteTheSameRecord) {
    // `same_record` strips each record's packed timestamp before comparing, since the two writes
    // happen at different moments.
    exec(
        "app_source = (\n"
        "    'class Index:\\n'\n"
        "    '    def get(self, request):\\n'\n"
        "    '        found = request * 2\\n'\n"
        "    '        frame = sys._getframe()\\n'\n"
        "    '        return list(map(lambda case: _write(frame, *case), cases)), frame.f_lineno\\n')\n"
        "def app_module(name):\n"
        "    namespace = {'__name__': name, '_write': _write, 'sys': sys, 'cases': None}\n"
        "    exec(compile(app_source, '/srv/app/../app/views.py', 'exec'), namespace)\n"
        "    return namespace\n"
        "def same_record(a, b):\n"
        "    ta, tb = msgpack.unpackb(a)['timestamp'], msgpack.unpackb(b)['timestamp']\n"
        "    return a.replace(msgpack.packb(ta), b'') == b.replace(msgpack.packb(tb), b'')\n");
    // Runs with and without the qualname in the view; both passes expect the same qualname, so the
    // cached writer finds it elsewhere when the view lacks it.
    for (bool without_qualname : {false, true}) {
        VIEW_WITHOUT_QUALNAME = without_qualname;
        // Module names that are not str are written as their str().
        check(
            "for name, module_text in (('app.views', 'app.views'), (42, '42')):\n"
            "    ns = app_module(name)\n"
            "    ns['cases'] = [(0, 0, None, False), (0, 0, None, True), (1, 1, 'ok', False), (1, 1, 'ok', True),\n"
            "                   (2, 2, ValueError('v'), False), (2, 2, ValueError('v'), True)]\n"
            "    (call, call_cached, ret, ret_cached, unwind, unwind_cached), line = ns['Index']().get(3)\n"
            "    for plain, cached in ((call, call_cached), (ret, ret_cached), (unwind, unwind_cached)):\n"
            "        assert same_record(plain, cached), (plain, cached)\n"
            "    got = msgpack.unpackb(call)['locals']\n"
            "    locals = {'self': got['self'], 'request': 3, 'found': 6, 'frame': got['frame']}\n"
            "    assert expected_record(call, f'app/views.py:{line}', 'get', f'{module_text}.Index.get', 'call', 'arg',\n"
            "                           None, locals)\n"
            "    assert expected_record(ret, f'app/views.py:{line}', 'get', f'{module_text}.Index.get', 'return',\n"
            "                           'arg', 'ok', locals)\n");
    }
}

// An empty co_linetable leaves the frame without a line number. Both writers then end the path
// with ':None' but still build the qualname from the globals' `__name__`.
TEST_F(FrameWriter, WritersWithoutLineNumber) {
    check(
        "def lineless():\n"
        "    return _write(sys._getframe(), 0, 0, None, False), _write(sys._getframe(), 0, 0, None, True)\n"
        "lineless = types.FunctionType(lineless.__code__.replace(co_linetable=b''), {'_write': _write, 'sys': sys,\n"
        "                              '__name__': 'm'})\n"
        "plain, cached = lineless()\n"
        "for rec in (plain, cached):\n"
        "    assert msgpack.unpackb(rec)['path'].endswith(':None'), rec\n"
        "    assert msgpack.unpackb(rec)['qualname'] == 'm.lineless', rec\n");
}

// On exit events of a thread whose stack guard omits values, the writers
// write the values-omitted record; entering events keep their values.
TEST_F(FrameWriter, StackGuardOmitsValuesOfExits) {
    // The check is asserted to choose omit_values; `restore` holds its restore value for the rest
    // of the test.
    stack_guard::StackCheck check_result =
        stack_guard::check_stack_with(stack_guard::StackEventKind::exit, 1, stack_guard::FLUSH_FLOOR - 1);
    ASSERT_EQ(check_result.decision, stack_guard::StackDecision::omit_values);
    stack_guard::RestoreOmittingValues restore(check_result.restore);
    // The cases cover events 0 to 5, each plain and cached. Only 'return', 'unwind' and 'yield'
    // get values_omitted, while 'call', 'resume' and 'throw' keep v == 5.
    check(
        "def near_the_end(v):\n"
        "    frame = sys._getframe()\n"
        "    return list(map(lambda case: _write(frame, *case), [(e, 1, v, c) for e in range(6) for c in (0, 1)]))\n"
        "records = [msgpack.unpackb(r) for r in near_the_end(5)]\n"
        "omitted = [r.get('values_omitted') for r in records]\n"
        "assert omitted == [None, None, 'stack_limit', 'stack_limit', 'stack_limit', 'stack_limit',\n"
        "                   None, None, 'stack_limit', 'stack_limit', None, None], omitted\n"
        "assert records[2]['arg'] is None and records[2]['locals'] == {}\n"
        "assert records[0]['locals']['v'] == 5\n");
}

// A value without a native encoding clears the code's native-encoding flag:
// the cached metadata's when there is a view, else the path cache's.
TEST_F(FrameWriter, NativeEncodingFeedback) {
    // The two functions have separate code objects. A list of int and str leaves both flags set;
    // an `object()` then clears the view's flag and the path cache's flag for `odd_values`.
    check(
        "def plain_values(v):\n"
        "    return _write(sys._getframe(), 0, 0, None, True), _write(sys._getframe(), 0, 0, None, False), sys._getframe()\n"
        "def odd_values(v):\n"
        "    return _write(sys._getframe(), 0, 0, None, True), _write(sys._getframe(), 0, 0, None, False), sys._getframe()\n"
        "*_, frame = plain_values([1, 'a'])\n"
        "assert _native_eligible(frame)\n");
    EXPECT_TRUE(NATIVE_ENCODING.load());
    check(
        "*_, frame = odd_values(object())\n"
        "assert not _native_eligible(frame)\n");
    EXPECT_FALSE(NATIVE_ENCODING.load());
}

// native_id is preferred over ident, and ident 0 counts as an id. With neither, the text is
// 'no_thread_id'. Wrong types, negative ids and raising attributes fail with the pending error
// text.
TEST(ThreadId, IdentifierText) {
    exec(
        "class T:\n"
        "    def __init__(self, **attrs): self.__dict__.update(attrs)\n"
        "class Raising:\n"
        "    @property\n"
        "    def native_id(self): raise RuntimeError('broken')\n");
    struct Case {
        const char* thread;
        const char* text;   // null: fails
        const char* error;  // when it fails
    };
    const Case cases[] = {
        {"T(native_id=12, ident=7)", "native_12", nullptr},
        {"T(native_id=None, ident=7)", "ident_7", nullptr},
        {"T(ident=0)", "ident_0", nullptr},
        {"T(native_id=None, ident=None, name='worker')", "no_thread_id", nullptr},
        {"T()", "no_thread_id", nullptr},
        {"T(native_id=-1)", nullptr, "ValueError: thread native_id must be a non-negative int that fits in 64 bits, not -1"},
        {"T(native_id='1')", nullptr, "TypeError: thread native_id must be an int or None, not str"},
        {"T(native_id=None, ident=1.5)", nullptr, "TypeError: thread ident must be an int or None, not float"},
        {"Raising()", nullptr, "RuntimeError: broken"},
        {"T(name=3)", nullptr, "TypeError: thread name must be a str, not int"},
    };
    for (const Case& c : cases) {
        PyRef thread = eval(c.thread);
        std::optional<std::string> text = get_thread_id(thread.get());
        if (c.text != nullptr) {
            EXPECT_EQ(text, std::optional<std::string>(c.text)) << c.thread << " " << take_error();
        } else {
            EXPECT_FALSE(text.has_value()) << c.thread;
            EXPECT_EQ(take_error(), c.error) << c.thread;
        }
    }
    PyRef current = eval("__import__('threading').current_thread()");
    std::optional<std::string> text = get_thread_id(current.get());
    ASSERT_TRUE(text.has_value());
    // The real current thread has a native id, so its text starts with 'native_'.
    EXPECT_EQ(text->rfind("native_", 0), 0u) << *text;
}

TEST(ThreadId, ThreadWithoutIdsIsNamedOnStandardOutput) {
    PyRef thread = eval("type('T', (), {'name': 'worker-3'})()");
    // Repeated twice to check that the warning is printed on every call, not only the first.
    for (int i = 0; i < 2; ++i) {
        ::testing::internal::CaptureStdout();
        std::optional<std::string> text = get_thread_id(thread.get());
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(text, std::optional<std::string>("no_thread_id"));
        EXPECT_EQ(printed, "Vemo warning: thread has no id: worker-3\n");
    }
    PyRef nameless = eval("object()");
    ::testing::internal::CaptureStdout();
    // An object without a `name` attribute is reported as '<unknown>'.
    EXPECT_EQ(get_thread_id(nameless.get()), std::optional<std::string>("no_thread_id"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Vemo warning: thread has no id: <unknown>\n");
}

}  // namespace
}  // namespace vemo
