// Value interning as the encoder sees it: which sighting of a large text or
// byte string is written in full and which becomes a reference, what the
// table and the captures end up holding, and what happens when the table or
// a capture refuses a value.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "storage/trace_capture.h"
#include "support/storage_fixtures.h"
#include "values/encoder.h"
#include "values/serializer_state.h"
#include "values/value_interning.h"

namespace vemo::values {
namespace {

using namespace std::chrono_literals;
using testing::eval;
using testing::take_error;
using testing::TempDir;
using testing::test_runtime;

const SerializerState& state() {
    const SerializerState* s = serializer_state();
    if (s == nullptr) {
        ADD_FAILURE() << "no serializer state: " << take_error();
        std::abort();
    }
    return *s;
}

// One record's encode of `value`: "inline", "ref <id>", "truncated" or the
// error ("KeyError: <message>" for an interning refusal).
std::string encode_once(ValueInterning& interning, TraceCapture* capture, PyObject* value,
                        ByteBuffer* bytes = nullptr) {
    NativeMsgpackEncoder encoder(state(), false, ValueInterningContext(capture, &interning));
    ByteBuffer out;
    EncodeResult result = encoder.encode_value(value, out);
    if (!result.ok()) {
        const EncodeError& error = *result.error;
        return error.kind() == EncodeError::Kind::KeyError ? "KeyError: " + error.message() : "error";
    }
    if (result.truncated) {
        return "truncated";
    }
    if (bytes != nullptr) {
        bytes->clear();
        bytes->append(out.bytes());
    }
    if (out.size() == 6 && out.data()[0] == 0xd6 && out.data()[1] == ext::PUBLISHED_VALUE) {
        const std::uint8_t* id = out.data() + 2;
        return "ref " + std::to_string((std::uint32_t{id[0]} << 24) | (id[1] << 16) | (id[2] << 8) | id[3]);
    }
    return "inline";
}

std::vector<std::string> encode_times(ValueInterning& interning, TraceCapture* capture, PyObject* value, int times) {
    std::vector<std::string> seen;
    for (int i = 0; i < times; ++i) {
        seen.push_back(encode_once(interning, capture, value));
    }
    return seen;
}

std::shared_ptr<TraceCapture> memory_capture(const TempDir& dir, const char* trace_id = "trc_INTERN") {
    auto capture = TraceCapture::for_trace(dir.db(), trace_id, 0.0, test_runtime());
    capture->keep_in_memory();
    return capture;
}

using Seq = std::vector<std::string>;

TEST(ValueInterning, TheThirdSightingBecomesAReference) {
    struct Case {
        const char* expression;
        Seq expected;
    };
    const Case cases[] = {
        {"'s' * 4095", {"inline", "inline", "inline", "inline"}},
        {"'s' * 4096", {"inline", "inline", "ref 0", "ref 0"}},
        {"b'b' * 4096", {"inline", "inline", "ref 0", "ref 0"}},
        {"bytearray(b'b' * 5000)", {"inline", "inline", "inline", "inline"}},  // exact str and bytes only
        {"'\\u00e9' * 2048", {"inline", "inline", "ref 0", "ref 0"}},        // 4,096 bytes of UTF-8
        {"['s' * 5000, 's' * 5000]", {"inline", "inline", "inline", "inline"}},  // two objects, two sightings each
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        TempDir dir;
        auto capture = memory_capture(dir);
        ValueInterning interning;
        PyRef value = eval(c.expression);
        ASSERT_TRUE(value);
        EXPECT_EQ(encode_times(interning, capture.get(), value.get(), 4), c.expected);
    }
}

TEST(ValueInterning, ReferencesInsideContainersAndTheReadBackBytes) {
    TempDir dir;
    auto capture = memory_capture(dir);
    ValueInterning interning;
    PyRef text = eval("'<' + 'x' * 5000 + '>'");
    PyRef holder = eval("lambda t: [1, {'k': t}, (t,)]");
    PyRef value = PyRef::steal(PyObject_CallOneArg(holder.get(), text.get()));
    ASSERT_TRUE(value);
    // One record meets the text twice (dict and tuple payload): the second
    // record publishes it at its first sighting.
    ByteBuffer first;
    ByteBuffer second;
    EXPECT_EQ(encode_once(interning, capture.get(), value.get(), &first), "inline");
    EXPECT_EQ(encode_once(interning, capture.get(), value.get(), &second), "inline");
    EXPECT_GT(first.size(), 2 * 5000u);
    EXPECT_LT(second.size(), 40u);  // both places are references

    std::vector<std::uint32_t> ids = capture->published_value_ids();
    ASSERT_EQ(ids, std::vector<std::uint32_t>{0});
    std::vector<SharedValue> values = interning.snapshot_value_table_for_capture(*capture);
    ASSERT_EQ(values.size(), 1u);
    ByteBuffer alone;
    NativeMsgpackEncoder plain(state(), false);
    ASSERT_TRUE(plain.encode_value(text.get(), alone).ok());
    EXPECT_EQ(values[0].bytes->view(), alone.view());
}

TEST(ValueInterning, EqualTextsOfTwoObjectsGetTwoIds) {
    TempDir dir;
    auto capture = memory_capture(dir);
    ValueInterning interning;
    PyRef a = eval("''.join(['a'] * 4096)");
    PyRef b = eval("''.join(['a'] * 4096)");
    ASSERT_NE(a.get(), b.get());
    EXPECT_EQ(encode_times(interning, capture.get(), a.get(), 3), (Seq{"inline", "inline", "ref 0"}));
    EXPECT_EQ(encode_times(interning, capture.get(), b.get(), 3), (Seq{"inline", "inline", "ref 1"}));
    EXPECT_EQ(interning.table_size(), 2u);
}

TEST(ValueInterning, AnAddressTakenOverByALookalikeCachesTheNewText) {
    TempDir dir;
    auto capture = memory_capture(dir);
    ValueInterning interning;
    PyRef maker = eval("lambda middle: 'head1234' + middle * 5000 + 'tail5678'");
    PyRef one = PyRef::steal(PyUnicode_FromString("a"));
    PyRef other = PyRef::steal(PyUnicode_FromString("b"));
    PyRef first = PyRef::steal(PyObject_CallOneArg(maker.get(), one.get()));
    ASSERT_TRUE(first);
    EXPECT_EQ(encode_once(interning, capture.get(), first.get()), "inline");  // seen: no reference kept
    const PyObject* address = first.get();
    first = PyRef();
    PyRef second = PyRef::steal(PyObject_CallOneArg(maker.get(), other.get()));
    ASSERT_TRUE(second);
    if (second.get() != address) {
        GTEST_SKIP() << "the allocator did not reuse the address";
    }
    // Same length, first and last bytes: taken for the same value, so the
    // copy cached now is of the new text, which the reference then means.
    EXPECT_EQ(encode_once(interning, capture.get(), second.get()), "inline");
    EXPECT_EQ(encode_once(interning, capture.get(), second.get()), "ref 0");
    std::vector<SharedValue> values = interning.snapshot_value_table_for_capture(*capture);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_NE(values[0].bytes->view().find("bbbb"), std::string_view::npos);
    EXPECT_EQ(values[0].bytes->view().find("aaaa"), std::string_view::npos);
}

TEST(ValueInterning, SnapshotKeepsTheOrderOfTheIdsAndSkipsUnknownOnes) {
    TempDir dir;
    auto capture = memory_capture(dir);
    ValueInterning interning;
    PyRef texts = eval("[str(i) * 4096 for i in range(10)]");
    for (Py_ssize_t i = 0; i < 10; ++i) {
        PyObject* text = PyList_GET_ITEM(texts.get(), i);
        EXPECT_EQ(encode_times(interning, capture.get(), text, 3).back(), "ref " + std::to_string(i));
    }
    const std::uint32_t ids[] = {5, 99999, 2};
    std::vector<SharedValue> values = interning.snapshot_ids(ids);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].id, 5u);
    EXPECT_EQ(values[1].id, 2u);
    EXPECT_EQ(values[0].bytes->view().substr(3, 4), "5555");
}

