// Frame ids and call sites driven by real Python calls (through a C-level
// profile hook standing in for a tracer), line numbers, paths, qualified
// names and fast locals on real frames.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "recording/call_frames.h"
#include "recording/code_metadata.h"
#include "recording/frame_lines.h"
#include "recording/frame_locals.h"
#include "recording/frame_path.h"
#include "support/frame_layout.h"

namespace vemo {
namespace {

using testing::eval;
using testing::exec;

// Returns str(value) as UTF-8, or "<error>" when str() raised; the UTF-8 buffer is copied into the
// std::string before text is released.
std::string str_of(PyObject* value) {
    PyRef text = PyRef::steal(PyObject_Str(value));
    return text ? PyUnicode_AsUTF8(text.get()) : "<error>";
}

// ---- a thread's code metadata view --------------------------------------

// The view answers a repeated lookup from the entry it found last: that
// answer must follow the entry's replacement and must not outlive clear().
TEST(LocalCodeMetadataView, LastFoundEntryFollowsReplacementAndClear) {
    // Two separate code objects with the same file name: replacing one object's entry must leave
    // the other's excluded mark alone.
    PyRef code = eval("compile('x = 1', 'view.py', 'exec')");
    PyRef other = eval("compile('y = 2', 'view.py', 'exec')");
    ASSERT_TRUE(code && other);
    LocalCodeMetadata local;
    local.remember_excluded(code.get());
    local.remember_excluded(other.get());
    EXPECT_TRUE(local.lookup(code.get()).excluded);
    auto metadata = std::make_shared<CodeEventMetadata>();
    metadata->code = code.clone();
    local.remember(code.get(), metadata);
    // The second pass is answered from the entry found last and must still show the replacement.
    for (int repeat = 0; repeat < 2; ++repeat) {
        const CodeMetadataRef found = local.lookup(code.get());
        EXPECT_FALSE(found.excluded);
        EXPECT_EQ(found.metadata, metadata.get());
    }
    // Looking up other moves the last-found entry away, so the next lookup of code must find the
    // stored metadata again.
    EXPECT_TRUE(local.lookup(other.get()).excluded);
    EXPECT_EQ(local.lookup(code.get()).metadata, metadata.get());
    // After clear, neither the table nor the last-found entry may answer.
    local.clear();
    EXPECT_FALSE(local.lookup(code.get()).found());
    EXPECT_FALSE(local.excluded(other.get()));
}

// ---- call sites ---------------------------------------------------------

struct Logged {
    // One profile event: the code name, entry or exit, the frame id text, and the call site's id
    // and line when there is one.
    std::string name;
    bool enter;
    std::string id;
    std::optional<std::string> site_id;
    std::optional<int> site_line;
};

// State shared with the profile hook. ids maps frame objects to ids, and calls keeps the stack of
// call sites. lines caches one CodeLines per code object while with_lines is set. unrecorded_exits
// counts exits that had no stored id.
struct MiniTracer {
    FrameIds ids;
    CallFrames calls;
    bool with_lines = false;
    std::map<PyObject*, std::shared_ptr<CodeLines>> lines;
    std::vector<Logged> log;
    int unrecorded_exits = 0;
};

// The hook is registered with a null object argument, so it reaches its tracer through this
// pointer, which is set only while trace_main runs.
MiniTracer* TRACER = nullptr;

int profile(PyObject*, PyFrameObject* frame_object, int what, PyObject*) {
    // Only function entries and returns are logged; C calls and exceptions pass through.
    if (what != PyTrace_CALL && what != PyTrace_RETURN) {
        return 0;
    }
    // PyFrame_GetCode returns a new reference, hence steal.
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame_object)));
    PyObject* file_name = reinterpret_cast<PyCodeObject*>(code.get())->co_filename;
    // Only code compiled as <calltest> is logged, which keeps the test's own eval and exec frames
    // out.
    if (PyUnicode_CompareWithASCIIString(file_name, "<calltest>") != 0) {
        return 0;
    }
    auto* frame = reinterpret_cast<PyObject*>(frame_object);
    bool enter = what == PyTrace_CALL;
    EventKind event = enter ? EventKind::CALL : EventKind::RETURN;
    std::optional<FrameId> id;
    if (enter) {
        id = TRACER->ids.get_or_set(event, frame);
    } else {
        // An exit is counted and skipped if its frame was abandoned (this consumes the flag) or
        // has no stored id. The assignment inside the condition runs only when take_abandoned
        // returned false.
        if (TRACER->ids.take_abandoned(frame) || !(id = TRACER->ids.get_option(frame))) {
            ++TRACER->unrecorded_exits;
            return 0;
        }
    }
    std::shared_ptr<CodeLines> lines;
    if (TRACER->with_lines) {
        // operator[] inserts an empty pointer on first use, so each code object's table is built
        // once.
        auto& cached = TRACER->lines[code.get()];
        if (!cached) {
            cached = CodeLines::make(code.get());
        }
        lines = cached;
    }
    std::optional<CallSite> site;
    // False means the lookup failed with a Python error set; returning -1 from a profile function
    // makes the interpreter raise it.
    if (!TRACER->calls.get_user_code_call_site(frame, event, *id, lines, site)) {
        return -1;
    }
    Logged entry{str_of(reinterpret_cast<PyCodeObject*>(code.get())->co_name), enter, std::string(id->text()),
                 std::nullopt, std::nullopt};
    if (site) {
        entry.site_id = std::string(site->call_frame_id.text());
        entry.site_line = site->line_number;
    }
    TRACER->log.push_back(entry);
    return 0;
}

