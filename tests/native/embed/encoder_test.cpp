// The value encoder's parts that have no Python entry point: the byte
// budget and its truncation marker, appending into a caller's buffer,
// encode_unbudgeted, the unsupported-leaf flag, the type ladder and its
// cache, and the pointer format of the native reprs.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "values/encoder.h"
#include "values/serializer_state.h"
#include "values/type_ladder.h"

namespace vemo::values {
namespace {

using testing::eval;
using testing::exec;
using testing::take_error;

// Every test fetches the shared serializer state here. Without it nothing can be encoded, so the
// binary aborts after recording the failure together with the pending error.
const SerializerState& state() {
    const SerializerState* s = serializer_state();
    if (s == nullptr) {
        ADD_FAILURE() << "no serializer state: " << take_error();
        std::abort();
    }
    return *s;
}

// Renders the bytes from `from` as lowercase two-digit hex joined by spaces, for example 0x92 0x01
// becomes "92 01".
std::string hex(const ByteBuffer& buffer, std::size_t from = 0) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = from; i < buffer.size(); ++i) {
        if (i != from) {
            out += ' ';
        }
        out += digits[buffer.data()[i] >> 4];
        out += digits[buffer.data()[i] & 15];
    }
    return out;
}

// The text of a code 12 extension written at `from`.
std::string marker_text(const ByteBuffer& buffer, std::size_t from = 0) {
    const std::uint8_t* p = buffer.data() + from;
    // In msgpack, 0xc7 is ext 8 (one length byte) and 0xc8 is ext 16 (two length bytes). The
    // header covers the lead byte, the length and the type byte, so p[header - 1] is the extension
    // type, and the text runs to the end of the buffer.
    std::size_t header = p[0] == 0xc7 ? 3 : p[0] == 0xc8 ? 4 : 0;
    EXPECT_NE(header, 0u);
    EXPECT_EQ(p[header - 1], 12);
    return std::string(reinterpret_cast<const char*>(p + header), buffer.size() - from - header);
}

// Every marker's text ends with the budget figure followed by this tail.
const std::string TAIL = " bytes); raise max_value_mb in .vemo/config.toml or set it to false";

class Encoder : public ::testing::Test {
protected:
    // Defines Foo, a plain class, and Loud, whose repr raises KeyboardInterrupt. They go into the
    // shared namespace once for all Encoder tests.
    static void SetUpTestSuite() {
        exec(
            "class Foo:\n"
            "    pass\n"
            "class Loud:\n"
            "    def __repr__(self):\n"
            "        raise KeyboardInterrupt\n");
    }
};

// A budget of 0 cannot hold even the one-byte nil, so the value becomes a marker naming NoneType.
// The result still counts as ok, with truncated set.
TEST_F(Encoder, BudgetZeroReplacesEvenNone) {
    NativeMsgpackEncoder encoder(state(), false);
    encoder.set_budget(0);
    ByteBuffer out;
    EncodeResult result = encoder.encode_value(Py_None, out);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(marker_text(out), "NoneType exceeded max_value_mb (0" + TAIL);
}

TEST_F(Encoder, OversizedValueOfAClassBecomesItsMarker) {
    // A hundred Foo instances far exceed 50 bytes, and the marker names the outer type, list, not
    // an element.
    PyRef value = eval("[Foo()] * 100");
    NativeMsgpackEncoder encoder(state(), false);
    encoder.set_budget(50);
    ByteBuffer out;
    EncodeResult result = encoder.encode_value(value.get(), out);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(marker_text(out), "list exceeded max_value_mb (50" + TAIL);

    PyRef foo = eval("Foo()");
    out.clear();
    // The same encoder is reused with budget 5, where even one instance overflows; only the
    // marker's prefix is compared.
    encoder.set_budget(5);
    result = encoder.encode_value(foo.get(), out);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(marker_text(out).rfind("Foo exceeded max_value_mb (5 bytes)", 0), 0u);
}

