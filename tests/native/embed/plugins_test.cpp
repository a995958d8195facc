/*
 * Checks that load_plugins turns the host package's plugin descriptions into a PluginTable keyed
 * by code name. While a HostPlugins object lives, the loader sees the descriptions given to it as
 * Python source in place of the package's own; the test without one sees the real ones. load
 * evaluates a config dict and passes it to load_plugins, whose empty result leaves a Python error
 * that take_error reads as "Type: message". The tests then query the table by name (find,
 * has_processor_for, path_table) and query each processor for its record types, its wanted events
 * and matches_event.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/internal_error.h"
#include "embedded_python.h"
#include "host_plugins.h"
#include "recording/plugins.h"

namespace vemo {
namespace {

using testing::HostPlugins;
using testing::eval;
using testing::exec;
using testing::take_error;

// PyUnicode_AsUTF8 returns a buffer owned by the str, and the std::string copies it here. A null
// object gives "<null>" so that a failed lookup shows up as a readable mismatch.
std::string text_of(PyObject* str) { return str == nullptr ? "<null>" : PyUnicode_AsUTF8(str); }

// The default "{}" is an empty configuration, so every setting, such as the value budget, takes
// its default. The PyRef keeps the dict alive for the whole call.
std::optional<PluginTable> load(const std::string& config = "{}") {
    PyRef dict = eval(config);
    return load_plugins(dict.get());
}

// Missing type keys fall back to others. Unwind falls back to the return type, resume to the call
// type, yield to the return type, and throw to the unwind type. For "f", which has only c and r,
// the six event codes therefore give c, r, r, c, r, r. Unknown keys such as 'ignored' do not fail
// the load.
TEST(Plugins, RecordTypeDefaults) {
    HostPlugins host(
        "[{'co_names': ['f'], 'path_fragment': 'app/', 'call_type': 'c', 'return_type': 'r'},"
        " {'co_names': ['g'], 'path_fragment': 'app/', 'call_type': 'c', 'return_type': 'r', 'unwind_type': 'u'},"
        " {'co_names': ['h'], 'path_fragment': '', 'call_type': 'c', 'return_type': 'r', 'unwind_type': 'u',"
        "  'resume_type': 'rs', 'yield_type': 'y', 'throw_type': 't', 'subtype': 's', 'ignored': 1}]");
    std::optional<PluginTable> table = load();
    ASSERT_TRUE(table.has_value()) << take_error();
    struct Case {
        const char* name;
        std::vector<std::string> types;  // by event code
    };
    const Case cases[] = {
        {"f", {"c", "r", "r", "c", "r", "r"}},
        {"g", {"c", "r", "u", "c", "r", "u"}},
        {"h", {"c", "r", "u", "rs", "y", "t"}},
    };
    for (const Case& c : cases) {
        const PluginProcessors* processors = table->find(c.name);
        ASSERT_NE(processors, nullptr) << c.name;
        // Each description here watches a different name, so each name has exactly one processor.
        ASSERT_EQ(processors->size(), 1u);
        for (int event = 0; event < EVENT_KIND_COUNT; ++event) {
            EXPECT_EQ(text_of((*processors)[0]->record_type(event_kind_of(event))), c.types[event]) << c.name << " " << event;
        }
    }
    // A description without 'subtype' leaves a null reference rather than an empty str.
    EXPECT_EQ(table->find("f")->front()->description().subtype.get(), nullptr);
    EXPECT_EQ(text_of(table->find("h")->front()->description().subtype.get()), "s");
    // The budget comes from the configuration (64 MiB by default).
    EXPECT_EQ(table->find("f")->front()->description().max_value_bytes, std::optional<std::uint64_t>(67108864));
    // An unknown name gives nullptr, not an empty list.
    EXPECT_EQ(table->find("missing"), nullptr);
}

// co_names may be any iterable of str, such as a tuple or a one-shot iterator. All names of one
// description share a single context built once. A None build_context gives an empty dict of its
// own.
TEST(Plugins, CodeNamesShareOneContextAndKeepHostOrder) {
    // _build logs every config it receives and returns a new dict numbered by call count, so the
    // test can count the calls and tell the contexts apart.
    exec("_contexts_built = []\n"
         "def _build(config):\n"
         "    _contexts_built.append(config)\n"
         "    return {'n': len(_contexts_built)}\n");
    HostPlugins host(
        "[{'co_names': ('run', 'start'), 'path_fragment': 'a/', 'call_type': 'c', 'return_type': 'r',"
        "  'build_context': _build},"
        " {'co_names': iter(['run']), 'path_fragment': 'b/', 'call_type': 'c', 'return_type': 'r',"
        "  'build_context': None}]");
    // The config is kept in a PyRef so its identity can be compared with the argument
    // build_context received.
    PyRef config = eval("{'max_value_mb': 1}");
    std::optional<PluginTable> table = load_plugins(config.get());
    ASSERT_TRUE(table.has_value()) << take_error();
    const PluginProcessors* run = table->find("run");
    const PluginProcessors* start = table->find("start");
    ASSERT_TRUE(run != nullptr && start != nullptr);
    // Both descriptions watch "run", so it has two processors, kept in host order: "a/" first,
    // then "b/".
    ASSERT_EQ(run->size(), 2u);
    EXPECT_EQ((*run)[0]->path_matcher().needle(), "a/");
    EXPECT_EQ((*run)[1]->path_matcher().needle(), "b/");
    PyObject* shared = (*run)[0]->description().context.get();
    EXPECT_EQ(shared, start->front()->description().context.get());
    EXPECT_NE(shared, (*run)[1]->description().context.get());
    EXPECT_EQ(PyDict_Size((*run)[1]->description().context.get()), 0);
    // max_value_mb 1 gives 1 * 1024 * 1024 = 1048576 bytes.
    EXPECT_EQ((*run)[0]->description().max_value_bytes, std::optional<std::uint64_t>(1048576));
    // build_context ran once, with the configuration dict itself.
    PyRef built = eval("_contexts_built");
    ASSERT_EQ(PyList_GET_SIZE(built.get()), 1);
    EXPECT_EQ(PyList_GET_ITEM(built.get(), 0), config.get());

    // "b/" occurs in "/srv/b/x.py", so "run" matches through its second processor. "start" only
    // watches "a/", and "other" is watched by nothing.
    EXPECT_TRUE(table->has_processor_for("run", "/srv/b/x.py"));
    EXPECT_FALSE(table->has_processor_for("start", "/srv/b/x.py"));
    EXPECT_FALSE(table->has_processor_for("other", "/srv/a/x.py"));
    // Only watched names appear in the path table, each with its fragments in host order, hence
    // exactly two keys.
    auto paths = table->path_table();
    EXPECT_EQ(paths["run"], (std::vector<std::string>{"a/", "b/"}));
    EXPECT_EQ(paths["start"], (std::vector<std::string>{"a/"}));
    EXPECT_EQ(paths.size(), 2u);
}

// Each case breaks one thing in an otherwise valid list, and the load as a whole returns nothing.
// A plain str for co_names is refused even though it is iterable. A non-iterable int surfaces
// Python's own iteration error. Optional keys set to None are refused rather than treated as
// absent. An exception from build_context comes through unchanged.
TEST(Plugins, InvalidDescriptionsFailTheLoad) {
    // base holds the three required keys other than co_names.
    const std::string base = "'path_fragment': 'a/', 'call_type': 'c', 'return_type': 'r'";
    struct Case {
        std::string descriptions;
        std::string error;
    };
    const Case cases[] = {
        {"[('co_names', ['f'])]", "TypeError: a plugin description must be a dict, not tuple"},
        {"[{" + base + "}]", "KeyError: 'co_names'"},
        {"[{'co_names': 'run', " + base + "}]",
         "TypeError: plugin description \"co_names\" must be an iterable of str, not a str"},
        {"[{'co_names': 3, " + base + "}]", "TypeError: 'int' object is not iterable"},
        {"[{'co_names': ['f', 2], " + base + "}]", "TypeError: plugin description \"co_names\" must hold str, not int"},
        {"[{'co_names': ['f'], 'call_type': 'c', 'return_type': 'r'}]", "KeyError: 'path_fragment'"},
        {"[{'co_names': ['f'], 'path_fragment': 'a/', 'return_type': 'r'}]", "KeyError: 'call_type'"},
        {"[{'co_names': ['f'], 'path_fragment': 'a/', 'call_type': 1, 'return_type': 'r'}]",
         "TypeError: plugin description \"call_type\" must be a str, not int"},
        {"[{'co_names': ['f'], " + base + ", 'unwind_type': None}]",
         "TypeError: plugin description \"unwind_type\" must be a str, not NoneType"},
        {"[{'co_names': ['f'], " + base + ", 'subtype': None}]",
         "TypeError: plugin description \"subtype\" must be a str, not NoneType"},
        {"[{'co_names': ['f'], " + base + ", 'events': 'call'}]",
         "TypeError: plugin description \"events\" must be a sequence of str, not str"},
        {"[{'co_names': ['f'], " + base + ", 'events': ['call', 1]}]",
         "TypeError: plugin description \"events\" must be a sequence of str, but holds int"},
        {"[{'co_names': ['f'], " + base + ", 'build_context': lambda config: []}]",
         "TypeError: a plugin's build_context() must return a dict, not list"},
        {"[{'co_names': ['f'], " + base + ", 'build_context': lambda config: 1 / 0}]",
         "ZeroDivisionError: division by zero"},
        // A valid description before a bad one does not make the load succeed.
        {"[{'co_names': ['f'], " + base + "}, 5]", "TypeError: a plugin description must be a dict, not int"},
    };
    for (const Case& c : cases) {
        // Each case gets its own HostPlugins, scoped to one loop pass.
        HostPlugins host(c.descriptions);
        EXPECT_FALSE(load().has_value()) << c.descriptions;
        EXPECT_EQ(take_error(), c.error) << c.descriptions;
    }
    // A description whose other keys are broken loads when it watches no
    // name: they are read for each code name.
    HostPlugins host("[{'co_names': [], 'call_type': 1}]");
    std::optional<PluginTable> empty = load();
    ASSERT_TRUE(empty.has_value()) << take_error();
    EXPECT_TRUE(empty->empty());
    // The budget is read before the descriptions.
    EXPECT_FALSE(load("{'max_value_mb': True}").has_value());
    // The message allows false, but True is refused even though Python's bool is an int subclass.
    EXPECT_EQ(take_error(), "ValueError: max_value_mb must be a non-negative number or false");
}

// Breaking the host package's loader entry raises a C++ InternalError with a fixed message instead
// of a Python error. The cases break, in turn, the module import, the attribute lookup, the call
// and the type of the result.
TEST(Plugins, BrokenHostPackageIsAnInternalError) {
    struct Case {
        std::string setup;  // statements run with the real module saved
        const char* error;
    };
    const Case cases[] = {
        {"sys.modules['vemo.plugins'] = None", "vemo.plugins should always be importable"},
        {"sys.modules['vemo.plugins'] = type(sys)('vemo.plugins')", "load_plugin_data should exist"},
        {"_plugins.load_plugin_data = lambda config: 1 / 0", "load_plugin_data should be callable"},
        {"_plugins.load_plugin_data = lambda config: ()", "load_plugin_data should return a list"},
    };
    // Both the sys.modules entry and the function are saved. _plugins still names the real module
    // after its entry is replaced, so each case can restore both.
    exec("import sys, vemo.plugins as _plugins\n_saved = (sys.modules['vemo.plugins'], _plugins.load_plugin_data)\n");
    for (const Case& c : cases) {
        exec(c.setup);
        try {
            load();
            // Reaching this line means load returned without throwing.
            ADD_FAILURE() << c.setup << ": loaded";
        } catch (const InternalError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // No Python error is left pending after the internal error.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        // Restores the real package so the next case and later tests load normally.
        exec("sys.modules['vemo.plugins'], _plugins.load_plugin_data = _saved\n");
    }
}

// matches_event returns 1 for a match, 0 for no match, and -1 with a Python error set. A
// description without 'call' matches every event. A 'call' hook must return a bool exactly. An
// 'events' list limits the events considered and may contain names that are not events.
TEST(Plugins, MatchesEvent) {
    // _call logs each invocation and returns context['answer'], so each description's
    // build_context decides its answer.
    exec("_calls = []\n"
         "def _call(frame, event, arg, context):\n"
         "    _calls.append((frame, event, arg, context))\n"
         "    return context['answer']\n");
    const std::string base = "'path_fragment': '', 'call_type': 'c', 'return_type': 'r'";
    HostPlugins host("[{'co_names': ['always'], " + base +
                     "},"
                     " {'co_names': ['asks'], " + base +
                     ", 'call': _call, 'build_context': lambda c: {'answer': True}},"
                     " {'co_names': ['refuses'], " + base +
                     ", 'call': _call, 'build_context': lambda c: {'answer': False}},"
                     " {'co_names': ['wrong'], " + base +
                     ", 'call': _call, 'build_context': lambda c: {'answer': 1}},"
                     " {'co_names': ['raises'], " + base + ", 'call': lambda *a: 1 / 0},"
                     " {'co_names': ['calls_only'], " + base +
                     ", 'events': ['call', 'no such event'], 'call': _call, 'build_context': lambda c: {'answer': True}}]");
    std::optional<PluginTable> table = load();
    ASSERT_TRUE(table.has_value()) << take_error();
    // A real frame object and a unique argument object, both used for the identity checks below.
    PyRef frame = eval("__import__('sys')._getframe()");
    ASSERT_TRUE(frame);
    PyRef arg = eval("object()");
    auto matches = [&](const char* name, int event, PyObject* a) {
        return table->find(name)->front()->matches_event(frame.get(), event_kind_of(event), a);
    };

    for (int event = 0; event < EVENT_KIND_COUNT; ++event) {
        EXPECT_EQ(matches("always", event, nullptr), 1);
    }
    EXPECT_EQ(matches("asks", 1, arg.get()), 1);
    EXPECT_EQ(matches("refuses", 0, nullptr), 0);
    // The hook returned the int 1, which is not a bool, so the result is -1 with a TypeError.
    EXPECT_EQ(matches("wrong", 0, nullptr), -1);
    EXPECT_EQ(take_error(), "TypeError: a plugin's call() must return a bool, not int");
    EXPECT_EQ(matches("raises", 0, nullptr), -1);
    EXPECT_EQ(take_error(), "ZeroDivisionError: division by zero");
    // Events outside the list never match, and `call` is not asked.
    EXPECT_EQ(matches("calls_only", 1, nullptr), 0);
    EXPECT_EQ(matches("calls_only", 0, nullptr), 1);
    // UNWIND is not in 'events', so wants_event refuses it. A description without 'events' wants
    // every kind.
    EXPECT_FALSE(table->find("calls_only")->front()->wants_event(EventKind::UNWIND));
    EXPECT_TRUE(table->find("always")->front()->wants_event(EventKind::UNWIND));

    // `call` got the frame, the event text, the argument (None when there is
    // none) and the description's context.
    PyRef calls = eval("[(e, a is None, type(c).__name__) for (f, e, a, c) in _calls]");
    // Only calls through _call are logged, in order: "asks" at event 1 with the argument, then
    // "refuses", "wrong" and "calls_only" at event 0 with no argument. "always" has no hook, and
    // "raises" uses its own lambda.
    PyRef expected = eval("[('return', False, 'dict'), ('call', True, 'dict'), ('call', True, 'dict'), ('call', True, 'dict')]");
    EXPECT_EQ(PyObject_RichCompareBool(calls.get(), expected.get(), Py_EQ), 1)
        << text_of(PyRef::steal(PyObject_Repr(calls.get())).get());
    PyRef first = eval("_calls[0]");
    EXPECT_EQ(PyTuple_GET_ITEM(first.get(), 0), frame.get());
    EXPECT_EQ(PyTuple_GET_ITEM(first.get(), 2), arg.get());
    EXPECT_EQ(PyTuple_GET_ITEM(first.get(), 3), table->find("asks")->front()->description().context.get());
}

// The host package's own descriptions pass the loader.
TEST(Plugins, HostPackageDescriptionsLoad) {
    std::optional<PluginTable> table = load();
    ASSERT_TRUE(table.has_value()) << take_error();
    auto paths = table->path_table();
    EXPECT_EQ(paths["run"], (std::vector<std::string>{"unittest/case.py"}));
    EXPECT_EQ(paths["runtestprotocol"], (std::vector<std::string>{"_pytest/runner.py"}));
    const PluginProcessor& unittest_run = *table->find("run")->front();
    // The real unittest description records a call as start_test and an unwind as end_test.
    EXPECT_EQ(text_of(unittest_run.record_type(EventKind::CALL)), "start_test");
    EXPECT_EQ(text_of(unittest_run.record_type(EventKind::UNWIND)), "end_test");
    EXPECT_FALSE(unittest_run.wants_event(EventKind::RESUME));
}

TEST(Plugins, FindByCodeNameObject) {
    HostPlugins host("[{'co_names': ['caf\\u00e9'], 'path_fragment': '', 'call_type': 'c', 'return_type': 'r'}]");
    std::optional<PluginTable> table = load();
    ASSERT_TRUE(table.has_value()) << take_error();
    PyRef name = eval("'caf\\u00e9'");
    EXPECT_NE(table->find(name.get()), nullptr);
    PyRef surrogate = eval("'caf\\udce9'");
    // A lone surrogate cannot be encoded as UTF-8. find still gives nullptr and leaves no Python
    // error set.
    EXPECT_EQ(table->find(surrogate.get()), nullptr);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace vemo