constexpr const char* CALL_SOURCE = R"(def rec(n):
    if n:
        return rec(n - 1)
    return 0
def gen():
    yield 1
    yield 2
def consume():
    g = gen()
    next(g)
    next(g)
    return list(g)
def main():
    rec(2)
    consume()
)";

std::vector<Logged> trace_main(bool with_lines) {
    // The source contains no triple quotes, so it can be pasted inside ''' literally; its
    // <calltest> file name is what the hook filters on.
    exec(std::string("_calltest = {}\nexec(compile(") + "'''" + CALL_SOURCE + "''', '<calltest>', 'exec'), _calltest)");
    PyRef main_function = eval("_calltest['main']");
    MiniTracer tracer;
    tracer.with_lines = with_lines;
    TRACER = &tracer;
    PyEval_SetProfile(profile, nullptr);
    PyRef result = PyRef::steal(PyObject_CallNoArgs(main_function.get()));
    // Profiling is removed before TRACER is reset, so no callback runs with a null tracer.
    PyEval_SetProfile(nullptr, nullptr);
    TRACER = nullptr;
    EXPECT_TRUE(result) << testing::take_error();
    // Once main has returned, every call site pushed on entry has been popped, and every exit
    // found its id.
    EXPECT_EQ(tracer.calls.size(), 0u);
    EXPECT_EQ(tracer.unrecorded_exits, 0);
    return tracer.log;
}

class CallSites : public ::testing::TestWithParam<bool> {};