TEST_F(Encoder, BudgetBoundaries) {
    struct Case {
        const char* expression;
        std::uint64_t fits;  // the encoded size: fits exactly, one less does not
    };
    // In msgpack, list(range(300)) is a 3-byte array16 header, 128 one-byte fixints for 0..127,
    // 128 two-byte uint8 values for 128..255 and 44 three-byte uint16 values for 256..299. The
    // dict is a 3-byte header, 128 pairs at 2 bytes each and 72 pairs at 4 bytes each.
    const Case cases[] = {
        {"'abcdefghi'", 10},          // fixstr
        {"b'x' * 300", 303},          // bin 16
        {"(1, 2)", 6},                // the reserved header does not count
        {"((1,), [(2, 3)])", 15},     // nested payloads
        {"{1, 2, 3}", 6},             // sets are checked against their length first
        {"list(range(300))", 3 + 128 + 2 * 128 + 3 * 44},
        {"{i: i for i in range(200)}", 3 + 128 * 2 + 72 * 4},
        {"2**100", 17},
        {"Foo", 0},  // computed below
    };
    // Each case is encoded once without a budget to learn its size. A budget of exactly that size
    // must then give identical bytes, and one byte less must truncate.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        PyRef value = eval(c.expression);
        ASSERT_TRUE(value);
        NativeMsgpackEncoder encoder(state(), false);
        ByteBuffer unlimited;
        ASSERT_TRUE(encoder.encode_value(value.get(), unlimited).ok());
        std::uint64_t size = unlimited.size();
        // A fits value of 0 means the size is not fixed in the table (Foo), so only the boundary
        // is checked.
        if (c.fits != 0) {
            EXPECT_EQ(size, c.fits);
        }
        ByteBuffer out;
        encoder.set_budget(size);
        EncodeResult exact = encoder.encode_value(value.get(), out);
        EXPECT_FALSE(exact.truncated);
        EXPECT_EQ(hex(out), hex(unlimited));
        out.clear();
        encoder.set_budget(size - 1);
        EXPECT_TRUE(encoder.encode_value(value.get(), out).truncated);
    }
}

// The encoder appends after "head". [1, 2] is fixarray 0x92 then 0x01 0x02, three bytes, which
// fits the budget of 3 exactly.
TEST_F(Encoder, AppendsToTheCallersBuffer) {
    ByteBuffer out;
    out.append("head");
    NativeMsgpackEncoder encoder(state(), false);
    encoder.set_budget(3);
    PyRef value = eval("[1, 2]");
    ASSERT_TRUE(encoder.encode_value(value.get(), out).ok());
    EXPECT_EQ(hex(out, 4), "92 01 02");
    // The budget counts from where this value starts, not from the buffer's start.
    PyRef longer = eval("[1, 2, 3]");
    // [1, 2, 3] needs four bytes, one over the budget. The bytes written earlier stay in place.
    EXPECT_TRUE(encoder.encode_value(longer.get(), out).truncated);
    EXPECT_EQ(out.view().substr(0, 4), "head");
}

// A raising repr makes the encode fail, yet the error travels in the result rather than staying
// pending. The buffer is cut back to its three starting bytes.
TEST_F(Encoder, ErrorLeavesTheBufferAsItWas) {
    ByteBuffer out;
    out.append("abc");
    NativeMsgpackEncoder encoder(state(), false);
    PyRef value = eval("[1, 'x', Loud()]");
    EncodeResult result = encoder.encode_value(value.get(), out);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(out.view(), "abc");
    ASSERT_EQ(result.error->kind(), EncodeError::Kind::Python);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(result.error->exception(), PyExc_KeyboardInterrupt));
    // raise consumes the error, hence the move, and sets the exception that take_error then reads;
    // KeyboardInterrupt has an empty message.
    std::move(*result.error).raise();
    EXPECT_EQ(take_error(), "KeyboardInterrupt: ");
}

