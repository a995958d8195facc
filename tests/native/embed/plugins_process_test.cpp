// PluginProcessor::process: the plugin record byte for byte, its frame ids,
// call site, the process() result and the budgeted encoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/internal_error.h"
#include "embedded_python.h"
#include "host_plugins.h"
#include "recording/call_frames.h"
#include "recording/plugins.h"

namespace vemo {
namespace {

using testing::HostPlugins;
using testing::eval;
using testing::exec;
using testing::take_error;

// Copies the record into a new bytes object, so Python can unpack it even after record.bytes is
// reused for the next event.
PyRef bytes_of(const ByteBuffer& buffer) {
    return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                  static_cast<Py_ssize_t>(buffer.size())));
}

// Publishes `value` to the test namespace as `name`.
void publish(const char* name, PyObject* value) {
    // eval runs in a copy of the test namespace, so names set there would be lost; names set on
    // builtins are visible to every later eval and exec. They are never removed, and a later
    // publish of the same name replaces the value.
    PyRef builtins = eval("__import__('builtins')");
    PyObject_SetAttrString(builtins.get(), name, value);
}

class PluginProcess : public ::testing::Test {
protected:
    // Runs once before the suite's first test and defines the helpers in the shared namespace.
    // plugin_record checks the bytes exactly: the record's own frame_id and timestamp go first,
    // then the given entries in order, so a change in key order or encoding fails the test.
    static void SetUpTestSuite() {
        exec("import sys, msgpack\n"
             "def _frame_at_line():\n"
             "    return sys._getframe()\n"
             "def plugin_record(rec, *entries):\n"
             // Checks the bytes against the host library's packing of the
             // entries in order, with the record's own frame id and timestamp.
             "    got = msgpack.unpackb(rec, strict_map_key=False)\n"
             "    want = {'frame_id': got['frame_id'], 'timestamp': got['timestamp']}\n"
             "    for key, value in entries:\n"
             "        want[key] = value\n"
             "    if msgpack.packb(want) != rec:\n"
             "        raise AssertionError(f'{got!r} != {want!r}')\n"
             "    assert len(got['frame_id']) == 30 and got['frame_id'].startswith('frm_')\n"
             "    return got\n");
    }

    // The table is held by the fixture so a PluginProcessor reference handed out by processor()
    // stays usable for the whole test; loading again replaces it.
    std::optional<PluginTable> table_;

    // HostPlugins lives only for this call, so load_plugin_data is restored as soon as the table
    // is loaded. The processor returned is the first one registered for the given co_name.
    PluginProcessor& processor(const char* descriptions, const char* name, const char* config_text = "{'max_value_mb': 1}") {
        HostPlugins host(descriptions);
        PyRef config = eval(config_text);
        table_ = load_plugins(config.get());
        EXPECT_TRUE(table_.has_value()) << take_error();
        return *table_->find(name)->front();
    }
};

TEST_F(PluginProcess, RecordEntriesAndProcessResult) {
    PluginProcessor& p = processor(
        "[{'co_names': ['run'], 'path_fragment': '', 'call_type': 'test_call', 'return_type': 'test_return',"
        "  'subtype': 'sub', 'build_context': lambda config: {'seen': []},"
        "  'process': lambda frame, event, arg, context: context['seen'].append((event, arg)) or"
        "                ({'type': 'start_test', 'test_name': 't', 'subtype': 'other'} if event == 'call' else"
        "                 {'status': arg})}]",
        "run");
    // The frame of the evaluated expression is a real frame object that the plugin's process
    // lambda can be given.
    PyRef frame = eval("__import__('sys')._getframe()");
    PluginRecord record;
    // process returns 1 when a record is made; later tests show 0 for a filtered event and -1 with
    // an exception set.
    ASSERT_EQ(p.process(frame.get(), EventKind::CALL, nullptr, {}, false, record), 1) << take_error();
    // The "type" and "subtype" returned by process override call_type and the description's "sub",
    // so the record reads start_test and other.
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(record.record_type.get())), "start_test");
    publish("_rec", bytes_of(record.bytes).get());
    exec("call = plugin_record(_rec, ('user_code_call_site', None), ('type', 'start_test'), ('subtype', 'other'),\n"
         "                     ('test_name', 't'))\n");

    PyRef status = eval("200");
    // This time the result has no "type", so the record falls back to return_type test_return and
    // subtype sub.
    ASSERT_EQ(p.process(frame.get(), EventKind::RETURN, status.get(), {}, false, record), 1) << take_error();
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(record.record_type.get())), "test_return");
    publish("_rec", bytes_of(record.bytes).get());
    // The return of the frame whose call was seen carries the call's id.
    exec("ret = plugin_record(_rec, ('user_code_call_site', None), ('type', 'test_return'), ('subtype', 'sub'),\n"
         "                    ('status', 200))\n"
         "assert ret['frame_id'] == call['frame_id']\n");
    // build_context ran once, and the same context reached both events, so both (event, arg) pairs
    // were appended to one list.
    PyRef context = PyRef::borrow(p.description().context.get());
    PyRef expected = eval("{'seen': [('call', None), ('return', 200)]}");
    EXPECT_EQ(PyObject_RichCompareBool(context.get(), expected.get(), Py_EQ), 1);
}