TEST(ValueInterning, AFullTableTurnsInterningOffForGood) {
    TempDir dir;
    auto capture = memory_capture(dir);
    ValueInterning interning;
    // Each costs its copy and the object kept alive: about 2 MB of the
    // table's 16 MiB, so the ninth is refused.
    PyRef texts = eval("[str(i) * 1_000_000 for i in range(10)]");
    for (Py_ssize_t i = 0; i < 8; ++i) {
        EXPECT_EQ(encode_times(interning, capture.get(), PyList_GET_ITEM(texts.get(), i), 3).back(),
                  "ref " + std::to_string(i));
    }
    EXPECT_TRUE(interning.interning_on());
    EXPECT_EQ(encode_times(interning, capture.get(), PyList_GET_ITEM(texts.get(), 8), 3),
              (Seq{"inline", "inline", "inline"}));
    EXPECT_FALSE(interning.interning_on());
    EXPECT_EQ(interning.table_size(), 8u);
    // From now on everything is written in full, published values included.
    EXPECT_EQ(encode_once(interning, capture.get(), PyList_GET_ITEM(texts.get(), 0)), "inline");
    EXPECT_EQ(encode_times(interning, capture.get(), PyList_GET_ITEM(texts.get(), 9), 3),
              (Seq{"inline", "inline", "inline"}));
}

