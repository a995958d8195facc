// The thread and metadata records of a trace, and handing traces to the host
// package's index (vemo.db), checked by decoding them with the host's
// msgpack and reading the stored traces back with vemo.trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/msgpack_write.h"
#include "embedded_python.h"
#include "saving/trace_metadata.h"
#include "saving/trace_persistence.h"
#include "storage/container_builder.h"
#include "storage/frame_store.h"
#include "storage/trace_capture.h"
#include "support/storage_fixtures.h"

namespace vemo {
namespace {

using testing::eval;
using testing::exec;
using testing::take_error;
using testing::as_string;
using testing::read_file;
using testing::TempDir;

// A valid trace id ("trc_" + 26 Crockford base32 characters) ending in `c`.
std::string trace_id(char c) { return "trc_01HQ" + std::string(21, '0') + c; }

// Copies the bytes into a new Python bytes object; steal takes over the new reference.
PyRef bytes_of(std::span<const std::uint8_t> bytes) {
    return PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

PyRef str_of(const std::string& text) { return PyRef::steal(PyUnicode_FromString(text.c_str())); }

// Calls the Python function named by `function` (an expression); a raised
// exception fails the test with its message.
void check(const std::string& function, std::vector<PyObject*> args) {
    // The expression is evaluated again on every call. The arguments are passed positionally as
    // borrowed pointers, and only the success of the call is checked. ASSERT_TRUE inside this void
    // helper returns from check alone, not from the test.
    PyRef fn = eval(function);
    ASSERT_TRUE(fn);
    PyRef result = PyRef::steal(PyObject_Vectorcall(fn.get(), args.data(), args.size(), nullptr));
    if (!result) {
        ADD_FAILURE() << function << ": " << take_error();
    }
}

// The Python side of the checks: decoding, fakes of threading.Thread, and a
// log handler that keeps the "vemo" logger's warnings.
void define_helpers() {
    // The Python globals persist across tests, so the helpers are defined once per process.
    // Running the block again would add a second Keep handler, each warning would then be stored
    // twice, and warned_once would fail.
    static bool defined = false;
    if (defined) {
        return;
    }
    defined = true;
    // unpack also packs the decoded value again and requires the very same bytes, so any
    // non-compact encoding fails. FakeThread carries the attributes the thread record reads, and
    // IdentRaises makes reading ident raise. thread_record_tokens reads a little-endian offset
    // from the container's tail, decodes the index found there, and returns the fourth field of
    // each record whose first field is 2.
    exec(R"PY(
import logging, sys, msgpack, vemo.git, vemo.version, vemo._platform_info

def unpack(raw):
    value = msgpack.unpackb(raw, raw=False, strict_map_key=False)
    # Every map is written in the most compact form with float 64, as msgpack
    # itself writes it: packing the decoded value again gives the same bytes.
    assert msgpack.packb(value) == raw, (msgpack.packb(value), raw)
    return value

METADATA_KEYS = ["trace_id", "trace_name", "current_thread_id", "timestamp", "current_commit_sha",
                 "root_trace_id", "meta", "command_line_args", "frames_of_interest", "frames"]

def check_metadata(raw, trace_id, name, config):
    m = unpack(raw)
    assert list(m) == METADATA_KEYS, list(m)
    assert (m["trace_id"], m["trace_name"], m["current_thread_id"]) == (trace_id, name, "native_77"), m
    assert type(m["timestamp"]) is float and m["timestamp"] == 1700000000.25, m["timestamp"]
    assert m["current_commit_sha"] == vemo.git.COMMIT_SHA, m["current_commit_sha"]
    assert m["root_trace_id"] == "trc_01HQ0000000000000000000000", m["root_trace_id"]
    meta = m["meta"]
    assert list(meta) == ["version", "source", "environment", "config"], list(meta)
    assert meta["version"] == vemo.version.__version__ and meta["source"] == "tests"
    environment = vemo._platform_info.environment()
    assert meta["environment"] == environment, meta["environment"]
    assert meta["config"] == config, meta["config"]
    for key, value in config.items():
        assert type(meta["config"][key]) is type(value), (key, meta["config"][key])
    assert m["command_line_args"] == list(sys.argv)
    assert m["frames_of_interest"] == [] and m["frames"] == {}

class FakeThread:
    def __init__(self, name, ident, native_id, daemon=False, alive=True):
        self.name, self.ident, self.native_id, self.daemon, self._alive = name, ident, native_id, daemon, alive
    def is_alive(self):
        return self._alive

class IdentRaises(FakeThread):
    @property
    def ident(self):
        raise ValueError("no ident")
    @ident.setter
    def ident(self, value):
        pass

def check_thread(raw, expected):
    d = unpack(raw)
    assert list(d) == ["thread_id", "name", "ident", "native_id", "daemon", "is_alive"], list(d)
    assert list(d.values()) == expected, (list(d.values()), expected)
    assert [type(v) for v in d.values()] == [type(v) for v in expected], d

def thread_record_tokens(path):
    with open(path, "rb") as file:
        data = file.read()
    index_offset = int.from_bytes(data[-24:-16], "little")
    index = msgpack.unpackb(data[index_offset + 40:-32], raw=False, strict_map_key=False)
    return [entry[3] for entry in index["records"] if entry[0] == 2]

def check_saved_parts(db, trace_id):
    import vemo.db, vemo.trace
    info = vemo.db.get_trace(db, trace_id)
    trace = vemo.trace.read_trace(info.path)
    # Tokens from 1: the stores in key order, then the threads without frames.
    assert {t.token: t.thread_id for t in trace.threads} == {1: "native_a", 2: "native_b"}, trace.threads
    assert sorted(thread_record_tokens(info.path)) == [1, 2, 3]
    frames = {t.thread_id: list(t.frames()) for t in trace.threads}
    shared = {"value": "a shared value"}
    assert frames == {
        "native_a": [{"n": 1, "thread": "native_a", **shared}, {"n": 2, "thread": "native_a"}],
        "native_b": [{"n": i, "thread": "native_b", **(shared if i == 1 else {})} for i in range(1, 6)],
    }, frames
    assert (info.root_trace_id, info.source) == ("trc_01HQ0000000000000000000000", "tests"), info
    assert trace.metadata["meta"]["config"]["k"] == "v"

def field_is(raw, expression, expected):
    m = unpack(raw)
    assert repr(eval(expression)) == expected, (expression, eval(expression))

def warned_once(ending=None):
    assert len(WARNINGS) == 1, WARNINGS
    assert ending is None or WARNINGS[0].endswith(": " + ending), WARNINGS

WARNINGS = []
class Keep(logging.Handler):
    def emit(self, record):
        WARNINGS.append(record.getMessage())
logging.getLogger("vemo").addHandler(Keep())
)PY");
}

class TraceMetadata : public ::testing::Test {
protected:
    // The helpers must exist before any test calls check.
    void SetUp() override { define_helpers(); }

    // Gives nullopt when the expression fails, leaving its Python error pending; otherwise gives
    // whatever Config::from_dict returns.
    std::optional<Config> config_of(const std::string& dict_expression) {
        PyRef dict = eval(dict_expression);
        if (!dict) {
            return std::nullopt;
        }
        return Config::from_dict(dict.get());
    }

    // The fixed values match what check_metadata expects. 1700000000.25 is exact in a double (a
    // 31-bit integer plus a quarter), so the Python equality on the timestamp is exact. in.config
    // points at the caller's Config, which must outlive the inputs.
    TraceMetadataInputs inputs(const Config& config, std::string id = trace_id('1')) {
        TraceMetadataInputs in;
        in.trace_id = std::move(id);
        in.current_thread_id = "native_77";
        in.timestamp = 1700000000.25;
        in.root_trace_id = "trc_01HQ0000000000000000000000";
        in.source = "tests";
        in.config = &config;
        in.use_monitoring = true;
        return in;
    }
};

// Values a rule covers are kept, converted where needed: 2**70 exceeds 64 bits and becomes a
// float, and Fraction(1, 4) becomes 0.25. The list, 10**400 (too large for a float) and the
// object() value are dropped. Keys such as filters, processors and flush_subtree_mb do not appear
// in the written config. use_monitoring and native_recorder come out True although the dict held
// 'no' and 0.
TEST_F(TraceMetadata, MapOfTenEntriesWithTheRecordedConfiguration) {
    std::optional<Config> config = config_of(
        "{'a': 1, 'neg': -40, 'flag': True, 'big': 2**70, 'lst': [1], 'none': None, 's': 'x', 'f': 1.5,"
        " 'frac': __import__('fractions').Fraction(1, 4), 'filters': {'include': []}, 'trace_points': {},"
        " 'processors': [], 'auto_emit': 1, 'flush_subtree_mb': 3, 'use_monitoring': 'no', 'native_recorder': 0,"
        " 'huge': 10**400, 'we\"ird\\n': object()}");
    ASSERT_TRUE(config) << take_error();
    // Each pass runs once without a trace name, which is expected as None, and once with one.
    for (const char* name : {static_cast<const char*>(nullptr), "named trace"}) {
        SCOPED_TRACE(name ? name : "no name");
        TraceMetadataInputs in = inputs(*config);
        if (name) {
            in.trace_name = name;
        }
        ::testing::internal::CaptureStdout();
        std::optional<PreparedTrace> prepared = prepare_v3_trace_from_parts(in, {}, {});
        std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(prepared) << take_error();
        // Each value that fits no rule is left out and named once.
        EXPECT_EQ(printed,
                  "unsupported config type: \"lst\"\n"
                  "unsupported config type: \"huge\"\n"
                  "unsupported config type: \"we\\\"ird\\n\"\n");
        EXPECT_TRUE(prepared->threads.empty());
        PyRef raw = bytes_of(prepared->metadata.bytes());
        PyRef id = str_of(in.trace_id);
        // None is borrowed, not stolen, since Py_None is a shared object.
        PyRef name_obj = name ? str_of(name) : PyRef::borrow(Py_None);
        PyRef expected = eval(
            "{'a': 1, 'neg': -40, 'flag': True, 'big': float(2**70), 'none': None, 's': 'x', 'f': 1.5, 'frac': 0.25,"
            " 'use_monitoring': True, 'native_recorder': True}");
        check("check_metadata", {raw.get(), id.get(), name_obj.get(), expected.get()});
    }
}

TEST_F(TraceMetadata, NoCommitGivesNil) {
    std::optional<Config> config = config_of("{}");
    ASSERT_TRUE(config);
    // COMMIT_SHA is saved so it can be restored right after the metadata is built.
    exec("_saved_sha = vemo.git.COMMIT_SHA; vemo.git.COMMIT_SHA = None");
    std::optional<PreparedTrace> prepared = prepare_v3_trace_from_parts(inputs(*config), {}, {});
    ASSERT_TRUE(prepared) << take_error();
    PyRef raw = bytes_of(prepared->metadata.bytes());
    PyRef decoded = PyRef::steal(PyObject_CallOneArg(eval("unpack").get(), raw.get()));
    // Restored before the assertions, so a failing assertion cannot leave COMMIT_SHA as None for
    // later tests.
    exec("vemo.git.COMMIT_SHA = _saved_sha");
    ASSERT_TRUE(decoded) << take_error();
    PyObject* value = PyDict_GetItemString(decoded.get(), "current_commit_sha");
    EXPECT_EQ(value, Py_None);
}

// The host's answers only describe the trace: one that cannot be used is
// replaced by a fallback and named in one warning, and the trace is still
// prepared (its frames are never lost for a description).
TEST_F(TraceMetadata, UnusableHostAnswersFallBackWithOneWarning) {
    struct Case {
        const char* setup;
        const char* restore;
        const char* field;     // an expression over the decoded metadata `m`
        const char* fallback;  // what that field holds
        const char* warning;   // the end of the warning
    };
    // Each setup replaces one host answer with an unusable value, and restore undoes it: a non-str
    // version, a bytes commit sha, an argv that is a str or holds an int, and an environment that
    // is not made of str values or that raises.
    const Case cases[] = {
        {"_v = vemo.version.__version__; vemo.version.__version__ = 3", "vemo.version.__version__ = _v",
         "m['meta']['version']", "'unknown'", "could not read vemo.version.__version__"},
        {"_v = vemo.git.COMMIT_SHA; vemo.git.COMMIT_SHA = b'abc'", "vemo.git.COMMIT_SHA = _v",
         "m['current_commit_sha']", "None", "could not read vemo.git.COMMIT_SHA"},
        {"_v = sys.argv; sys.argv = 'script.py'", "sys.argv = _v", "m['command_line_args']", "[]",
         "could not read sys.argv"},
        {"_v = sys.argv; sys.argv = ['script.py', 3]", "sys.argv = _v", "m['command_line_args']", "[]",
         "could not read sys.argv"},
        {"_v = vemo._platform_info.environment; vemo._platform_info.environment = lambda: {'k': 1}",
         "vemo._platform_info.environment = _v", "m['meta']['environment']", "{}",
         "could not read the platform environment"},
        {"_v = vemo._platform_info.environment; vemo._platform_info.environment = lambda: 1 / 0",
         "vemo._platform_info.environment = _v", "m['meta']['environment']", "{}",
         "could not read the platform environment"},
    };
    std::optional<Config> config = config_of("{}");
    ASSERT_TRUE(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        exec("WARNINGS.clear()");
        exec(c.setup);
        std::optional<PreparedTrace> prepared = prepare_v3_trace_from_parts(inputs(*config), {}, {});
        // The error is taken, and the host is restored, before the assertion, so a failure still
        // leaves the globals intact.
        std::string error = take_error();
        exec(c.restore);
        ASSERT_TRUE(prepared) << error;
        PyRef raw = bytes_of(prepared->metadata.bytes());
        PyRef field = str_of(c.field);
        PyRef fallback = str_of(c.fallback);
        check("field_is", {raw.get(), field.get(), fallback.get()});
        PyRef warning = str_of(c.warning);
        check("warned_once", {warning.get()});
    }
}

TEST_F(TraceMetadata, ThreadDescriptions) {
    std::optional<Config> config = config_of("{}");
    ASSERT_TRUE(config);
    ThreadTable threads;
    threads.emplace("native_1", eval("FakeThread('MainThread', 140000000000, 4242, False, True)"));
    // ident None and a negative native id give nil; the thread keeps its record.
    threads.emplace("ident_2", eval("FakeThread('worker', None, -5, True, False)"));
    // An ident that cannot be read and a native id beyond 64 bits give nil.
    threads.emplace("no_thread_id", eval("IdentRaises('odd', 0, 2**70)"));
    // The tokens map each thread key to the token its record carries.
    ThreadTokens tokens{{"native_1", 1}, {"ident_2", 2}, {"no_thread_id", 3}};
    std::optional<PreparedTrace> prepared = prepare_v3_trace_from_parts(inputs(*config), threads, tokens);
    ASSERT_TRUE(prepared) << take_error();
    ASSERT_EQ(prepared->threads.size(), 3u);
    // The keys sort as "ident_2" < "native_1" < "no_thread_id" ('i' before 'n', then 'a' before
    // 'o'), which gives the order 2, 1, 3.
    const std::pair<std::uint32_t, const char*> expected[] = {
        // The table is visited in key order.
        {2, "['ident_2', 'worker', None, None, True, False]"},
        {1, "['native_1', 'MainThread', 140000000000, 4242, False, True]"},
        {3, "['no_thread_id', 'odd', None, None, False, True]"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(prepared->threads[i].token, expected[i].first);
        PyRef raw = bytes_of(prepared->threads[i].description.bytes());
        PyRef want = eval(expected[i].second);
        check("check_thread", {raw.get(), want.get()});
    }

    // A real thread object.
    ThreadTable current;
    // The real threading.current_thread(), with its own name, ident and native id.
    current.emplace("native_9", eval("__import__('threading').current_thread()"));
    prepared = prepare_v3_trace_from_parts(inputs(*config), current, {{"native_9", 9}});
    ASSERT_TRUE(prepared) << take_error();
    PyRef raw = bytes_of(prepared->threads.at(0).description.bytes());
    PyRef want = eval(
        "(lambda t: ['native_9', t.name, t.ident, t.native_id, t.daemon, True])"
        "(__import__('threading').current_thread())");
    check("check_thread", {raw.get(), want.get()});
}

// A thread object that cannot describe itself (a _DummyThread whose
// is_alive() raises once its thread is gone) is described with fallbacks;
// the first failure is named in the one warning.
TEST_F(TraceMetadata, UnreadableThreadsFallBack) {
    std::optional<Config> config = config_of("{}");
    ASSERT_TRUE(config);
    exec(R"PY(
class AliveRaises(FakeThread):
    def is_alive(self):
        raise RuntimeError("thread is not alive")
)PY");
    // A bytes name falls back to '', a daemon of None to False, and an is_alive that returns the
    // int 1 or raises to False. A plain object() lacks every attribute and falls back throughout.
    // Each case gives exactly one warning.
    const std::pair<const char*, const char*> cases[] = {
        {"FakeThread(b'name', 1, 1)", "['native_1', '', 1, 1, False, True]"},
        {"FakeThread('t', 1, 1, daemon=None)", "['native_1', 't', 1, 1, False, True]"},
        {"FakeThread('t', 1, 1, alive=1)", "['native_1', 't', 1, 1, False, False]"},
        {"AliveRaises('t', 1, 1, daemon=True)", "['native_1', 't', 1, 1, True, False]"},
        {"object()", "['native_1', '', None, None, False, False]"},
    };
    for (const auto& [thread, expected] : cases) {
        SCOPED_TRACE(thread);
        exec("WARNINGS.clear()");
        ThreadTable threads;
        threads.emplace("native_1", eval(thread));
        std::optional<PreparedTrace> prepared =
            prepare_v3_trace_from_parts(inputs(*config), threads, {{"native_1", 1}});
        ASSERT_TRUE(prepared) << take_error();
        PyRef raw = bytes_of(prepared->threads.at(0).description.bytes());
        PyRef want = eval(expected);
        check("check_thread", {raw.get(), want.get()});
        check("warned_once", {});
    }
    ThreadTable threads;
    threads.emplace("native_1", eval("FakeThread('a', 1, 1)"));
    threads.emplace("native_2", eval("FakeThread('b', 2, 2)"));
    // A thread in the table without a token fails the whole preparation.
    EXPECT_FALSE(prepare_v3_trace_from_parts(inputs(*config), threads, {{"native_1", 1}}));
    EXPECT_EQ(take_error(), "RuntimeError: missing v3 thread token for native_2");
}

// A frame record {"n": i, "thread": key} and, for `with_value`, a
// reference to shared value 0 (extension 9, the id as 4 big-endian bytes).
ByteBuffer frame(std::uint64_t i, const std::string& key, bool with_value = false) {
    ByteBuffer out;
    // The map holds two entries, or three with the shared value reference.
    msgpack::write_map_header(out, with_value ? 3 : 2);
    msgpack::write_str(out, "n");
    msgpack::write_uint(out, i);
    msgpack::write_str(out, "thread");
    msgpack::write_str(out, key);
    if (with_value) {
        msgpack::write_str(out, "value");
        msgpack::write_ext_header(out, 9, 4);
        const std::uint8_t id[4] = {0, 0, 0, 0};
        out.append(id, 4);
    }
    return out;
}

class TracePersistence : public TraceMetadata {
protected:
    // Warnings are cleared so that each test counts only its own.
    void SetUp() override {
        TraceMetadata::SetUp();
        exec("WARNINGS.clear()");
    }

    PyRef warnings() { return eval("list(WARNINGS)"); }
};

// The stores are cut out of a parent under tokens 7 and 9, yet in the saved trace the tokens are
// numbered afresh from 1. The stores in key order come first ("native_a" 1, "native_b" 2), then
// "native_0", which has no frames, as 3.
TEST_F(TracePersistence, DetachedStoresBecomeATraceWithTokensFromOne) {
    TempDir dir;
    std::optional<Config> config = config_of("{'k': 'v'}");
    ASSERT_TRUE(config);
    // Frames recorded under tokens 7 and 9 of a parent trace, cut out.
    auto parent = TraceCapture::for_trace(dir.db(), trace_id('P'), 1.0);
    parent->keep_in_memory();
    DetachedStores stores;
    for (auto [key, token, count] : {std::tuple{"native_b", 7u, 6u}, std::tuple{"native_a", 9u, 3u}}) {
        FrameStore store(parent, token);
        for (std::uint64_t i = 0; i < count; ++i) {
            ASSERT_TRUE(store.append_serialized(frame(i, key, i == 1).bytes()));
        }
        // drain(1, count) keeps frames 1 through count - 1: 2 frames for "native_a" and 5 for
        // "native_b", which is what check_saved_parts expects. Frame 1 of each store carries the
        // shared value reference.
        auto drained = store.drain(1, count);
        ASSERT_TRUE(drained);
        stores.emplace(key, std::move(drained.value()));
    }
    ThreadTable threads;
    threads.emplace("native_a", eval("FakeThread('a', 1, 11)"));
    threads.emplace("native_b", eval("FakeThread('b', 2, 12)"));
    threads.emplace("native_0", eval("FakeThread('idle', 3, 13)"));
    ByteBuffer shared;
    msgpack::write_str(shared, "a shared value");
    // Shared value 0 holds the msgpack str that the frames' reference is read back as.
    std::vector<SharedValue> values{{0, std::make_shared<const ByteBuffer>(std::move(shared))}};

    TraceMetadataInputs in = inputs(*config, trace_id('S'));
    ASSERT_TRUE(save_v3_trace_from_parts(dir.db(), std::move(stores), threads, values, in, 5)) << take_error();

    PyRef db = str_of(dir.db());
    PyRef id = str_of(in.trace_id);
    check("check_saved_parts", {db.get(), id.get()});
    // No file named with a leading dot and the trace id is left in the raw directory.
    EXPECT_FALSE(std::filesystem::exists(dir.raw() / ("." + in.trace_id + ".vemo")));
}

TEST_F(TracePersistence, ContainerBytesAreStoredAndIndexed) {
    TempDir dir;
    std::optional<Config> config = config_of("{}");
    ASSERT_TRUE(config);
    auto capture = TraceCapture::for_trace(dir.db(), trace_id('B'), 1700000000.25);
    capture->keep_in_memory();
    // The frames are stored under token 4, matching the thread's entry in tokens.
    FrameStore store(capture, 4);
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(store.append_serialized(frame(i, "native_a").bytes()));
    }
    ThreadTable threads;
    threads.emplace("native_a", eval("FakeThread('a', 1, 11)"));
    ThreadTokens tokens{{"native_a", 4}};
    TraceMetadataInputs in = inputs(*config, trace_id('B'));
    std::optional<PreparedTrace> prepared = prepare_v3_trace_from_parts(in, threads, tokens);
    ASSERT_TRUE(prepared) << take_error();
    const ThreadFrames frames[] = {{"native_a", &store}};
    auto container = build_container_bytes(in.trace_id, in.timestamp, frames, tokens, {}, prepared->threads,
                                           prepared->metadata.bytes());
    ASSERT_TRUE(container);
    ASSERT_TRUE(save_v3_container_bytes(dir.db(), in.trace_id, container->bytes(), 5)) << take_error();
    // The stored file is byte-for-byte the container that was passed in.
    EXPECT_EQ(read_file(dir.raw() / (in.trace_id + ".vemo")), as_string(container->bytes()));
    PyRef db = str_of(dir.db());
    PyRef id = str_of(in.trace_id);
    // get_trace raises, failing the check, unless the trace was indexed.
    check("lambda db, trace_id: vemo.db.get_trace(db, trace_id)", {db.get(), id.get()});
    EXPECT_EQ(PyObject_Length(warnings().get()), 0);

    // The host ignores failures of the file system: a warning, no error.
    TempDir blocked;
    // A plain file at the raw directory's path keeps the directory from being made; the save still
    // succeeds and gives exactly one warning.
    std::ofstream(blocked.raw()) << "a file where the raw directory belongs";
    ASSERT_TRUE(save_v3_container_bytes(blocked.db(), in.trace_id, container->bytes(), 5)) << take_error();
    EXPECT_EQ(PyObject_Length(warnings().get()), 1);
}

TEST_F(TracePersistence, RegisteringAFinishedFile) {
    TempDir dir;
    std::optional<Config> config = config_of("{}");
    ASSERT_TRUE(config);
    const std::string id = trace_id('F');
    // Nothing at the final path: raised unless errors are ignored.
    EXPECT_FALSE(save_trace_metadata(dir.db(), id, 5, false));
    // rfind with position 0 returns 0 only when the error text starts with FileNotFoundError.
    EXPECT_EQ(take_error().rfind("FileNotFoundError", 0), 0u);
    EXPECT_TRUE(save_trace_metadata(dir.db(), id, 5, true)) << take_error();
    // With errors ignored, the missing file gives one warning instead of an exception.
    EXPECT_EQ(PyObject_Length(warnings().get()), 1);

    auto capture = TraceCapture::for_trace(dir.db(), id, 2.5);
    std::optional<PreparedTrace> prepared = prepare_v3_trace_from_parts(inputs(*config, id), {}, {});
    ASSERT_TRUE(prepared) << take_error();
    // finish writes the trace file, so registering it afterwards succeeds with errors not ignored.
    ASSERT_TRUE(capture->finish(std::move(prepared->threads), std::move(prepared->metadata), {}));
    ASSERT_TRUE(save_trace_metadata(dir.db(), id, 5, false)) << take_error();
    PyRef db = str_of(dir.db());
    PyRef id_obj = str_of(id);
    check("lambda db, trace_id: vemo.db.get_trace(db, trace_id)", {db.get(), id_obj.get()});
}

TEST_F(TracePersistence, StorageErrorsBecomeOSError) {
    TempDir dir;
    std::optional<Config> config = config_of("{}");
    ASSERT_TRUE(config);
    // A file where the raw directory belongs: the writer cannot make it.
    std::ofstream(dir.raw()) << "not a directory";
    // The parent trace writes to the same blocked database directory.
    auto parent = TraceCapture::for_trace(dir.db(), trace_id('P'), 1.0);
    parent->keep_in_memory();
    FrameStore store(parent, 1);
    ASSERT_TRUE(store.append_serialized(frame(0, "native_a").bytes()));
    // drain(0, 1) takes the single frame, so the failure comes from writing the file, not from
    // missing frames.
    auto drained = store.drain(0, 1);
    ASSERT_TRUE(drained);
    DetachedStores stores;
    stores.emplace("native_a", std::move(drained.value()));
    ThreadTable threads;
    threads.emplace("native_a", eval("FakeThread('a', 1, 11)"));
    // Unlike save_v3_container_bytes in the test before, this save fails and raises instead of
    // warning.
    EXPECT_FALSE(save_v3_trace_from_parts(dir.db(), std::move(stores), threads, {}, inputs(*config, trace_id('E')), 5));
    PyObject* raised = PyErr_GetRaisedException();
    ASSERT_NE(raised, nullptr);
    PyRef error = PyRef::steal(raised);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(error.get(), PyExc_OSError));
    PyRef errno_value = PyRef::steal(PyObject_GetAttrString(error.get(), "errno"));
    // The OSError carries an int errno.
    EXPECT_TRUE(errno_value && PyLong_Check(errno_value.get()));
    // Nothing is left behind but the blocking file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ(PyObject_Length(warnings().get()), 0);
}

}  // namespace
}  // namespace vemo