// encode_unbudgeted writes the key despite budget 2 and leaves the budget unchanged. The same key
// sent to encode_value right afterwards still truncates.
TEST_F(Encoder, UnbudgetedValueKeepsTheBudgetForTheNext) {
    NativeMsgpackEncoder encoder(state(), false);
    encoder.set_budget(2);
    PyRef key = eval("'a long dictionary key'");
    ByteBuffer out;
    EncodeResult result = encoder.encode_unbudgeted(key.get(), out);
    EXPECT_TRUE(result.ok() && !result.truncated);
    EXPECT_EQ(encoder.budget(), std::optional<std::uint64_t>(2));
    EXPECT_TRUE(encoder.encode_value(key.get(), out).truncated);
}

// over_budget and key_error build exception objects without raising them. They are raised here
// only so take_error can read them, and KeyError's str quotes its message.
TEST_F(Encoder, OverBudgetErrorText) {
    PyRef error = EncodeError::over_budget().into_exception();
    ASSERT_TRUE(error);
    PyErr_SetRaisedException(error.release());
    EXPECT_EQ(take_error(), "ValueError: value exceeds max_value_mb");
    PyRef key = EncodeError::key_error("value table full").into_exception();
    PyErr_SetRaisedException(key.release());
    EXPECT_EQ(take_error(), "KeyError: 'value table full'");
}

// The class name is cut to 200 characters, and a nullopt budget prints as the uint64 maximum.
TEST_F(Encoder, LongClassNamesAreCutInTheMarker) {
    PyRef cls = eval("type('N' * 300, (), {})");
    ByteBuffer out;
    write_truncation_marker(reinterpret_cast<PyTypeObject*>(cls.get()), std::nullopt, out);
    EXPECT_EQ(marker_text(out), std::string(200, 'N') + " exceeded max_value_mb (18446744073709551615" + TAIL);
}

// The flag stays false for None, int, float, str, list and dict, and is set once a Foo instance is
// encoded.
TEST_F(Encoder, UnsupportedLeafSeen) {
    NativeMsgpackEncoder encoder(state(), false);
    ByteBuffer out;
    PyRef plain = eval("[1, 'a', {'b': [None, 2.5]}]");
    ASSERT_TRUE(encoder.encode_value(plain.get(), out).ok());
    EXPECT_FALSE(encoder.unsupported_leaf_seen());
    PyRef leaf = eval("Foo()");
    ASSERT_TRUE(encoder.encode_value(leaf.get(), out).ok());
    EXPECT_TRUE(encoder.unsupported_leaf_seen());
}

// With Django installed but its query module not loaded, the queryset class
// is unknown and nothing counts as plain outside lightweight mode; the tests
// below decide the class themselves.
void queryset_class_known_absent() {
    // Marking the lookup as done with no class found makes the ladder treat the queryset class as
    // absent.
    exec("import vemo.serialize as _serialize\n_serialize._QuerySet, _serialize._QuerySet_checked = None, True");
}

TEST(TypeLadder, Classification) {
    queryset_class_known_absent();
    exec(
        "import collections, datetime\n"
        "class Standard:\n"
        "    def __repr__(self): return 's'\n"
        "class Hooked:\n"
        "    def __getattribute__(self, name): return object.__getattribute__(self, name)\n"
        "class Lying:\n"
        "    __class__ = property(lambda self: int)\n"
        "class MyInt(int): pass\n"
        "class Stamp(datetime.date): pass\n");
    // Each expectation holds for classify and for is_plain in both modes. Subclasses of int and
    // date, a __getattribute__ override, a __class__ property, OrderedDict and frozenset are not
    // plain, while object, type, the builtin function type and bytearray are.
    const std::pair<const char*, bool> cases[] = {
        {"Standard", true},   {"object", true},       {"type", true},         {"Hooked", false},
        {"Lying", false},     {"MyInt", false},       {"Stamp", false},       {"collections.OrderedDict", false},
        {"frozenset", false}, {"type(print)", true},  {"bytearray", true},
    };
    for (const auto& [expression, plain] : cases) {
        SCOPED_TRACE(expression);
        PyRef type = eval(expression);
        ASSERT_TRUE(type);
        auto* cls = reinterpret_cast<PyTypeObject*>(type.get());
        EXPECT_EQ(type_ladder::classify(state(), cls, false), plain);
        EXPECT_EQ(type_ladder::is_plain(state(), cls, false), plain);
        EXPECT_EQ(type_ladder::is_plain(state(), cls, true), plain);
    }
}

