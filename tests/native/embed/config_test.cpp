/*
 * Exercises the configuration readers against Python dicts built with eval: the byte limits
 * max_value_mb and flush_subtree_mb, the flush check point derived from a threshold, the Config
 * snapshot and its recorded form, strict bool keys, the sqlite busy timeout, include-frame filters
 * and trace point names. A reader that refuses its input returns false with a Python exception
 * set, and take_error reads and clears that exception so the next case starts clean. The
 * table-driven tests share expect_outcome, which tells error, off and byte-figure outcomes apart.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "embedded_python.h"
#include "runtime/config.h"

namespace vemo {
namespace {

using testing::eval;
using testing::take_error;

// Expected outcome: a byte figure, "off" (nullopt), or an error text.
struct Off {};
using Outcome = std::variant<std::uint64_t, Off, std::string>;

// Parse gets the dict and an optional to fill. A std::string in want demands failure with exactly
// that error text, Off demands success with nullopt, and a number demands success with that byte
// count.
template <class Parse>
void expect_outcome(Parse parse, const std::string& dict_expr, const Outcome& want) {
    SCOPED_TRACE(dict_expr);
    PyRef dict = eval(dict_expr);
    ASSERT_TRUE(dict);
    // got starts empty, so the Off case also passes when the parser never writes to it.
    std::optional<std::uint64_t> got;
    bool ok = parse(dict.get(), got);
    if (const auto* error = std::get_if<std::string>(&want)) {
        ASSERT_FALSE(ok);
        EXPECT_EQ(take_error(), *error);
        return;
    }
    // On an unexpected failure the pending error text is streamed into the assertion message,
    // which also clears it.
    ASSERT_TRUE(ok) << take_error();
    if (std::holds_alternative<Off>(want)) {
        EXPECT_FALSE(got.has_value());
    } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::get<std::uint64_t>(want));
    }
}

const std::string MAX_VALUE_ERROR = "ValueError: max_value_mb must be a non-negative number or false";

TEST(Config, MaxValueMb) {
    // Bytes are MiB times 1048576: the default 64 MiB gives 67108864 and 0.5 gives 524288, while
    // 1e-7 MiB comes out as 0. False means off like None, but True is refused even though bool is
    // an int subclass. The 2**43 − 1 case gives 2**63 − 2**20 bytes.
    const std::pair<std::string, Outcome> cases[] = {
        {"{}", std::uint64_t{67108864}},
        {"{'max_value_mb': 0}", std::uint64_t{0}},
        {"{'max_value_mb': None}", Off{}},
        {"{'max_value_mb': False}", Off{}},
        {"{'max_value_mb': True}", MAX_VALUE_ERROR},
        {"{'max_value_mb': 0.5}", std::uint64_t{524288}},
        {"{'max_value_mb': -0.0}", std::uint64_t{0}},
        {"{'max_value_mb': 10**400}", MAX_VALUE_ERROR},
        {"{'max_value_mb': '64'}", MAX_VALUE_ERROR},
        {"{'max_value_mb': -1}", MAX_VALUE_ERROR},
        {"{'max_value_mb': float('nan')}", MAX_VALUE_ERROR},
        {"{'max_value_mb': float('inf')}", MAX_VALUE_ERROR},
        // 2**43 MiB is 2**63 bytes: one too many.
        {"{'max_value_mb': 2**43}", MAX_VALUE_ERROR},
        {"{'max_value_mb': 2**43 - 1}", std::uint64_t{(std::uint64_t{1} << 63) - (std::uint64_t{1} << 20)}},
        {"{'max_value_mb': 1e-7}", std::uint64_t{0}},
        // An int subclass's own __float__ is used, and its errors propagate.
        {"{'max_value_mb': type('I', (int,), {'__float__': lambda s: 2.0})(7)}", std::uint64_t{2097152}},
        {"{'max_value_mb': type('I', (int,), {'__float__': lambda s: 1 / 0})(7)}",
         std::string("ZeroDivisionError: division by zero")},
    };
    // Each pair is checked under its own SCOPED_TRACE, so a failing case names its dict.
    for (const auto& [dict, want] : cases) {
        expect_outcome(resolve_max_value_bytes, dict, want);
    }
}

const std::string FLUSH_ERROR = "ValueError: flush_subtree_mb must be a non-negative number or false";

TEST(Config, FlushSubtreeMb) {
    // The default 500 MiB is 524288000 bytes and 512 MiB is 536870912. 17592186044416 is 2**44, so
    // it comes to exactly 2**64 bytes, which saturates to the uint64 maximum instead of failing,
    // while one MiB more is refused. Unlike max_value_mb, True gets its own message here. Objects
    // with only __index__ or only __float__ are accepted: 2 gives 2097152 and 1.5 gives 1572864.
    const std::pair<std::string, Outcome> cases[] = {
        {"{}", std::uint64_t{524288000}},
        {"{'flush_subtree_mb': None}", Off{}},
        {"{'flush_subtree_mb': False}", Off{}},
        {"{'flush_subtree_mb': True}",
         std::string("ValueError: flush_subtree_mb = true is not valid; use false to disable or a non-negative "
                     "number to set the threshold")},
        {"{'flush_subtree_mb': '64'}", FLUSH_ERROR},
        {"{'flush_subtree_mb': 10**400}", FLUSH_ERROR},
        {"{'flush_subtree_mb': -1}", FLUSH_ERROR},
        {"{'flush_subtree_mb': float('nan')}", FLUSH_ERROR},
        {"{'flush_subtree_mb': float('-inf')}", FLUSH_ERROR},
        {"{'flush_subtree_mb': -0.0}", std::uint64_t{0}},
        {"{'flush_subtree_mb': 0}", std::uint64_t{0}},
        {"{'flush_subtree_mb': 512}", std::uint64_t{536870912}},
        // Exactly 2**64 bytes saturates; one MiB more is too large.
        {"{'flush_subtree_mb': 17592186044416}", std::numeric_limits<std::uint64_t>::max()},
        {"{'flush_subtree_mb': 17592186044417}",
         std::string("ValueError: flush_subtree_mb is too large for this platform")},
        {"{'flush_subtree_mb': type('X', (), {'__index__': lambda s: 2})()}", std::uint64_t{2097152}},
        {"{'flush_subtree_mb': type('X', (), {'__float__': lambda s: 1.5})()}", std::uint64_t{1572864}},
    };
    for (const auto& [dict, want] : cases) {
        expect_outcome(parse_flush_subtree_mb, dict, want);
    }
}

TEST(Config, FlushCheckBytes) {
    // The expected values follow the threshold minus a margin equal to the larger of 64 MiB and
    // one eighth of the threshold, floored at zero. For example, 1024 MiB gives 1073741824 −
    // 134217728. A threshold at or below 64 MiB, or none at all, gives 0.
    const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
        {std::nullopt, 0},
        {0, 0},
        {MEBIBYTE - 1, 0},
        {MEBIBYTE, 0},                                // margin (64 MiB) larger than the threshold
        {64 * MEBIBYTE, 0},                           // margin equals the threshold
        {512 * MEBIBYTE, 469762048},                  // margin 64 MiB
        {1024 * MEBIBYTE, 1073741824 - 134217728},    // margin one eighth
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() -
                                                        std::numeric_limits<std::uint64_t>::max() / 8},
    };
    for (const auto& [threshold, want] : cases) {
        // The threshold, or 0 for nullopt, is streamed so a failure shows which row broke.
        EXPECT_EQ(flush_check_bytes(threshold), want) << (threshold ? *threshold : 0);
    }
}

// from_dict refuses any non-str key with a TypeError naming the key's type. A dict subclass is
// accepted, entries keeps both keys, and get returns null for an absent key.
TEST(Config, SnapshotNeedsStrKeys) {
    PyRef dict = eval("{'a': 1, 1: 2}");
    EXPECT_FALSE(Config::from_dict(dict.get()).has_value());
    EXPECT_EQ(take_error(), "TypeError: configuration keys must be str, not int");

    PyRef subclass = eval("type('D', (dict,), {})(a=1, b='x')");
    std::optional<Config> config = Config::from_dict(subclass.get());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->entries().size(), 2u);
    EXPECT_TRUE(PyLong_Check(config->get("a")));
    EXPECT_EQ(config->get("missing"), nullptr);
}

// to_py_dict drops filters, auto_emit, processors, trace_points and flush_subtree_mb here but
// keeps x. It records use_monitoring as True although 'no' was given, and the native-recorder key
// as True although False was given.
TEST(Config, RecordedConfiguration) {
    PyRef dict = eval(
        "{'filters': {'include_frames': ['app']}, 'x': 1, 'native_recorder': False, 'auto_emit': 1, "
        "'processors': [], 'trace_points': {}, 'flush_subtree_mb': 3, 'use_monitoring': 'no'}");
    std::optional<Config> config = Config::from_dict(dict.get());
    ASSERT_TRUE(config.has_value());
    PyRef recorded = config->to_py_dict();
    ASSERT_TRUE(recorded);
    PyRef expected = eval("{'x': 1, 'use_monitoring': True, 'native_recorder': True}");
    EXPECT_EQ(PyObject_RichCompareBool(recorded.get(), expected.get(), Py_EQ), 1);

    // recorded_entries takes the use_monitoring value from its argument, so false yields Py_False.
    // It places the native-recorder key last.
    auto entries = config->recorded_entries(false);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].first, "use_monitoring");
    EXPECT_EQ(entries[1].second.get(), Py_False);
    EXPECT_EQ(entries[2].first, RECORDED_BY_NATIVE_KEY);
}

// out starts true, so the absent case proves the default false was written. A value of 1 is
// refused with a TypeError because only real bools pass.
TEST(Config, BoolKeysAreStrict) {
    bool out = true;
    PyRef absent = eval("{}");
    ASSERT_TRUE(read_bool_key(absent.get(), "omit_return_locals", false, out));
    EXPECT_FALSE(out);
    PyRef yes = eval("{'line_events': True}");
    ASSERT_TRUE(read_bool_key(yes.get(), "line_events", false, out));
    EXPECT_TRUE(out);
    PyRef one = eval("{'lightweight_repr': 1}");
    EXPECT_FALSE(read_bool_key(one.get(), "lightweight_repr", false, out));
    EXPECT_EQ(take_error(), "TypeError: lightweight_repr must be a bool, not int");
}

// Negative and too-large ints raise OverflowError, while strings and floats raise TypeError. An
// absent key gives 60, and 0 is kept as 0.
TEST(Config, SqliteBusyTimeout) {
    const std::pair<std::string, std::string> errors[] = {
        {"{'sqlite_busy_timeout': -1}", "OverflowError"},
        {"{'sqlite_busy_timeout': 2**70}", "OverflowError"},
        {"{'sqlite_busy_timeout': '5'}", "TypeError"},
        {"{'sqlite_busy_timeout': 5.0}", "TypeError"},
    };
    for (const auto& [dict_expr, kind] : errors) {
        PyRef dict = eval(dict_expr);
        std::size_t out = 0;
        EXPECT_FALSE(read_sqlite_busy_timeout(dict.get(), out)) << dict_expr;
        std::string error = take_error();
        // Only the exception type name before the first ':' is compared, not the message.
        EXPECT_EQ(error.substr(0, error.find(':')), kind) << dict_expr;
    }
    std::size_t out = 0;
    PyRef absent = eval("{}");
    ASSERT_TRUE(read_sqlite_busy_timeout(absent.get(), out));
    EXPECT_EQ(out, 60u);
    PyRef zero = eval("{'sqlite_busy_timeout': 0}");
    ASSERT_TRUE(read_sqlite_busy_timeout(zero.get(), out));
    EXPECT_EQ(out, 0u);
}

// A missing 'filters' key or a non-dict value such as 3 leaves the list empty without error. Lists
// and tuples of str are read in order. A bare str is refused although it is a sequence of str, and
// a non-str element is reported by its type.
TEST(Config, FilterLists) {
    struct Case {
        std::string config;
        std::vector<std::string> include;  // when the read succeeds
        std::string error;                 // otherwise
    };
    const Case cases[] = {
        {"{}", {}, ""},
        {"{'filters': 3}", {}, ""},
        {"{'filters': {}}", {}, ""},
        {"{'filters': {'include_frames': ['app', 'lib/x']}}", {"app", "lib/x"}, ""},
        {"{'filters': {'include_frames': ('app',)}}", {"app"}, ""},
        {"{'filters': {'include_frames': 'app'}}", {},
         "TypeError: filters[\"include_frames\"] must be a sequence of str, not str"},
        {"{'filters': {'include_frames': ['app', 2]}}", {},
         "TypeError: filters[\"include_frames\"] must be a sequence of str, but holds int"},
        {"{'filters': {'include_frames': 5}}", {},
         "TypeError: filters[\"include_frames\"] must be a sequence of str, not int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        PyRef dict = eval(c.config);
        PyRef filters = lookup_filters(dict.get());
        std::vector<std::string> include;
        bool ok = read_filter_list(filters.get(), "include_frames", include);
        if (c.error.empty()) {
            ASSERT_TRUE(ok) << take_error();
            EXPECT_EQ(include, c.include);
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(take_error(), c.error);
        }
    }
}

// No case raises. A non-dict trace_points, a tuple under on_return, non-str items and a lone
// surrogate string are all skipped silently, while a list subclass is read.
TEST(Config, TracePointNames) {
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"{}", {}},
        {"{'trace_points': ['a.b']}", {}},
        {"{'trace_points': {'on_return': ['a.b', 3, 'c']}}", {"a.b", "c"}},
        {"{'trace_points': {'on_return': ('a.b',)}}", {}},
        {"{'trace_points': {'on_return': type('L', (list,), {})(['x'])}}", {"x"}},
        {"{'trace_points': {'on_return': ['\\ud800', 'ok']}}", {"ok"}},
    };
    for (const auto& [config, want] : cases) {
        PyRef dict = eval(config);
        EXPECT_EQ(read_trace_point_names(dict.get()), want) << config;
        // The reader must leave no exception pending, even for the entries it skipped.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
}

}  // namespace
}  // namespace vemo