TEST_F(PluginProcess, FrameIdsFollowEnteringEvents) {
    PluginProcessor& p = processor(
        "[{'co_names': ['g'], 'path_fragment': '', 'call_type': 'c', 'return_type': 'r'}]", "g");
    PyRef frame = eval("__import__('sys')._getframe()");
    PyRef other = eval("_frame_at_line()");
    // Each call makes one record and returns its frame_id text, so the checks below compare ids
    // event by event.
    auto id_of = [&](PyObject* f, EventKind event) {
        PluginRecord record;
        EXPECT_EQ(p.process(f, event, nullptr, {}, false, record), 1) << take_error();
        publish("_rec", bytes_of(record.bytes).get());
        PyRef id = eval("msgpack.unpackb(_rec)['frame_id']");
        return std::string(PyUnicode_AsUTF8(id.get()));
    };
    // A yield on a frame never entered gets an id of its own, which the following call does not
    // reuse.
    std::string unseen = id_of(frame.get(), EventKind::YIELD);
    std::string call = id_of(frame.get(), EventKind::CALL);
    EXPECT_NE(unseen, call);
    EXPECT_EQ(id_of(frame.get(), EventKind::YIELD), call);     // yield
    std::string resumed = id_of(frame.get(), EventKind::RESUME);  // resume: a new stretch
    EXPECT_NE(resumed, call);
    EXPECT_EQ(id_of(frame.get(), EventKind::UNWIND), resumed);  // unwind
    EXPECT_EQ(id_of(frame.get(), EventKind::RETURN), resumed);  // ids are kept after the exit
    // A leaving event of a frame never entered gets a fresh id each time.
    EXPECT_NE(id_of(other.get(), EventKind::RETURN), id_of(other.get(), EventKind::RETURN));
    // Only `frame` keeps a stored id; `other` was never entered, so its leaving events leave
    // nothing behind.
    EXPECT_EQ(p.frame_id_count(), 1u);
}

TEST_F(PluginProcess, CallSiteIsTheNearestOtherRecordedFrame) {
    PluginProcessor& p = processor(
        "[{'co_names': ['h'], 'path_fragment': '', 'call_type': 'c', 'return_type': 'r'}]", "h");
    exec("def _outer():\n"
         "    return sys._getframe(), sys._getframe().f_lineno\n"
         "_outer_frame, _outer_line = _outer()\n");
    PyRef outer = eval("_outer_frame");
    PyRef frame = eval("__import__('sys')._getframe()");
    // The snapshot pairs each recorded frame with its id; with outer as the only entry, it is the
    // nearest other recorded frame.
    FrameId outer_id = FrameId::make();
    std::vector<CallFrames::SnapshotEntry> frames;
    frames.push_back({outer.clone(), outer_id});
    PluginRecord record;
    ASSERT_EQ(p.process(frame.get(), EventKind::CALL, nullptr, frames, false, record), 1) << take_error();
    publish("_rec", bytes_of(record.bytes).get());
    // The id's 30 bytes are published as text, matching the length plugin_record checks.
    publish("_outer_id", PyRef::steal(PyUnicode_FromStringAndSize(outer_id.data(), 30)).get());
    exec("plugin_record(_rec, ('user_code_call_site', {'call_frame_id': _outer_id, 'line_number': _outer_line}),\n"
         "              ('type', 'c'))\n");

    // A snapshot entry that is not a frame is a TypeError.
    PyRef not_a_frame = eval("42");
    std::vector<CallFrames::SnapshotEntry> broken;
    broken.push_back({not_a_frame.clone(), FrameId::make()});
    // -1 with a TypeError set; take_error both reads and clears it.
    EXPECT_EQ(p.process(frame.get(), EventKind::CALL, nullptr, broken, false, record), -1);
    EXPECT_EQ(take_error(), "TypeError: a call-site entry must be a frame, not int");
}