// Model is plain while the queryset class is its subclass QS. Once Model itself is the queryset
// class it is not plain, except in lightweight mode (true), which ignores that global.
TEST(TypeLadder, QuerysetGlobalDecidesOutsideLightweightMode) {
    exec(
        "import vemo.serialize as _serialize\n"
        "class Model: pass\n"
        "class QS(Model): pass\n");
    PyRef model = eval("Model");
    auto* cls = reinterpret_cast<PyTypeObject*>(model.get());
    exec("_serialize._QuerySet, _serialize._QuerySet_checked = QS, True");
    EXPECT_TRUE(type_ladder::is_plain(state(), cls, false));
    exec("_serialize._QuerySet = Model");
    EXPECT_FALSE(type_ladder::is_plain(state(), cls, false));
    EXPECT_TRUE(type_ladder::is_plain(state(), cls, true));
    // Not known yet, Django's query module loaded: the host must be asked.
    exec(
        "import sys, types\n"
        "sys.modules['django.db.models.query'] = types.ModuleType('django.db.models.query')\n"
        "_serialize._QuerySet_checked = False");
    // With _QuerySet_checked false and the query module present in sys.modules, the class is not
    // yet known and the answer is false.
    EXPECT_FALSE(type_ladder::is_plain(state(), cls, false));
    exec("del sys.modules['django.db.models.query']");
    queryset_class_known_absent();
    EXPECT_TRUE(type_ladder::is_plain(state(), cls, false));
}

// Unknown queryset class (Django installed, its query module not loaded):
// plain while the module is absent from sys.modules; the cached answer goes
// as soon as the module is added, and comes back when it is removed.
TEST(TypeLadder, UnknownQuerysetClassFollowsTheQueryModule) {
    // The query-module check works through the state's modules object, so the test cannot run
    // without it.
    ASSERT_NE(state().modules, nullptr);
    exec(
        "import sys, types, vemo.serialize as _serialize\n"
        "sys.modules.pop('django.db.models.query', None)\n"
        "class Row: pass\n"
        "_serialize._QuerySet, _serialize._QuerySet_checked = None, False\n");
    PyRef row = eval("Row");
    auto* cls = reinterpret_cast<PyTypeObject*>(row.get());
    EXPECT_FALSE(type_ladder::queryset_module_loaded(state()));
    EXPECT_TRUE(type_ladder::is_plain(state(), cls, false));
    exec("sys.modules['django.db.models.query'] = types.ModuleType('django.db.models.query')");
    EXPECT_TRUE(type_ladder::queryset_module_loaded(state()));
    // Adding the module drops the cached plain answer, and removing it again brings the answer
    // back.
    EXPECT_FALSE(type_ladder::is_plain(state(), cls, false));
    exec("del sys.modules['django.db.models.query']");
    EXPECT_TRUE(type_ladder::is_plain(state(), cls, false));
    queryset_class_known_absent();
}

TEST(TypeLadder, OnlyTheProfilerFlagLeavesTheGenerationAlone) {
    // With globals watching on, setting IN_VEMO_PROFILER leaves GLOBALS_GENERATION unchanged,
    // while adding any other global advances it.
    ASSERT_TRUE(state().globals_watched);
    exec("import vemo.serialize as _serialize");
    std::uint64_t before = type_ladder::GLOBALS_GENERATION.load();
    exec("_serialize.IN_VEMO_PROFILER = True\n_serialize.IN_VEMO_PROFILER = False");
    EXPECT_EQ(type_ladder::GLOBALS_GENERATION.load(), before);
    exec("_serialize.some_new_global = 1");
    EXPECT_GT(type_ladder::GLOBALS_GENERATION.load(), before);
    exec("del _serialize.some_new_global");
}