TEST_P(CallSites, RecursionAndGenerators) {
    std::vector<Logged> log = trace_main(GetParam());
    std::vector<std::string> shape;
    for (const Logged& e : log) {
        shape.push_back((e.enter ? "+" : "-") + e.name + ":" + (e.site_line ? std::to_string(*e.site_line) : "none"));
    }
    EXPECT_EQ(shape, (std::vector<std::string>{
                         "+main:none",   "+rec:14",     "+rec:3",       "+rec:3",      "-rec:3",
                         "-rec:3",       "-rec:14",     "+consume:15",  "+gen:10",     "-gen:10",
                         "+gen:11",      "-gen:11",     "+gen:12",      "-gen:12",     "-consume:15",
                         "-main:none",
                     }));
    // Sites name the calling recorded frame's stretch.
    auto id_of = [&](std::size_t i) { return log[i].id; };
    EXPECT_EQ(log[1].site_id, id_of(0));  // rec(2) called from main
    EXPECT_EQ(log[2].site_id, id_of(1));  // rec(1) from rec(2)
    EXPECT_EQ(log[3].site_id, id_of(2));
    EXPECT_EQ(log[4].id, log[3].id);  // an exit carries its entry's id
    EXPECT_EQ(log[4].site_id, id_of(2));
    // Each resumed stretch of the generator is a frame of its own, called
    // from the frame that resumed it.
    EXPECT_NE(log[8].id, log[10].id);
    EXPECT_NE(log[10].id, log[12].id);
    for (std::size_t i : {8u, 10u, 12u}) {
        EXPECT_EQ(log[i].site_id, id_of(7));
        EXPECT_EQ(log[i + 1].id, log[i].id);
    }
    for (const Logged& e : log) {
        // Every id is 30 characters and starts with "frm_".
        EXPECT_EQ(e.id.size(), 30u);
        EXPECT_EQ(e.id.substr(0, 4), "frm_");
    }
}

INSTANTIATE_TEST_SUITE_P(FrameContext, CallSites, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "with_line_tables" : "public_line_numbers";
                         });

TEST(FrameIds, AbandonedAndUnknownFramesHaveNoId) {
    FrameIds ids;
    PyRef frame = eval("sys._getframe()");
    PyObject* f = frame.get();
    EXPECT_FALSE(ids.get_option(f).has_value());  // exit of a frame entered before tracing
    // A leaving event on an unknown frame still yields a fresh id but stores nothing.
    FrameId leaving = ids.get_or_set(EventKind::RETURN, f);
    EXPECT_FALSE(ids.get_option(f).has_value());  // a leaving event stores nothing
    FrameId first = ids.get_or_set(EventKind::CALL, f);
    EXPECT_NE(first.text(), leaving.text());
    // A leaving event on a known frame returns the stored id instead of making a new one.
    EXPECT_EQ(ids.get_or_set(EventKind::RETURN, f).text(), first.text());
    // abandon drops the stored id and sets a flag that take_abandoned consumes exactly once.
    ids.abandon(f);
    EXPECT_FALSE(ids.get_option(f).has_value());
    EXPECT_TRUE(ids.take_abandoned(f));
    EXPECT_FALSE(ids.take_abandoned(f));
    ids.abandon(f);
    FrameId again = ids.get_or_set(EventKind::RESUME, f);  // a resume un-abandons it
    EXPECT_FALSE(ids.take_abandoned(f));
    EXPECT_EQ(ids.get_option(f)->text(), again.text());
    // The leaving lookup: the stored id, kept by a yield and forgotten by a
    // return; an abandoned frame's exit ignored once; then a frame with no
    // id.
    std::optional<FrameId> left;
    EXPECT_TRUE(ids.leaving(EventKind::YIELD, f, left));
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->text(), again.text());
    left.reset();
    EXPECT_TRUE(ids.leaving(EventKind::RETURN, f, left));
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->text(), again.text());
    EXPECT_FALSE(ids.get_option(f).has_value());
    ids.get_or_set(EventKind::CALL, f);
    ids.abandon(f);
    left.reset();
    // The first exit after an abandon returns false and consumes the flag; the next returns true
    // but has no id, since none is stored.
    EXPECT_FALSE(ids.leaving(EventKind::UNWIND, f, left));
    EXPECT_FALSE(left.has_value());
    EXPECT_TRUE(ids.leaving(EventKind::UNWIND, f, left));
    EXPECT_FALSE(left.has_value());
}