TEST_F(PluginProcess, ProcessResults) {
    exec("import collections.abc\n"
         "class View(collections.abc.Mapping):\n"
         "    def __init__(self, d): self.d = d\n"
         "    def __getitem__(self, k): return self.d[k]\n"
         "    def __iter__(self): return iter(self.d)\n"
         "    def __len__(self): return len(self.d)\n"
         "class Odd:\n"
         "    @property\n"
         "    def __class__(self): raise RuntimeError('no class')\n"
         "_results = {}\n");
    PluginProcessor& p = processor(
        "[{'co_names': ['q'], 'path_fragment': '', 'call_type': 'c', 'return_type': 'r',"
        "  'process': lambda frame, event, arg, context: _results['next']}]",
        "q");
    PyRef frame = eval("__import__('sys')._getframe()");
    struct Case {
        const char* result;
        const char* error;  // null: a record is made
    };
    // Each case sets the value process returns. A mapping that isn't a dict, like View, is
    // accepted, while a list, None, a non-str type and an object whose class lookup raises are
    // each rejected.
    const Case cases[] = {
        {"View({'sql': 'select 1'})", nullptr},
        {"[('a', 1)]", "TypeError: a plugin's process() must return a mapping, not list"},
        {"None", "TypeError: a plugin's process() must return a mapping, not NoneType"},
        {"{'type': 3}", "TypeError: a plugin record's \"type\" must be a str, not int"},
        // A failing instance check is reported as unraisable; the result
        // then counts as no mapping.
        {"Odd()", "TypeError: a plugin's process() must return a mapping, not Odd"},
    };
    // The unraisable hook is swapped for a list's append so the Odd case's RuntimeError is
    // collected rather than printed; it is restored after the loop.
    exec("_unraisable = []\n_saved_hook = sys.unraisablehook\nsys.unraisablehook = _unraisable.append\n");
    for (const Case& c : cases) {
        // The lambda reads _results['next'] on each call, so setting it selects the result for
        // this case.
        exec(std::string("_results['next'] = ") + c.result + "\n");
        PluginRecord record;
        int made = p.process(frame.get(), EventKind::CALL, nullptr, {}, false, record);
        if (c.error == nullptr) {
            EXPECT_EQ(made, 1) << c.result << " " << take_error();
            publish("_rec", bytes_of(record.bytes).get());
            exec("plugin_record(_rec, ('user_code_call_site', None), ('type', 'c'), ('sql', 'select 1'))\n");
        } else {
            EXPECT_EQ(made, -1) << c.result;
            EXPECT_EQ(take_error(), c.error) << c.result;
        }
    }
    // Exactly one unraisable is expected, from the Odd instance.
    exec("sys.unraisablehook = _saved_hook\n"
         "assert [type(u.exc_value).__name__ for u in _unraisable] == ['RuntimeError'], _unraisable\n"
         "assert type(_unraisable[0].object).__name__ == 'Odd'\n");
}

TEST_F(PluginProcess, EventsFilterAndBudget) {
    PluginProcessor& p = processor(
        "[{'co_names': ['e'], 'path_fragment': '', 'call_type': 'c', 'return_type': 'r', 'events': ['call'],"
        "  'call': lambda *a: True,"
        "  'process': lambda frame, event, arg, context: {'big': 'x' * 2_000_000, 'small': 1}}]",
        "e");
    PyRef frame = eval("__import__('sys')._getframe()");
    PluginRecord record;
    // With events limited to 'call', return and unwind are filtered out: 0 and no exception set.
    EXPECT_EQ(p.process(frame.get(), EventKind::RETURN, nullptr, {}, false, record), 0);
    EXPECT_EQ(p.process(frame.get(), EventKind::UNWIND, nullptr, {}, false, record), 0);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    // Over the 1 MiB budget the record is written entry by entry: only the
    // big value is cut.
    ASSERT_EQ(p.process(frame.get(), EventKind::CALL, nullptr, {}, false, record), 1) << take_error();
    publish("_rec", bytes_of(record.bytes).get());
    exec("plugin_record(_rec, ('user_code_call_site', None), ('type', 'c'),\n"
         "              ('big', msgpack.ExtType(12, b'str exceeded max_value_mb (1048576 bytes); '\n"
         "                                          b'raise max_value_mb in .vemo/config.toml or set it to false')),\n"
         "              ('small', 1))\n");
}

// With no room at all, the record's own entries are still written whole;
// everything process() added is cut.
TEST_F(PluginProcess, BuiltinEntriesEscapeTheBudget) {
    // max_value_mb 0 leaves a budget of 0 bytes. user_code_call_site, type and subtype are still
    // written in full, 'small' becomes ExtType 12 with the int message, and the 'event' entry
    // stays 'call'.
    PluginProcessor& p = processor(
        "[{'co_names': ['z'], 'path_fragment': '', 'call_type': 'c', 'return_type': 'r', 'subtype': 'sql',"
        "  'process': lambda frame, event, arg, context: {'small': 1, 'event': 'call'}}]",
        "z", "{'max_value_mb': 0}");
    PyRef frame = eval("__import__('sys')._getframe()");
    PluginRecord record;
    ASSERT_EQ(p.process(frame.get(), EventKind::CALL, nullptr, {}, false, record), 1) << take_error();
    publish("_rec", bytes_of(record.bytes).get());
    exec("plugin_record(_rec, ('user_code_call_site', None), ('type', 'c'), ('subtype', 'sql'),\n"
         "              ('small', msgpack.ExtType(12, b'int exceeded max_value_mb (0 bytes); '\n"
         "                                            b'raise max_value_mb in .vemo/config.toml or set it to false')),\n"
         "              ('event', 'call'))\n");
}

}  // namespace
}  // namespace vemo
