// The monitor recording real Python code: its callbacks registered on
// sys.monitoring tool id 3, the frame stores read back and their records
// decoded with msgpack. Checks are written in Python against `records`, a
// dict from thread identifier text to that thread's decoded records.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "embedded_python.h"
#include "host_plugins.h"
#include "monitoring/monitor_type.h"
#include "runtime/hook_functions.h"
#include "support/entry.h"

namespace vemo {
namespace {

using testing::eval;
using testing::exec;
using testing::take_error;

// Helpers shared by the tests, defined once in the test namespace.
const char* const PRELUDE = R"PY(
import sys, threading, msgpack
_M = sys.monitoring
_EVENTS = [("PY_START", "monitor_pystart"), ("PY_RETURN", "monitor_pyreturn"),
           ("PY_UNWIND", "monitor_pyunwind"), ("PY_RESUME", "monitor_pyresume"),
           ("PY_YIELD", "monitor_pyyield"), ("PY_THROW", "monitor_pythrow")]

def _start(monitor):
    _M.use_tool_id(3, "vemo")
    mask = 0
    for event, method in _EVENTS:
        _M.register_callback(3, getattr(_M.events, event), getattr(monitor, method))
        mask |= getattr(_M.events, event)
    _M.set_events(3, mask)
    monitor.set_active(True)

def _stop(monitor):
    _M.set_events(3, 0)
    monitor.set_active(False)
    for event, _ in _EVENTS:
        _M.register_callback(3, getattr(_M.events, event), None)
    _M.free_tool_id(3)
    _M.restart_events()

def _app(source, name="/srv/app/sample.py"):
    namespace = {"__name__": "sample"}
    exec(compile(source, name, "exec"), namespace)
    return namespace

def _calls(records, event=None):
    return [(r["event"], r["qualname"]) for r in records if event is None or r["event"] == event]
)PY";

// This binary's own set_current_thread_vemo_worker (the installed module
// keeps a hook state of its own), offered to the recorded code as
// `set_worker`.
PyMethodDef SET_WORKER = VEMO_KEYWORDS("set_worker", py_set_current_thread_vemo_worker, nullptr);

// Fixture giving each test a fresh temporary directory for the monitor's database, plus helpers
// that build a monitor, run sample code under it and publish the decoded records as `records` and
// `main_records` in the shared Python namespace. Tests that need more than one source file call
// make_monitor, then drive _start and _stop themselves, then call read_records.
class MonitorRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // The test namespace and builtins outlive each test, so the prelude and the builtin only
        // need installing once per process; the static flag skips them on later SetUp calls.
        static bool prelude_done = false;
        if (!prelude_done) {
            exec(PRELUDE);
            // The function is put on builtins rather than in the test namespace because code run
            // by _app executes with its own globals dict, and only builtins lookup reaches it from
            // there.
            PyRef function = PyRef::steal(PyCFunction_New(&SET_WORKER, nullptr));
            PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
            PyObject_SetAttrString(builtins.get(), "_vemo_test_set_worker", function.get());
            prelude_done = true;
        }
        // mkdtemp replaces the six X's in place, so after a successful call `pattern` holds the
        // created directory's path; a null return fails the test before directory_ is set.
        char pattern[] = "/tmp/vemo-monitor-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
    }

    // The directory is removed through Python's shutil; ignore_errors keeps teardown from failing
    // when the tree is already gone or partly written.
    void TearDown() override {
        exec("import shutil; shutil.rmtree(" + quoted(directory_) + ", ignore_errors=True)");
    }

    static std::string quoted(const std::string& text) { return "'" + text + "'"; }

    // A monitor built from `config` (a Python expression), bound to
    // `monitor` in the test namespace.
    PyRef make_monitor(const std::string& config = "{}") {
        // The config expression is evaluated in a copy of the test namespace, so it may read
        // prelude names but cannot bind new ones.
        PyRef dict = eval(config);
        // Arguments as the module function receives them: the database path inside this test's
        // directory, the config dict, the string "tests" and False; the format "(sOsO)" builds
        // that four-item tuple.
        PyRef args = PyRef::steal(Py_BuildValue("(sOsO)", (directory_ + "/db.sqlite3").c_str(), dict.get(), "tests",
                                                Py_False));
        // The module function is called directly, with no module object and no keywords; on
        // failure it returns null with an exception set, which take_error reports.
        PyRef monitor = PyRef::steal(py_register_monitor(nullptr, args.get(), nullptr));
        EXPECT_TRUE(monitor) << take_error();
        PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
        // exec can't take C objects as arguments, so the monitor is handed over through a
        // temporary attribute on sys and deleted straight after, leaving only `monitor` bound in
        // the namespace.
        PyObject_SetAttrString(sys.get(), "_vemo_test_monitor", monitor.get());
        exec("monitor = sys._vemo_test_monitor\ndel sys._vemo_test_monitor");
        return monitor;
    }

    // Decodes every thread's records into `records` in the test namespace.
    void read_records(PyObject* monitor) {
        // Maps each thread's identifier text to the list of its unpacked records, in store order.
        PyRef records = PyRef::steal(PyDict_New());
        PyRef msgpack = PyRef::steal(PyImport_ImportModule("msgpack"));
        ASSERT_TRUE(msgpack) << take_error();
        for (const auto& [thread_id, buffer] : monitor_of(monitor).frames_registry_snapshot()) {
            PyRef list = PyRef::steal(PyList_New(0));
            // A store that can't report its frame count fails the test rather than yielding an
            // empty list.
            StorageResult<std::uint64_t> count = buffer->store.readable_frame_count();
            ASSERT_TRUE(count);
            // One scratch buffer serves every frame of this thread; each span is copied into a
            // Python bytes object at once, before the next frame call reuses the buffer.
            ByteBuffer scratch;
            for (std::uint64_t i = 0; i < count.value(); ++i) {
                StorageResult<std::span<const std::uint8_t>> bytes = buffer->store.frame(i, scratch);
                ASSERT_TRUE(bytes);
                PyRef raw = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.value().data()),
                                                                   static_cast<Py_ssize_t>(bytes.value().size())));
                // Each stored frame is one msgpack object, so unpackb turns it into one record
                // dict.
                PyRef record = PyRef::steal(PyObject_CallMethod(msgpack.get(), "unpackb", "O", raw.get()));
                ASSERT_TRUE(record) << take_error();
                PyList_Append(list.get(), record.get());
            }
            PyDict_SetItemString(records.get(), thread_id.c_str(), list.get());
        }
        PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
        PyObject_SetAttrString(sys.get(), "_vemo_test_records", records.get());
        // main_records is the list whose key ends with the main thread's native id, e.g.
        // native_4242 for id 4242; the thread tests show keys of that form.
        exec("records = sys._vemo_test_records\ndel sys._vemo_test_records\n"
             "main_records = records.get(next((k for k in records if k.endswith(str(threading.get_native_id())))), [])");
    }

    // Records `source` (module code of /srv/app/sample.py) with a fresh
    // monitor, then reads the stores back.
    PyRef record(const std::string& source, const std::string& config = "{}") {
        // Each recording gets a fresh monitor, so records never mix with an earlier test's.
        PyRef monitor = make_monitor(config);
        // The source is embedded as a repr literal so its quotes, backslashes and newlines reach
        // Python unchanged.
        exec("app_source = " + python_string(source));
        // _stop sits in a finally so tool id 3 is freed even when the sample raises; otherwise the
        // next test's use_tool_id(3) would fail because the id is still taken.
        exec("_start(monitor)\ntry:\n    app = _app(app_source)\nfinally:\n    _stop(monitor)");
        read_records(monitor.get());
        return monitor;
    }

    // repr of a str is a valid Python literal: for the text a'b followed by a newline it yields
    // the double-quoted literal with the newline written as \n.
    static std::string python_string(const std::string& text) {
        PyRef str = PyRef::steal(PyUnicode_FromString(text.c_str()));
        PyRef repr = PyRef::steal(PyObject_Repr(str.get()));
        return PyUnicode_AsUTF8(repr.get());
    }

    // Set by SetUp for each test and removed by TearDown.
    std::string directory_;
};