// A non-str key in the module's dict turns the cache off, so a fresh plain class reads as not
// plain until the key is deleted.
TEST(TypeLadder, NonStrKeyInTheGlobalsTurnsTheCacheOff) {
    queryset_class_known_absent();
    PyRef type = eval("type('Fresh', (), {})");
    auto* cls = reinterpret_cast<PyTypeObject*>(type.get());
    EXPECT_TRUE(type_ladder::is_plain(state(), cls, false));
    exec("import vemo.serialize as _serialize\nvars(_serialize)[1] = 1");
    EXPECT_FALSE(type_ladder::is_plain(state(), cls, false));
    exec("del vars(_serialize)[1]");
    EXPECT_TRUE(type_ladder::is_plain(state(), cls, false));
}

// Addresses of every digit count: 16^k - 1 and 16^k, and a few others (not
// null, which "%p" prints as the C library does).
std::vector<std::uintptr_t> pointer_samples() {
    // The fixed samples plus 16^k and 16^k − 1 for k up to 15 cover every hex digit count from 1
    // to 16. For example, k = 2 adds 0xff and 0x100.
    std::vector<std::uintptr_t> samples = {0xabc, 0xdeadbeef, ~std::uintptr_t{0} >> 3, ~std::uintptr_t{0},
                                           0x7f12345678ab, 0xa0b0c0d0e0f00912};
    for (int k = 0; k < 16; ++k) {
        if (k > 0) {
            samples.push_back((std::uintptr_t{1} << (4 * k)) - 1);
        }
        samples.push_back(std::uintptr_t{1} << (4 * k));
    }
    return samples;
}

// Pushing each sample with the state's pointer format must give the same text as the interpreter's
// own %p formatting.
TEST(BuiltinReprs, PointerFormatMatchesTheInterpreter) {
    const auto& format = state().builtin_reprs.pointer_format;
    ASSERT_TRUE(format.has_value());
    for (std::uintptr_t sample : pointer_samples()) {
        ByteBuffer mine;
        format->push(sample, mine);
        PyRef theirs = PyRef::steal(PyUnicode_FromFormat("%p", reinterpret_cast<void*>(sample)));
        EXPECT_EQ(mine.view(), std::string_view(PyUnicode_AsUTF8(theirs.get()))) << sample;
    }
}

TEST(BuiltinReprs, EachPointerFormatCandidateWritesItsDigits) {
    struct Candidate {
        PointerFormat format;
        const char* printf_format;
    };
    // Four candidates combine lower or upper case digits with either no padding or zero-padding to
    // 16 digits. write must match the printf form listed beside each one.
    const Candidate candidates[] = {
        {{"0123456789abcdef", 1}, "0x%llx"},
        {{"0123456789abcdef", 16}, "0x%016llx"},
        {{"0123456789ABCDEF", 1}, "0x%llX"},
        {{"0123456789ABCDEF", 16}, "0x%016llX"},
    };
    for (const Candidate& candidate : candidates) {
        for (std::uintptr_t sample : pointer_samples()) {
            char expected[32];
            std::snprintf(expected, sizeof expected, candidate.printf_format,
                          static_cast<unsigned long long>(sample));
            char written[PointerFormat::MAX_SIZE];
            std::size_t n = candidate.format.write(sample, written);
            EXPECT_EQ(std::string_view(written, n), std::string_view(expected)) << candidate.printf_format;
            // The word-sized digits (used without vector operations) agree.
            char words[16];
            // The second argument is chosen by the case of the candidate's digit table, and the 16
            // words must match a zero-padded printf of the same case.
            detail::hex16_words(sample, candidate.format.digits[10] == 'a' ? 39 : 7, words);
            std::snprintf(expected, sizeof expected, candidate.format.digits[10] == 'a' ? "%016llx" : "%016llX",
                          static_cast<unsigned long long>(sample));
            EXPECT_EQ(std::string_view(words, 16), std::string_view(expected));
        }
    }
}

}  // namespace
}  // namespace vemo::values