// The id table against a plain map, through growth, leaving and abandoned
// frames whose slots are reused, and addresses that collide in the table.
TEST(FrameIds, TableFollowsAPlainMapThroughGrowthAndAbandons) {
    FrameIds ids;
    std::map<std::uintptr_t, std::string> model;
    std::set<std::uintptr_t> abandoned;
    // A fixed nonzero seed for xorshift, so every run replays the same sequence of operations.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto check = [&](std::uintptr_t key) {
        auto* frame = reinterpret_cast<PyObject*>(key);
        std::optional<FrameId> stored = ids.get_option(frame);
        auto expected = model.find(key);
        ASSERT_EQ(stored.has_value(), expected != model.end()) << key;
        if (stored) {
            EXPECT_EQ(stored->text(), expected->second);
        }
    };
    // Keys 16 bytes apart (like frame objects) and keys a table size apart.
    for (int round = 0; round < 20000; ++round) {
        std::uint64_t r = next();
        // k = (r >> 8) % 3000 and the low bit picks the spacing; for example, k = 5 with r odd
        // gives 0x10000 + 80 = 0x10050, and with r even gives 0x10000 + 20480.
        std::uintptr_t key = 0x10000 + ((r >> 8) % 3000) * (r & 1 ? 16 : 4096);
        auto* frame = reinterpret_cast<PyObject*>(key);
        // r % 6 picks the operation: 0 and 1 enter, 2 abandons, 3 leaves, and 4 and 5 compare a
        // lookup with the model.
        switch (r % 6) {
            case 0:
            case 1: {
                // An entry on an abandoned key stores a new id and clears the abandon, so the
                // model forgets it too.
                FrameId id = ids.get_or_set(EventKind::CALL, frame);
                model.insert_or_assign(key, std::string(id.text()));
                abandoned.erase(key);
                break;
            }
            case 2:
                ids.abandon(frame);
                model.erase(key);
                abandoned.insert(key);
                break;
            case 3: {
                // A leaving event: ignored once after an abandon, else the
                // stored id, kept by a yield (a stretch whose entering event
                // never came still ends under it) and forgotten by a return
                // (erasing moves other keys of the run back).
                const EventKind kind = (r >> 40) & 1 ? EventKind::RETURN : EventKind::YIELD;
                std::optional<FrameId> left;
                // The abandon flag is one-shot, so this leaving event consumes it in the model as
                // well.
                const bool was_abandoned = abandoned.erase(key) != 0;
                ASSERT_EQ(ids.leaving(kind, frame, left), !was_abandoned) << key;
                auto expected = model.find(key);
                ASSERT_EQ(left.has_value(), !was_abandoned && expected != model.end()) << key;
                if (left) {
                    EXPECT_EQ(left->text(), expected->second);
                    if (kind == EventKind::RETURN) {
                        model.erase(expected);
                    }
                }
                break;
            }
            default:
                check(key);
        }
        // Sizes are compared every 1000 rounds, which also covers the first round.
        if (round % 1000 == 0) {
            ASSERT_EQ(ids.size(), model.size());
        }
    }
    // At the end every surviving key is checked, then clear must empty the table.
    ASSERT_FALSE(model.empty());
    for (const auto& [key, text] : model) {
        check(key);
    }
    ids.clear();
    EXPECT_EQ(ids.size(), 0u);
    EXPECT_FALSE(ids.get_option(reinterpret_cast<PyObject*>(model.begin()->first)).has_value());
}