TEST(ValueInterning, APublishedValueIsPublishedAgainToTheNextCapture) {
    TempDir dir;
    auto first = memory_capture(dir, "trc_FIRST");
    auto second = memory_capture(dir, "trc_SECOND");
    ValueInterning interning;
    PyRef text = eval("'q' * 9000");
    EXPECT_EQ(encode_times(interning, first.get(), text.get(), 3).back(), "ref 0");
    EXPECT_TRUE(second->published_value_ids().empty());
    EXPECT_EQ(encode_once(interning, second.get(), text.get()), "ref 0");
    EXPECT_EQ(second->published_value_ids(), std::vector<std::uint32_t>{0});
    // Without a capture (or interning) nothing is looked up.
    EXPECT_EQ(encode_once(interning, nullptr, text.get()), "inline");
}

TEST(ValueInterning, ACaptureThatRefusesTheValueTurnsInterningOff) {
    TempDir dir;
    auto capture = TraceCapture::for_trace(dir.db(), "trc_CLOSED", 0.0, test_runtime());
    ASSERT_TRUE(capture->finish({}, ByteBuffer(), {}).ok());  // closed from now on
    ValueInterning interning;
    PyRef text = eval("'c' * 5000");
    EXPECT_EQ(encode_times(interning, capture.get(), text.get(), 3), (Seq{"inline", "inline", "inline"}));
    EXPECT_FALSE(interning.interning_on());
    EXPECT_EQ(interning.table_size(), 0u);  // the insert was rolled back
}