// fact(3) nests three calls. Their returns arrive innermost first with values 1, 2, 6, each
// reusing the frame_id of the call it closes. Each call's user_code_call_site points at the frame
// that called it.
TEST_F(MonitorRecording, CallsReturnsAndRecursion) {
    record(R"(
def fact(n):
    return 1 if n <= 1 else n * fact(n - 1)
result = fact(3)
)");
    exec(R"(
seen = _calls(main_records)
assert seen == [("call", "sample.<module>"), ("call", "sample.fact"), ("call", "sample.fact"),
                ("call", "sample.fact"), ("return", "sample.fact"), ("return", "sample.fact"),
                ("return", "sample.fact"), ("return", "sample.<module>")], seen
calls = [r for r in main_records if r["co_name"] == "fact" and r["event"] == "call"]
returns = [r for r in main_records if r["co_name"] == "fact" and r["event"] == "return"]
assert [r["locals"] for r in calls] == [{"n": 3}, {"n": 2}, {"n": 1}]
assert [r["arg"] for r in returns] == [1, 2, 6]
# Each return closes the innermost open call of the same frame.
assert [r["frame_id"] for r in returns] == [c["frame_id"] for c in reversed(calls)]
assert len({c["frame_id"] for c in calls}) == 3
# The call site of each recursive call is the outer call, at the recursive line.
assert calls[0]["user_code_call_site"]["call_frame_id"] == main_records[0]["frame_id"]
assert calls[1]["user_code_call_site"] == {"call_frame_id": calls[0]["frame_id"], "line_number": 3}
assert calls[0]["path"].endswith("sample.py:2") and returns[0]["path"].endswith("sample.py:3")
for r in main_records:
    assert r["type"] == "frame" and len(r["frame_id"]) == 30 and r["frame_id"].startswith("frm_")
)");
}