TEST(CallFramesStack, AbandonCutsTheStackAndSnapshotsAreOutermostFirst) {
    // _stack holds four frames of nested calls, outermost first, from _frames(3) down to
    // _frames(0).
    exec(R"(
def _frames(n):
    return [sys._getframe()] + (_frames(n - 1) if n else [])
_stack = _frames(3)
)");
    CallFrames calls;
    std::vector<FrameId> ids;
    for (int i = 0; i < 4; ++i) {
        PyRef frame = eval("_stack[" + std::to_string(i) + "]");
        ids.push_back(FrameId::make());
        std::optional<CallSite> site;
        // Frames are pushed as calls in order, and only the first has no calling frame on the
        // stack.
        ASSERT_TRUE(calls.get_user_code_call_site(frame.get(), EventKind::CALL, ids.back(), nullptr, site));
        EXPECT_EQ(site.has_value(), i > 0);
    }
    std::vector<CallFrames::SnapshotEntry> snapshot;
    // A count of 3 gives ids[1] then ids[2], outermost first; counts of 1 and 0 give one entry and
    // none.
    ASSERT_TRUE(calls.snapshot_call_site_frames(3, snapshot));
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].id.text(), ids[1].text());
    EXPECT_EQ(snapshot[1].id.text(), ids[2].text());
    ASSERT_TRUE(calls.snapshot_call_site_frames(1, snapshot));
    EXPECT_EQ(snapshot.size(), 1u);
    ASSERT_TRUE(calls.snapshot_call_site_frames(0, snapshot));
    EXPECT_EQ(snapshot.size(), 0u);
    calls.abandon(FrameId::make());  // unknown: nothing changes
    EXPECT_EQ(calls.size(), 4u);
    // Abandoning ids[1] cuts it and everything above it, leaving only ids[0].
    calls.abandon(ids[1]);
    EXPECT_EQ(calls.size(), 1u);
    // An exit whose id is not on the stack leaves it unchanged.
    PyRef frame = eval("_stack[3]");
    std::optional<CallSite> site;
    // The site still names the top entry ids[0], since the exit's id is not on the stack.
    ASSERT_TRUE(calls.get_user_code_call_site(frame.get(), EventKind::RETURN, ids[3], nullptr, site));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(site->call_frame_id.text(), ids[0].text());
}

// Entries of interpreter frames that left without their exit event (an exit
// the stack guard skipped) are never read: the frame's memory may be gone or
// hold another frame. Their callees get the caller's id with no line, and
// plugins get no frame object for them.
TEST(CallFramesStack, StaleInterpreterFramesAreNotRead) {
    CallFrames calls;
    const FrameId outer = FrameId::make();
    const FrameId inner = FrameId::make();
    std::optional<CallSite> site;
    {
        // Freed before it is looked at again: a read fails under the sanitizers.
        auto gone = std::make_unique<std::array<unsigned char, 512>>();
        gone->fill(0xa5);
        // RunningFrame is built over raw memory; outer enters an empty stack, so it has no call
        // site.
        ASSERT_TRUE(calls.get_user_code_call_site(RunningFrame{gone.get(), nullptr}, EventKind::CALL, outer, nullptr,
                                                  site));
        EXPECT_FALSE(site.has_value());
    }
    std::array<unsigned char, 512> elsewhere{};
    // inner sits at another address, and both its entry and exit get outer's id with no line,
    // because outer's memory is never read.
    for (EventKind kind : {EventKind::CALL, EventKind::RETURN}) {
        ASSERT_TRUE(calls.get_user_code_call_site(RunningFrame{elsewhere.data(), nullptr}, kind, inner, nullptr, site))
            << testing::take_error();
        ASSERT_TRUE(site.has_value());
        EXPECT_EQ(site->call_frame_id.text(), outer.text());
        EXPECT_FALSE(site->line_number.has_value());
    }
    // inner is pushed again so that the snapshot covers two stale entries.
    ASSERT_TRUE(calls.get_user_code_call_site(RunningFrame{elsewhere.data(), nullptr}, EventKind::CALL, inner, nullptr,
                                              site));
    std::vector<CallFrames::SnapshotEntry> snapshot;
    ASSERT_TRUE(calls.snapshot_call_site_frames(calls.size(), snapshot)) << testing::take_error();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].id.text(), outer.text());
    EXPECT_FALSE(snapshot[0].frame);
    EXPECT_FALSE(snapshot[1].frame);
}

// ---- line numbers --------------------------------------------------------

int line_with(PyObject* frame, CodeLines* lines) {
    FrameLine line = frame_line_number_with(frame, lines);
    EXPECT_FALSE(line.failed) << testing::take_error();
    return line.line.value_or(-100);
}

// The interpreter's own answer; None or an error also gives -100.
int f_lineno(PyObject* frame) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(frame, "f_lineno"));
    return value && value.get() != Py_None ? static_cast<int>(PyLong_AsLong(value.get())) : -100;
}

