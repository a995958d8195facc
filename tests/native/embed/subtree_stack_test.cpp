// The per-thread bookkeeping of subtree flushing: which runs of finished
// calls become candidates, which one is chosen, how the stack follows the
// frames once a run was replaced by its placeholder, and the placeholder's
// bytes.
#include <gtest/gtest.h>

#include <string>

#include "base/internal_error.h"
#include "embedded_python.h"
#include "saving/subtree_stack.h"

namespace vemo {
namespace {

using testing::eval;

OpenSubtree open_call(const char* name, std::uint64_t start_index, std::uint64_t bytes_at_open,
                      std::uintptr_t frame = 0) {
    return OpenSubtree{name, std::nullopt, start_index, bytes_at_open, frame};
}

TEST(SubtreeStack, SiblingsThatFollowEachOtherMakeOneRunNamedByTheFirst) {
    SubtreeStack stack = new_subtree_stack();
    record_closed_segment(stack, 0, 4, 100, "first");
    record_closed_segment(stack, 4, 6, 50, "second");
    EXPECT_EQ(stack.back().candidate, (FlushRun{"first", 0, 6, 150, 2}));
    // A call that does not follow the run replaces it, even when smaller.
    record_closed_segment(stack, 7, 9, 10, "apart");
    EXPECT_EQ(stack.back().candidate, (FlushRun{"apart", 7, 9, 10, 1}));
    // A call of no bytes changes nothing.
    record_closed_segment(stack, 9, 9, 0, "empty");
    EXPECT_EQ(stack.back().candidate, (FlushRun{"apart", 7, 9, 10, 1}));
}

TEST(SubtreeStack, OnlyTheSentinelNeverPopsNorFlushes) {
    SubtreeStack stack = new_subtree_stack();
    EXPECT_FALSE(pop_open_subtree(stack, 0));
    ASSERT_EQ(stack.size(), 1U);
    EXPECT_EQ(stack[0].co_name, "<root>");
    EXPECT_FALSE(select_flush_candidate(stack));
    SubtreeStack broken;
    EXPECT_THROW(record_closed_segment(broken, 0, 1, 1, "x"), InternalError);
}

TEST(SubtreeStack, ALeavingClosesTheCallItsFrameOpened) {
    SubtreeStack stack = new_subtree_stack();
    stack.push_back(open_call("outer", 0, 0, 0x10));
    stack.push_back(open_call("inner", 1, 5, 0x20));
    stack.push_back(open_call("lost", 2, 9, 0x30));  // its leaving went unrecorded
    // A frame that opened nothing here closes nothing.
    EXPECT_FALSE(pop_open_subtree(stack, 0x40));
    EXPECT_EQ(stack.size(), 4U);
    // The inner call's leaving takes the lost call with it.
    std::optional<OpenSubtree> inner = pop_open_subtree(stack, 0x20);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->co_name, "inner");
    EXPECT_EQ(inner->start_index, 1U);
    ASSERT_EQ(stack.size(), 2U);
    EXPECT_EQ(stack.back().co_name, "outer");
}

TEST(SubtreeStack, TheLargestCandidateWinsAndTiesGoToTheOuterCall) {
    SubtreeStack stack = new_subtree_stack();
    record_closed_segment(stack, 0, 2, 30, "root_run");
    stack.push_back(open_call("outer", 2, 30));
    record_closed_segment(stack, 3, 5, 30, "outer_run");
    stack.push_back(open_call("inner", 5, 60));
    record_closed_segment(stack, 6, 8, 20, "inner_run");
    std::optional<SelectedRun> chosen = select_flush_candidate(stack);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->level, 0U);
    EXPECT_EQ(chosen->run.name, "root_run");
    record_closed_segment(stack, 8, 10, 25, "inner_more");  // inner's run: 45 bytes
    chosen = select_flush_candidate(stack);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->level, 2U);
    EXPECT_EQ(chosen->run, (FlushRun{"inner_run", 6, 10, 45, 2}));
}

TEST(SubtreeStack, WhatFollowsAFlushedRunMovesDownToFollowItsFrames) {
    // Frames 2 .. 9 (8 frames, 800 bytes) become one placeholder of 60
    // bytes at frame 2.
    SubtreeStack stack = new_subtree_stack();
    stack.push_back(open_call("outer", 1, 10));
    record_closed_segment(stack, 2, 10, 800, "run");
    stack.push_back(open_call("later", 12, 900));
    record_closed_segment(stack, 13, 15, 40, "later_run");
    const FlushRun run = *stack[1].candidate;
    clear_flush_candidate(stack, 1);
    shift_after_flush(stack, run, 800, 60);
    EXPECT_EQ(stack[1].start_index, 1U);  // before the run: unchanged
    EXPECT_EQ(stack[1].bytes_at_open, 10U);
    EXPECT_FALSE(stack[1].candidate);
    EXPECT_EQ(stack[2].start_index, 5U);
    EXPECT_EQ(stack[2].bytes_at_open, 160U);
    EXPECT_EQ(stack[2].candidate, (FlushRun{"later_run", 6, 8, 40, 1}));
    // A byte count taken after the run cannot go below 0.
    shift_after_flush(stack, FlushRun{"x", 0, 3, 1000, 1}, 1000, 10);
    EXPECT_EQ(stack[2].bytes_at_open, 0U);
}

TEST(SubtreeStack, PlaceholderRecord) {
    ByteBuffer record = build_subtree_flushed_placeholder("frm_01HQ0000000000000000000000", "work",
                                                          "trc_01HQ0000000000000000000001", 1ULL << 40, 3, 1.5);
    std::string python(reinterpret_cast<const char*>(record.data()), record.size());
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(python.data(), static_cast<Py_ssize_t>(python.size())));
    ASSERT_TRUE(bytes);
    PyRef msgpack = PyRef::steal(PyImport_ImportModule("msgpack"));
    ASSERT_TRUE(msgpack);
    PyRef decoded = PyRef::steal(PyObject_CallMethod(msgpack.get(), "unpackb", "O", bytes.get()));
    ASSERT_TRUE(decoded);
    PyRef expected = eval(
        "{'type': 'subtree_flushed', 'frame_id': 'frm_01HQ0000000000000000000000', 'co_name': 'work',"
        " 'flushed_trace_id': 'trc_01HQ0000000000000000000001', 'flushed_bytes': 1 << 40,"
        " 'flushed_segment_count': 3, 'timestamp': 1.5}");
    ASSERT_TRUE(expected);
    EXPECT_EQ(PyObject_RichCompareBool(decoded.get(), expected.get(), Py_EQ), 1);
    PyRef keys = PyRef::steal(PySequence_List(decoded.get()));
    PyRef expected_keys = PyRef::steal(PySequence_List(expected.get()));
    EXPECT_EQ(PyObject_RichCompareBool(keys.get(), expected_keys.get(), Py_EQ), 1);
    // The timestamp is a float 64 (0xcb) even when it could be shorter.
    EXPECT_EQ(record.data()[record.size() - 9], 0xcb);
}

}  // namespace
}  // namespace vemo