// catch handles the error inside its own frame, so only fail unwinds there and catch returns
// normally. escape lets the error through, so both fail and escape unwind. Unwind records carry
// "exception" instead of "arg".
TEST_F(MonitorRecording, ExceptionsCaughtAndUncaught) {
    record(R"(
def fail(x):
    raise ValueError(x)
def catch():
    try:
        fail("inner")
    except ValueError:
        return "caught"
def escape():
    fail("outer")
catch()
try:
    escape()
except ValueError:
    pass
)");
    exec(R"(
seen = _calls(main_records)
assert seen == [("call", "sample.<module>"), ("call", "sample.catch"), ("call", "sample.fail"),
                ("unwind", "sample.fail"), ("return", "sample.catch"), ("call", "sample.escape"),
                ("call", "sample.fail"), ("unwind", "sample.fail"), ("unwind", "sample.escape"),
                ("return", "sample.<module>")], seen
unwinds = [r for r in main_records if r["event"] == "unwind"]
assert all("exception" in r and "arg" not in r for r in unwinds)
assert all(r["exception"] is not None for r in unwinds)
)");
}

// send produces a resume and throw produces a throw event, and each stretch of the generator gets
// a fresh frame id closed by its yield. leaf returns without suspending, so the coroutines show
// only calls and returns.
TEST_F(MonitorRecording, GeneratorsAndCoroutines) {
    record(R"(
def gen():
    got = yield 1
    try:
        yield got
    except KeyError:
        yield "thrown"
g = gen()
first = next(g)
second = g.send("sent")
third = g.throw(KeyError("k"))

import asyncio
async def leaf():
    return 5
async def root():
    return await leaf() + 1
value = asyncio.run(root())
)");
    exec(R"(
gen_events = [r["event"] for r in main_records if r["co_name"] == "gen"]
assert gen_events == ["call", "yield", "resume", "yield", "throw", "yield"], gen_events
gen_records = [r for r in main_records if r["co_name"] == "gen"]
assert [r["arg"] for r in gen_records if r["event"] == "yield"] == [1, "sent", "thrown"]
# Each stretch of the generator has its own id, closed by its yield.
ids = [r["frame_id"] for r in gen_records]
assert ids[0] == ids[1] and ids[2] == ids[3] and ids[4] == ids[5] and len(set(ids)) == 3
assert "exception" in gen_records[4]
coroutine = [(r["event"], r["co_name"]) for r in main_records if r["co_name"] in ("root", "leaf")]
assert coroutine == [("call", "root"), ("call", "leaf"), ("return", "leaf"), ("return", "root")], coroutine
)");
}