class LineNumbers : public ::testing::Test {
protected:
    void SetUp() override {
        exec(R"(
def _walker():
    a = 1
    yield sys._getframe()
    b = (a +
         2)
    yield sys._getframe()
    for i in range(2):
        yield sys._getframe()
_gen = _walker()
)");
    }
};

TEST_F(LineNumbers, StartupCheckPassesOnThisInterpreter) {
    // run_check may have run in an earlier test, so either it passes now or the state is already
    // PASSED.
    EXPECT_TRUE(line_table_check::run_check(line_table_check::NOT_RUN) ||
                line_table_check::state() == line_table_check::PASSED);
    EXPECT_EQ(line_table_check::state(), line_table_check::PASSED);
    // While some other tracer follows lines, the check cannot decide.
    exec("sys.settrace(lambda *a: None)");
    EXPECT_EQ(line_table_check::check_once(), line_table_check::UNDECIDED);
    exec("sys.settrace(None)");
    EXPECT_EQ(line_table_check::check_once(), line_table_check::PASSED);
}

TEST_F(LineNumbers, TableAgreesWithTheInterpreterAtEverySuspension) {
    PyRef code = eval("_walker.__code__");
    std::shared_ptr<CodeLines> lines = CodeLines::make(code.get());
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->first_line(), 2);
    PyRef frame = eval("_gen.gi_frame");
    // Not started yet.
    EXPECT_EQ(line_with(frame.get(), lines.get()), f_lineno(frame.get()));
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        PyRef yielded = eval("next(_gen)");
        ASSERT_TRUE(yielded);
        seen.push_back(line_with(yielded.get(), lines.get()));
        EXPECT_EQ(seen.back(), f_lineno(yielded.get()));
    }
    EXPECT_EQ(seen, (std::vector<int>{4, 7, 9, 9}));
    // A table of another code is not used for this frame.
    PyRef other_code = eval("compile('x = 1', '<other>', 'exec')");
    std::shared_ptr<CodeLines> other = CodeLines::make(other_code.get());
    EXPECT_EQ(line_with(frame.get(), other.get()), 9);
}

TEST_F(LineNumbers, LineSetByADebuggerWins) {
    PyRef code = eval("_walker.__code__");
    std::shared_ptr<CodeLines> lines = CodeLines::make(code.get());
    PyRef frame = eval("next(_gen)");
    ASSERT_EQ(line_with(frame.get(), lines.get()), 4);
    // f_lineno is written straight into the frame struct: a nonzero value overrides both the table
    // and the no-table path, and 0 means unset, so the table's answer returns.
    ASSERT_TRUE(frame_layout::layout_usable());
    auto* fields = frame_layout::frame_object(reinterpret_cast<PyFrameObject*>(frame.get()));
    fields->f_lineno = 6;
    EXPECT_EQ(line_with(frame.get(), lines.get()), 6);
    EXPECT_EQ(line_with(frame.get(), nullptr), 6);
    fields->f_lineno = 0;
    EXPECT_EQ(line_with(frame.get(), lines.get()), 4);
}

// A debugger that jumps sets the line through frame.f_lineno from its
// trace function; the recorded line must be the one it jumped to.
TEST_F(LineNumbers, JumpFromATraceFunction) {
    exec(R"(
def _jumper():
    x = 1
    x = 2
    x = 3
    return sys._getframe(), x
def _trace(frame, event, arg):
    if frame.f_code is _jumper.__code__:
        if event == 'line' and frame.f_lineno == 3:
            frame.f_lineno = 5
        return _trace
    return None
sys.settrace(_trace)
_jumped = _jumper()
sys.settrace(None)
)");
    PyRef code = eval("_jumper.__code__");
    std::shared_ptr<CodeLines> lines = CodeLines::make(code.get());
    PyRef frame = eval("_jumped[0]");
    EXPECT_EQ(str_of(eval("_jumped[1]").get()), "3");
    EXPECT_EQ(line_with(frame.get(), lines.get()), f_lineno(frame.get()));
    EXPECT_EQ(line_with(frame.get(), lines.get()), 6);
}