TEST(ValueInterning, WithTheWriterCircuitOpenTheEncodeFailsWithTheCapturesError) {
    TempDir dir;
    auto runtime = test_runtime(100ms);
    auto capture = TraceCapture::for_trace(dir.db(), "trc_CIRCUIT", 0.0, runtime);
    // The budget stays full: the publication's reservation stalls and the
    // circuit opens.
    auto held = runtime->reserve(RESIDENT_BUDGET - 1000);
    ASSERT_TRUE(held.ok());
    ValueInterning interning;
    PyRef text = eval("'o' * 5000");
    Seq seen = encode_times(interning, capture.get(), text.get(), 3);
    EXPECT_EQ(seen[0], "inline");
    EXPECT_EQ(seen[1], "inline");
    EXPECT_EQ(seen[2],
              "KeyError: Vemo trace writer circuit breaker opened before a recoverable prefix could be published; the "
              "capture was abandoned. Tracing is disabled until process restart");
    EXPECT_TRUE(runtime->circuit_open());
    EXPECT_FALSE(interning.interning_on());
    EXPECT_EQ(interning.table_size(), 0u);
    EXPECT_EQ(encode_once(interning, capture.get(), text.get()), "inline");
}

TEST(ValueInterning, ACachedValueOverTheBudgetIsWrittenInFullOrCut) {
    TempDir dir;
    auto capture = memory_capture(dir);
    ValueInterning interning;
    PyRef text = eval("'w' * 6000");
    NativeMsgpackEncoder encoder(state(), false, ValueInterningContext(capture.get(), &interning));
    encoder.set_budget(5000);
    ByteBuffer out;
    for (int i = 0; i < 3; ++i) {
        out.clear();
        EncodeResult result = encoder.encode_value(text.get(), out);
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(result.truncated);  // never cached, so never published
    }
    EXPECT_EQ(interning.table_size(), 0u);
    EXPECT_EQ(interning.cached_bytes(), 0u);
}

TEST(ValueInterning, CachedBytesAreChargedUntilPublished) {
    TempDir dir;
    auto capture = memory_capture(dir);
    ValueInterning interning;
    PyRef text = eval("'m' * 10000");
    encode_times(interning, capture.get(), text.get(), 2);
    // The encoded copy (3-byte header) plus the object kept alive.
    EXPECT_EQ(interning.cached_bytes(), 10003u + 10000u);
    encode_once(interning, capture.get(), text.get());
    EXPECT_EQ(interning.cached_bytes(), 0u);
    // A value too large for the cache (its charge is over 4 MiB) is never
    // cached and so never published.
    PyRef huge = eval("'h' * 3_000_000");
    EXPECT_EQ(encode_times(interning, capture.get(), huge.get(), 3), (Seq{"inline", "inline", "inline"}));
    EXPECT_EQ(interning.cached_bytes(), 0u);
    EXPECT_TRUE(interning.interning_on());
}

}  // namespace
}  // namespace vemo::values

namespace vemo::values {
namespace {

TEST(ValueInterning, AForkedChildLetsGoOfWhatThreadsOfTheParentCached) {
    TempDir dir;
    auto capture = memory_capture(dir);
    ValueInterning interning;
    PyRef theirs = eval("'t' * 7000");
    PyRef mine = eval("'m' * 5000");
    current_thread_index();  // this thread's slot is not the other's
    // Another thread meets a value twice: its copy is cached and charged.
    PyThreadState* saved = PyEval_SaveThread();
    std::thread other([&] {
        PyGILState_STATE gil = PyGILState_Ensure();
        encode_times(interning, capture.get(), theirs.get(), 2);
        PyGILState_Release(gil);
    });
    other.join();
    PyEval_RestoreThread(saved);
    encode_times(interning, capture.get(), mine.get(), 2);
    EXPECT_EQ(interning.interner_count(), 2u);
    EXPECT_EQ(interning.cached_bytes(), (7003u + 7000u) + (5003u + 5000u));

    // As in the child of a fork: that thread is gone, and so is its cache;
    // this thread's own goes on.
    PROCESS_FORK_GENERATION.fetch_add(1);
    EXPECT_EQ(encode_once(interning, capture.get(), mine.get()), "ref 0");
    EXPECT_EQ(interning.cached_bytes(), 0u);
    EXPECT_EQ(encode_times(interning, capture.get(), theirs.get(), 3), (Seq{"inline", "inline", "ref 1"}));
}

}  // namespace
}  // namespace vemo::values