// Each plain thread gets a store keyed native_<id> holding its own work call. The third thread
// marks itself a worker before calling work, so its store is either absent or has no work record.
TEST_F(MonitorRecording, ThreadsHaveStoresOfTheirOwnAndWorkersRecordNothing) {
    record(R"(
import threading
def work(n):
    return n * 2
def worker_body():
    _vemo_test_set_worker(True)
    work(100)
threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
threads.append(threading.Thread(target=worker_body))
for t in threads:
    t.start()
for t in threads:
    t.join()
ids = [t.native_id for t in threads]
)");
    exec(R"(
ids = app["ids"]
for native_id in ids[:2]:
    key = f"native_{native_id}"
    assert key in records, (key, list(records))
    work = [(r["event"], r["co_name"]) for r in records[key] if r["co_name"] == "work"]
    assert work == [("call", "work"), ("return", "work")], (work, records[key])
assert f"native_{ids[2]}" not in records or not any(
    r["co_name"] == "work" for r in records[f"native_{ids[2]}"])
)");
}

// Joining each thread before starting the next makes the second start only after the first has
// exited.
TEST_F(MonitorRecording, AThreadTakingOverAnExitedThreadsSlotStartsFresh) {
    // The second thread starts after the first has exited, so it inherits
    // the first one's per-thread slot. The first leaves its frame open (its
    // return is not recorded once it marks itself a worker).
    record(R"(
import threading
def inner():
    return 1
def outer(leave_open):
    inner()
    if leave_open:
        _vemo_test_set_worker(True)
ids = []
for leave_open in (True, False):
    t = threading.Thread(target=outer, args=(leave_open,))
    t.start()
    t.join()
    ids.append(t.native_id)
)");
    exec(R"(
first, second = (records[f"native_{i}"] for i in app["ids"])
assert [r["event"] for r in first if r["co_name"] == "outer"] == ["call"]
seen = [(r["event"], r["co_name"]) for r in second if r["co_name"] in ("outer", "inner")]
assert seen == [("call", "outer"), ("call", "inner"), ("return", "inner"), ("return", "outer")], seen
# No call site carried over from the thread that had the slot before.
assert second[0]["co_name"] == "outer" and second[0]["user_code_call_site"] is None, second[0]
assert second[1]["user_code_call_site"]["call_frame_id"] == second[0]["frame_id"]
)");
}

// A KeyboardInterrupt raised while the argument's repr is encoded propagates to the program, and
// that call leaves no record. A ValueError from repr is encoded in place, so the second call
// records both call and return.
TEST_F(MonitorRecording, KeyboardInterruptFromAReprReachesTheProgram) {
    record(R"(
class Touchy:
    def __init__(self, error):
        self.error = error
    def __repr__(self):
        raise self.error
def holds(value):
    return 1
reached = None
try:
    holds(Touchy(KeyboardInterrupt()))
except KeyboardInterrupt:
    reached = True
survived = holds(Touchy(ValueError("bad repr")))
)");
    exec(R"(
assert app["reached"] is True
assert app["survived"] == 1
holds = [(r["event"]) for r in main_records if r["co_name"] == "holds"]
# The interrupted call left no record and its return was not recorded; the
# second call is recorded with the failed repr encoded in place.
assert holds == ["call", "return"], holds
)");
}

// json.dumps comes from the standard library and never appears in the records, while each of the
// three user calls does. The cache sizes show more code objects were cached than fully described,
// with at least two full entries.
TEST_F(MonitorRecording, ExcludedCodeIsDisabledAndNeverRecorded) {
    PyRef monitor = record(R"(
import json
def user():
    return json.dumps([1, 2])
for _ in range(3):
    user()
)");
    exec(R"(
assert all(r["co_name"] != "dumps" for r in main_records)
assert [r["event"] for r in main_records if r["co_name"] == "user"] == ["call", "return"] * 3
assert monitor.code_metadata_cache_size > monitor.full_code_metadata_cache_size >= 2
)");
}