TEST_F(LineNumbers, AnotherToolsLineEventsStillGiveTheRightLine) {
    exec(R"(
_mon = sys.monitoring
_mon.use_tool_id(4, 'other')
_mon.set_local_events(4, _walker.__code__, _mon.events.LINE)
_mon.register_callback(4, _mon.events.LINE, lambda code, line: None)
)");
    PyRef code = eval("_walker.__code__");
    std::shared_ptr<CodeLines> lines = CodeLines::make(code.get());
    for (int i = 0; i < 3; ++i) {
        PyRef frame = eval("next(_gen)");
        EXPECT_EQ(line_with(frame.get(), lines.get()), f_lineno(frame.get()));
    }
    exec(R"(
_mon.set_local_events(4, _walker.__code__, 0)
_mon.register_callback(4, _mon.events.LINE, None)
_mon.free_tool_id(4)
)");
}

TEST(LineTables, BuiltFromCoLines) {
    PyRef code = eval("compile('a = 1\\n\\nb = 2\\n', '<t>', 'exec')");
    std::vector<std::int32_t> table;
    ASSERT_TRUE(CodeLines::build_table(code.get(), table));
    ASSERT_FALSE(table.empty());
    for (std::size_t unit = 0; unit < table.size(); ++unit) {
        // Each table slot covers one 2-byte code unit, so slot i is compared with the line at byte
        // offset i * 2.
        EXPECT_EQ(table[unit], PyCode_Addr2Line(reinterpret_cast<PyCodeObject*>(code.get()), static_cast<int>(unit * 2)));
    }
    std::shared_ptr<CodeLines> lines = CodeLines::make(code.get());
    const auto* built = lines->lines();
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(*built, table);
    EXPECT_EQ(lines->lines(), built);  // built once
}

// ---- names and paths -----------------------------------------------------

TEST(QualifiedNames, ModuleAndQualifiedName) {
    // _named sets __name__, so names get the mypkg.views prefix; _nameless has any __name__
    // removed after exec, so the module part falls back to <unknown>.
    exec(R"(
_named = {'__name__': 'mypkg.views'}
exec('import sys\nclass Index:\n    def get(self):\n        return sys._getframe()\nf = Index().get()\nm = sys._getframe()', _named)
_nameless = {}
exec('import sys\ndef f():\n    return sys._getframe()\nframe = f()', _nameless)
_nameless.pop('__name__', None)
)");
    PyRef method = eval("_named['f']");
    PyRef module = eval("_named['m']");
    PyRef nameless = eval("_nameless['frame']");
    EXPECT_EQ(str_of(get_qualname(method.get()).get()), "mypkg.views.Index.get");
    EXPECT_EQ(str_of(get_qualname(module.get()).get()), "mypkg.views.<module>");
    EXPECT_EQ(str_of(get_qualname(nameless.get()).get()), "<unknown>.f");
    EXPECT_EQ(str_of(get_qualname_module(method.get()).get()), "mypkg.views");
}