// Two source files are needed, so this test starts and stops the monitor itself. plain's values
// are ints, dicts and lists. fancy receives an instance of a user class, and only its path is
// listed.
TEST_F(MonitorRecording, CodeWhoseValuesNeededTheEncodersFallbackIsListed) {
    PyRef monitor = make_monitor();
    exec(R"(
plain = _app("def plain(n):\n    return {'n': [n]}\n", "/srv/app/plain.py")["plain"]
fancy = _app("class P:\n    pass\ndef fancy(p):\n    return 1\n", "/srv/app/fancy.py")
_start(monitor)
plain(1)
fancy["fancy"](fancy["P"]())
_stop(monitor)
paths = monitor._python_serializer_code_paths
assert [p.rsplit("/", 1)[-1] for p in paths] == ["fancy.py"], paths
assert monitor.full_code_metadata_cache_size == 2
)");
}

// The replacement must be in place when make_monitor loads plugins; host restores the original
// load_plugin_data when the test ends.
TEST_F(MonitorRecording, PluginsOfExcludedLibraryCodeAddTheirRecords) {
    // A framework entry point in an installed package: its frames are not
    // recorded, but its plugin makes a record for the call and the return.
    testing::HostPlugins host(
        "[{'co_names': ['dispatch'], 'path_fragment': 'site-packages/framework/', 'call_type': 'request',"
        "  'return_type': 'response',"
        "  'process': lambda frame, event, arg, context: {'route': frame.f_locals['route'], 'result': arg}}]");
    PyRef monitor = make_monitor();
    exec(R"(
framework = _app("def dispatch(route, handler):\n    return handler(route)\n",
                 "/usr/lib/python3.99/site-packages/framework/core.py")
view = _app("def view(route):\n    return 'page ' + route\n", "/srv/app/views.py")
_start(monitor)
page = framework["dispatch"]("/home", view["view"])
_stop(monitor)
assert page == "page /home"
)");
    // record() wasn't used here, so the stores are read back explicitly before the checks.
    read_records(monitor.get());
    exec(R"(
kinds = [(r["type"], r.get("co_name") or r.get("route")) for r in main_records]
assert kinds == [("request", "/home"), ("frame", "view"), ("frame", "view"), ("response", "/home")], kinds
request, response = main_records[0], main_records[3]
assert response["result"] == "page /home" and request["result"] is None
# The plugin's frame id pairs its two records.
assert request["frame_id"] == response["frame_id"]
# The library frame is nobody's call site: the view has none.
assert main_records[1]["user_code_call_site"] is None
)");
}

// After the first call records normally, poisoning the lock makes the next event hit an internal
// error. The monitor should then set panicked, switch tool 3's events to 0 and answer later
// callbacks without recording.
TEST_F(MonitorRecording, InternalErrorSetsPanickedAndSwitchesEventsOff) {
    PyRef monitor = make_monitor();
    exec(R"(
_start(monitor)
first = _app("def first():\n    return 1\n")["first"]
first()
)");
    // Poison this thread's store lock, as an internal error inside a holder
    // would have left it.
    ThreadFrameBuffers buffers = monitor_of(monitor.get()).frames_registry_snapshot();
    // Only the main thread has run monitored code so far, so exactly one buffer is expected.
    ASSERT_EQ(buffers.size(), 1u);
    buffers.begin()->second->mutex.poison();
    // _stop still runs at the end so tool id 3 is freed for the next test.
    exec(R"(
first()
assert monitor.panicked is True
assert _M.get_events(3) == 0
# Later events only answer.
assert monitor.monitor_pystart(first.__code__, 0) is _M.DISABLE
assert monitor.monitor_pyunwind(first.__code__, 0, ValueError()) is None
_stop(monitor)
)");
}

}  // namespace
}  // namespace vemo