TEST(QualifiedNames, ModuleNameFromOddGlobals) {
    exec(R"(
class _Raising(dict):
    def __getitem__(self, key):
        raise RuntimeError('no')
)");
    struct Case {
        const char* globals;
        const char* expected;
    };
    // A non-str __name__ is turned into text with str(); a mapping whose lookup raises gives
    // <unknown> and must leave no error set; a read-only mapping proxy still works.
    const Case cases[] = {
        {"{'__name__': 'pkg'}", "pkg"},
        {"{'__name__': 5}", "5"},
        {"{}", "<unknown>"},
        {"_Raising(__name__='x')", "<unknown>"},
        {"__import__('types').MappingProxyType({'__name__': 'proxied'})", "proxied"},
    };
    for (const Case& c : cases) {
        PyRef globals = eval(c.globals);
        PyRef name = module_name_from_globals(globals.get());
        ASSERT_TRUE(name) << c.globals;
        EXPECT_EQ(str_of(name.get()), c.expected) << c.globals;
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
}

TEST(FramePaths, RelativePathWithLineAndEligibility) {
    exec(R"(
_pathed = {}
exec(compile('import sys\ndef f():\n    return sys._getframe()\nframe = f()', '/home/u/lib/x.py', 'exec'), _pathed)
)");
    FramePathCache cache("/home/u/proj");
    PyRef frame = eval("_pathed['frame']");
    auto first = cache.frame_path_and_native_eligibility(frame.get());
    ASSERT_TRUE(first) << testing::take_error();
    EXPECT_EQ(first->path_with_line, "../lib/x.py:3");
    EXPECT_TRUE(first->native_eligible);
    // Marking by code identity flips eligibility for the same code without adding a second entry.
    cache.mark_native_msgpack_unsupported(first->code_identity);
    auto second = cache.frame_path_and_native_eligibility(frame.get());
    EXPECT_FALSE(second->native_eligible);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.format_frame_path(frame.get()), "../lib/x.py:3");
    EXPECT_EQ(format_path_with_line("app/views.py", 42), "app/views.py:42");
    // A missing line is written as "None".
    EXPECT_EQ(format_path_with_line("app/views.py", std::nullopt), "app/views.py:None");
    FramePathCache here;
    // The default base directory is never empty, and a pseudo file name such as <string> comes
    // back unchanged.
    EXPECT_FALSE(here.base_directory().empty());
    EXPECT_EQ(here.relative_path("<string>"), "<string>");
}

// ---- fast locals ---------------------------------------------------------

TEST(FastLocals, CellsFreeVariablesAndWhatIsNotAvailable) {
    exec(R"(
def _cells():
    x = 1
    def inner():
        return x, later
    yield sys._getframe()
    later = 2
    yield sys._getframe()
def _reader(y):
    z = y * 2
    def use():
        return z
    return use
_cell_gen = _cells()
_module_frame = sys._getframe()
)");
    if (!layout_supported()) {
        // 3.12: never available; the writer uses f_locals.
        PyRef frame = eval("next(_cell_gen)");
        EXPECT_FALSE(fast_locals_dict(frame.get()).has_value());
        return;
    }
    PyRef frame = eval("next(_cell_gen)");
    auto before = fast_locals_dict(frame.get());
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(*before);
    PyRef keys = PyRef::steal(PySequence_List(before->get()));
    // At the first yield, later is still an empty cell and is left out, while x and inner are
    // present.
    EXPECT_EQ(str_of(keys.get()), "['inner', 'x']");  // `later` is an empty cell
    EXPECT_EQ(str_of(PyDict_GetItemString(before->get(), "x")), "1");
    PyRef again = eval("next(_cell_gen)");
    auto after = fast_locals_dict(again.get());
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(str_of(PyDict_GetItemString(after->get(), "later")), "2");
    // The free variable of a closure's frame holds the cell's contents.
    exec(R"(
def _closure_outer():
    v = 'captured'
    def _closure_inner():
        w = v
        yield sys._getframe()
    return _closure_inner()
_closure_gen = _closure_outer()
_closure_frame = next(_closure_gen)
)");
    PyRef closure_frame = eval("_closure_frame");
    auto closure = fast_locals_dict(closure_frame.get());
    ASSERT_TRUE(closure && *closure);
    // Both the frame's own local w and the free variable v read through the cell show the captured
    // value.
    EXPECT_EQ(str_of(closure->get()), "{'w': 'captured', 'v': 'captured'}");
    // Module-level code is not optimized.
    PyRef module_frame = eval("_module_frame");
    EXPECT_FALSE(fast_locals_dict(module_frame.get()).has_value());
    // After a debugger added a name through f_locals the frame has extra
    // locals.
    exec("_closure_frame.f_locals['added'] = 1");
    // Once a debugger has added a name, no fast-locals dict is given, and no Python error is left
    // behind.
    EXPECT_FALSE(fast_locals_dict(closure_frame.get()).has_value());
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace vemo
