// The frame store: appends, sealing, reading back, cutting and splicing
// frames, and what happens after its writer failed.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/frame_store.h"
#include "support/storage_fixtures.h"

namespace vemo {
namespace {

using testing::as_string;
using testing::frame_record;
using testing::TempDir;
using testing::test_runtime;

// A capture that keeps its chunks in memory: no writer, no files.
std::shared_ptr<TraceCapture> memory_capture(const TempDir& dir) {
    // The capture is switched to memory before any store uses it, so sealed chunks stay as buffers
    // and no writer or file is involved.
    auto capture = TraceCapture::for_trace(dir.db(), "trc_MEMORY", 1.5, test_runtime());
    capture->keep_in_memory();
    return capture;
}

// Copies the text into an owning ByteBuffer, which outlives the temporary string passed in.
ByteBuffer bytes_of(std::string_view text) {
    ByteBuffer out;
    out.append(text);
    return out;
}

std::string read(const FrameStore& store, std::uint64_t index) {
    ByteBuffer scratch;
    auto frame = store.frame(index, scratch);
    // A failed read is recorded as a test failure and yields an empty string, so the caller's
    // comparison still runs and shows the mismatch.
    EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error().message);
    return frame.ok() ? as_string(*frame) : std::string();
}

std::vector<std::string> all_frames(const FrameStore& store) {
    std::vector<std::string> frames;
    for (std::uint64_t i = 0; i < store.frame_count(); ++i) {
        frames.push_back(read(store, i));
    }
    return frames;
}

// Appends records "<tag>0", "<tag>1", ... and returns them.
std::vector<std::string> append_tagged(FrameStore& store, const std::string& tag, int n) {
    std::vector<std::string> records;
    for (int i = 0; i < n; ++i) {
        records.push_back(tag + std::to_string(i));
        EXPECT_TRUE(store.append_serialized(bytes_of(records.back()).bytes()).ok());
    }
    return records;
}

TEST(FrameStore, SealsExactlyAtTheThresholdAndNumbersChunks) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 7);
    // Eight records of 65,536 bytes end exactly at 524,288.
    ByteBuffer record(65'536);
    record.extend(65'536);
    for (int i = 0; i < 7; ++i) {
        auto appended = store.append_serialized(record.bytes());
        ASSERT_TRUE(appended.ok());
        // AppendRange gives the first new frame index, the index past the last, and the bytes
        // appended: the first append is {0, 1, 65,536}.
        EXPECT_EQ(appended.value(), (AppendRange{std::uint64_t(i), std::uint64_t(i) + 1, 65'536}));
    }
    // Seven records total 458,752 bytes, below the seal threshold, so nothing is committed yet.
    EXPECT_EQ(store.committed_frames(), 0u);
    ASSERT_TRUE(store.append_serialized(record.bytes()).ok());
    // The eighth record reaches 524,288 exactly and seals at once: all eight frames go to chunk
    // index 0 and the arena holds no records.
    EXPECT_EQ(store.committed_frames(), 8u);
    EXPECT_EQ(store.arena()->record_count(), 0u);
    ASSERT_EQ(store.spans().size(), 1u);
    EXPECT_EQ(store.spans()[0].chunk->chunk_index(), 0u);
    EXPECT_EQ(store.appended_bytes(), 524'288u);

    // A one-byte record after the seal stays open in the arena, so the committed count does not
    // move.
    ASSERT_TRUE(store.append_serialized(bytes_of("x").bytes()).ok());
    EXPECT_EQ(store.committed_frames(), 8u);
    auto layout = store.layout();
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->token, 7u);
    // The layout lists two spans, one for the eight sealed frames and one for the open record,
    // under the store's token 7.
    EXPECT_EQ(layout->spans, (std::vector<LayoutSpan>{{0, 0, 8}, {1, 0, 1}}));
    EXPECT_EQ(read(store, 8), "x");
}

TEST(FrameStore, EmptyStoreSealsNothingAndLaysOutNoSpans) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 1);
    // Sealing with no open record creates no chunk and uses up no chunk index.
    ASSERT_TRUE(store.seal().ok());
    EXPECT_TRUE(store.spans().empty());
    EXPECT_EQ(store.arena()->next_chunk_index, 0u);
    auto layout = store.layout();
    ASSERT_TRUE(layout.ok());
    EXPECT_TRUE(layout->spans.empty());
}

TEST(FrameStore, AppendManyReportsTheRangeAndEmptiesTheBatch) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 1);
    append_tagged(store, "a", 2);
    std::vector<ByteBuffer> batch;
    batch.push_back(bytes_of("first"));
    batch.push_back(bytes_of("second!"));
    auto appended = store.append_many(batch);
    ASSERT_TRUE(appended.ok());
    // The batch starts at index 2 after the two tagged records, ends at 4, and adds 5 + 7 = 12
    // bytes.
    EXPECT_EQ(appended.value(), (AppendRange{2, 4, 12}));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(all_frames(store), (std::vector<std::string>{"a0", "a1", "first", "second!"}));
}

TEST(FrameStore, FailingEncoderLeavesTheStoreAsItWas) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 1);
    append_tagged(store, "r", 3);
    const std::size_t arena_len = store.arena()->bytes.size();
    const std::uint64_t count = store.frame_count();
    const std::uint64_t bytes = store.appended_bytes();

    // The encoder writes straight into the arena; returning false yields EncoderFailed instead of
    // a range.
    InPlaceResult failed = store.append_in_place([](ByteBuffer& out) {
        out.append(std::string_view("half a record"));
        return false;
    });
    EXPECT_TRUE(std::holds_alternative<EncoderFailed>(failed));
    // A throwing encoder propagates its exception out of append_in_place.
    EXPECT_THROW(store.append_in_place([](ByteBuffer& out) -> bool {
        out.append(std::string_view("partial"));
        throw InternalError("encoder broke");
    }),
                 InternalError);
    // Both failures roll back the partly written bytes: arena length, frame count and appended
    // byte count are what they were.
    EXPECT_EQ(store.arena()->bytes.size(), arena_len);
    EXPECT_EQ(store.frame_count(), count);
    EXPECT_EQ(store.appended_bytes(), bytes);

    InPlaceResult appended = store.append_in_place([](ByteBuffer& out) {
        out.append(std::string_view("whole"));
        return true;
    });
    ASSERT_TRUE(std::holds_alternative<AppendRange>(appended));
    // The next record takes index 3 as if no failure had happened, with its 5 bytes.
    EXPECT_EQ(std::get<AppendRange>(appended), (AppendRange{3, 4, 5}));
    EXPECT_EQ(all_frames(store), (std::vector<std::string>{"r0", "r1", "r2", "whole"}));
}

TEST(FrameStore, DrainOfAnEmptyRangeOnlySealsTheSource) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 1);
    auto records = append_tagged(store, "f", 5);
    // An empty range returns an empty detached store yet still seals the source's five open
    // records into a chunk.
    auto drained = store.drain(2, 2);
    ASSERT_TRUE(drained.ok());
    EXPECT_EQ(drained->frame_count(), 0u);
    EXPECT_TRUE(drained->detached());
    EXPECT_EQ(store.committed_frames(), 5u);
    EXPECT_EQ(store.arena()->record_count(), 0u);
    EXPECT_EQ(all_frames(store), records);
}

TEST(FrameStore, DrainThenInsertStoreRestoresOrderAndBytes) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 3);
    // Ten records of seven bytes each, "frame-0" to "frame-9", all sealed into one chunk before
    // the drain.
    auto records = append_tagged(store, "frame-", 10);
    ASSERT_TRUE(store.seal().ok());
    const std::uint64_t bytes = store.appended_bytes();

    // Draining [3, 7) moves four frames, 4 × 7 = 28 bytes, into a detached store in their original
    // order.
    auto drained = store.drain(3, 7);
    ASSERT_TRUE(drained.ok());
    EXPECT_EQ(all_frames(*drained), (std::vector<std::string>(records.begin() + 3, records.begin() + 7)));
    EXPECT_EQ(drained->appended_bytes(), 4u * 7);
    // The range ended inside the chunk: the rest is two spans over it.
    ASSERT_EQ(store.spans().size(), 2u);
    // Both spans share the chunk; the second starts at chunk frame 7 but is store frame 3, so
    // frame 3 now reads "frame-7".
    EXPECT_EQ(store.spans()[0].chunk, store.spans()[1].chunk);
    EXPECT_EQ(store.spans()[0].start, 0u);
    EXPECT_EQ(store.spans()[0].count, 3u);
    EXPECT_EQ(store.spans()[1].start, 7u);
    EXPECT_EQ(store.spans()[1].first_index, 3u);
    EXPECT_EQ(store.appended_bytes(), bytes - 4 * 7);
    EXPECT_EQ(read(store, 3), "frame-7");

    // Inserting at 3 puts the drained frames back, and the spans join again into a single span of
    // ten frames.
    ASSERT_TRUE(store.insert_store(3, std::move(drained.value())).ok());
    EXPECT_EQ(all_frames(store), records);
    EXPECT_EQ(store.appended_bytes(), bytes);
    ASSERT_EQ(store.spans().size(), 1u);
    EXPECT_EQ(store.spans()[0].count, 10u);
}

TEST(FrameStore, InsertFramePlacesTheRecordWhereAsked) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 1);
    auto records = append_tagged(store, "r", 4);
    // Inserting at the frame count appends and at 0 prepends; "middle" at 3 goes after first, r0
    // and r1.
    ASSERT_TRUE(store.insert_frame(4, bytes_of("last").bytes()).ok());
    ASSERT_TRUE(store.insert_frame(0, bytes_of("first").bytes()).ok());
    ASSERT_TRUE(store.insert_frame(3, bytes_of("middle").bytes()).ok());
    EXPECT_EQ(all_frames(store), (std::vector<std::string>{"first", "r0", "r1", "middle", "r2", "r3", "last"}));
    EXPECT_EQ(read(store, 3), "middle");
    EXPECT_EQ(store.frame_count(), 7u);
    // After these inserts the store has no name index.
    EXPECT_FALSE(store.name_index().has_value());

    // With seven frames, index 8 is past the end, while 7 would append.
    auto past_end = store.insert_frame(8, bytes_of("x").bytes());
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().kind, StorageErrorKind::InvalidInput);
    EXPECT_EQ(past_end.error().message, "invalid frame index");
}

TEST(FrameStore, NameIndexObservationsFollowTheirFrames) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 1);
    append_tagged(store, "r", 12);
    ASSERT_TRUE(store.name_index().has_value());
    // Each observation carries the three-character status "200" and points at frames 1, 5 and 9.
    for (std::uint64_t index : {1u, 5u, 9u}) {
        TraceNameObservation observation;
        observation.kind = TraceNameObservationKind::Response;
        observation.status = "200";
        observation.frame_index = index;
        ASSERT_TRUE(store.name_index()->add(observation));
    }
    auto indices = [](const std::optional<TraceNameIndex>& index) {
        std::vector<std::uint64_t> out;
        for (const auto& observation : index->observations()) {
            out.push_back(observation.frame_index);
        }
        return out;
    };
    // Draining [4, 8) takes frame 5, renumbered 5 - 4 = 1 in the drained store; frame 9 stays and
    // becomes 9 - 4 = 5, and the two remaining observations hold 2 × 3 = 6 bytes of text.
    auto drained = store.drain(4, 8);
    ASSERT_TRUE(drained.ok());
    EXPECT_EQ(indices(drained->name_index()), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(indices(store.name_index()), (std::vector<std::uint64_t>{1, 5}));
    EXPECT_EQ(store.name_index()->text_size(), 6u);
    // Inserting back at 4 restores frame indices 1, 5 and 9 and all nine text bytes.
    ASSERT_TRUE(store.insert_store(4, std::move(drained.value())).ok());
    EXPECT_EQ(indices(store.name_index()), (std::vector<std::uint64_t>{1, 5, 9}));
    EXPECT_EQ(store.name_index()->text_size(), 9u);
}

TEST(FrameStore, RangeAndIndexErrors) {
    TempDir dir;
    auto capture = memory_capture(dir);
    FrameStore store(capture, 1);
    append_tagged(store, "r", 3);
    ByteBuffer scratch;
    auto expect_error = [](const StorageError& error, StorageErrorKind kind, const char* message) {
        EXPECT_EQ(error.kind, kind);
        EXPECT_EQ(error.message, message);
    };
    // With three frames, index 3 is the first past the end.
    expect_error(store.frame(3, scratch).error(), StorageErrorKind::InvalidInput, "invalid frame index");
    expect_error(store.frame_len(99).error(), StorageErrorKind::InvalidInput, "invalid frame index");
    // Ranges are half-open [begin, end): a begin after end, or an end past the frame count, is
    // refused.
    expect_error(store.copy_range(2, 1).error(), StorageErrorKind::InvalidInput, "invalid frame range");
    expect_error(store.copy_range(0, 4).error(), StorageErrorKind::InvalidInput, "invalid frame range");
    expect_error(store.drain(1, 4).error(), StorageErrorKind::InvalidInput, "invalid frame range");
    FrameStore other(memory_capture(dir), 2);
    append_tagged(other, "o", 1);
    // A store from another capture is refused, and so is one on the same capture inserted at 4
    // into a store of three frames; both give the same message.
    expect_error(store.insert_store(0, std::move(other)).error(), StorageErrorKind::InvalidInput,
                 "incompatible frame range insertion");
    FrameStore same_capture(capture, 2);
    expect_error(store.insert_store(4, std::move(same_capture)).error(), StorageErrorKind::InvalidInput,
                 "incompatible frame range insertion");
    // copy_range(1, 3) copies frames 1 and 2, the second being "r2".
    auto copies = store.copy_range(1, 3);
    ASSERT_TRUE(copies.ok());
    ASSERT_EQ(copies->size(), 2u);
    EXPECT_EQ((*copies)[1].view(), "r2");
}

TEST(FrameStore, AppendingToADrainedOrRetiredStoreIsAnInternalError) {
    TempDir dir;
    FrameStore store(memory_capture(dir), 1);
    append_tagged(store, "r", 3);
    // The drained store is detached; appending to it throws InternalError rather than returning an
    // error.
    auto drained = store.drain(0, 2);
    ASSERT_TRUE(drained.ok());
    try {
        (void)drained->append_serialized(bytes_of("x").bytes());
        FAIL() << "appended to a drained store";
    } catch (const InternalError& error) {
        EXPECT_STREQ(error.what(), "cannot append to a detached frame range");
    }
    // After retire, appends throw as well.
    store.retire();
    try {
        (void)store.append_in_place([](ByteBuffer&) { return true; });
        FAIL() << "appended to a retired store";
    } catch (const InternalError& error) {
        EXPECT_STREQ(error.what(), "cannot append to a retired frame store");
    }
    // A retired store is still readable, its open records too: sealing them
    // fails instead of dropping them.
    EXPECT_EQ(read(store, 0), "r2");
    FrameStore retired(memory_capture(dir), 2);
    append_tagged(retired, "q", 2);
    retired.retire();
    // Retired with two open records, the store refuses to seal them with BrokenPipe, yet they
    // still read back.
    auto sealed = retired.seal();
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().kind, StorageErrorKind::BrokenPipe);
    EXPECT_EQ(sealed.error().message, "frame store retired");
    EXPECT_EQ(all_frames(retired), (std::vector<std::string>{"q0", "q1"}));
}

TEST(FrameStore, EveryOperationFailsAfterACommitFailure) {
    TempDir dir;
    auto capture = TraceCapture::for_trace(dir.db(), "trc_CLOSED", 0.0, test_runtime());
    FrameStore store(capture, 1);
    auto records = append_tagged(store, "r", 2);
    ASSERT_TRUE(capture->finish({}, ByteBuffer(), {}).ok());  // closes the capture

    // The store's seal is the first commit after the close and fails with the capture's message;
    // from then on writer_failed is set.
    auto sealed = store.seal();
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().kind, StorageErrorKind::BrokenPipe);
    EXPECT_EQ(sealed.error().message, "trace writer closed");
    EXPECT_TRUE(store.writer_failed());

    ByteBuffer scratch;
    std::vector<std::pair<const char*, StorageError>> failures;
    // Every operation, reads and layout included, is tried after the failure, and each must fail
    // with BrokenPipe.
    failures.emplace_back("append_serialized", store.append_serialized(bytes_of("x").bytes()).error());
    failures.emplace_back("append_in_place", std::get<StorageError>(store.append_in_place([](ByteBuffer& out) {
        out.push(1);
        return true;
    })));
    // A batch of one empty buffer gives append_many something to attempt.
    std::vector<ByteBuffer> batch(1);
    failures.emplace_back("append_many", store.append_many(batch).error());
    failures.emplace_back("frame", store.frame(0, scratch).error());
    failures.emplace_back("frame_len", store.frame_len(0).error());
    // Even empty ranges, valid in themselves, return the writer failure.
    failures.emplace_back("copy_range", store.copy_range(0, 0).error());
    failures.emplace_back("drain", store.drain(0, 0).error());
    failures.emplace_back("insert_frame", store.insert_frame(0, bytes_of("x").bytes()).error());
    failures.emplace_back("layout", store.layout().error());
    failures.emplace_back("seal", store.seal().error());
    for (const auto& [operation, error] : failures) {
        EXPECT_EQ(error.kind, StorageErrorKind::BrokenPipe) << operation;
        // The store names the failure that stopped it: its capture was closed.
        EXPECT_EQ(error.message, "frame store writer failed: trace writer closed") << operation;
    }
}

// Written chunks leave memory with their record end offsets; lengths,
// bytes and drained sizes then come from the chunk records' length tables
// in the snapshot file, read in any order across chunks.
TEST(FrameStore, ReadsChunksBackFromTheSnapshotFileOnceWritten) {
    TempDir dir;
    auto capture = TraceCapture::for_trace(dir.db(), "trc_SNAPSHOT", 2.0, test_runtime());
    FrameStore store(capture, 4);
    std::vector<std::string> records;
    // Records grow by 37 bytes each from 20,000, so every frame length differs; appending stops
    // once 40 frames are committed.
    for (std::uint64_t i = 0; store.committed_frames() < 40; ++i) {
        ByteBuffer record = frame_record(4, i, 20'000 + 37 * i);
        records.push_back(std::string(record.view()));
        ASSERT_TRUE(store.append_serialized(record.bytes()).ok());
    }
    // Sealing turns the remaining open records into a further chunk, giving two spans.
    ASSERT_TRUE(store.seal().ok());
    ASSERT_EQ(store.spans().size(), 2u);
    for (const FrameSpan& span : store.spans()) {
        // eventually polls until each chunk is written, after which its bytes are no longer held
        // in memory.
        ASSERT_TRUE(testing::eventually([&] { return span.chunk->written(); }));
        EXPECT_FALSE(span.chunk->in_memory());
    }
    EXPECT_EQ(all_frames(store), records);
    // Counts i down from the last frame to 0, reading lengths from the back while every seventh
    // step reads a frame from the front, so reads alternate between the chunks.
    for (std::uint64_t i = records.size(); i-- > 0;) {
        auto len = store.frame_len(i);
        ASSERT_TRUE(len.ok());
        EXPECT_EQ(*len, records[i].size()) << i;
        if (i % 7 == 0) {
            EXPECT_EQ(read(store, records.size() - 1 - i), records[records.size() - 1 - i]);
        }
    }
    const std::uint64_t before = store.appended_bytes();
    std::uint64_t middle = 0;
    // Sums the sizes of frames 5 to 32, the range drained below.
    for (std::uint64_t i = 5; i < 33; ++i) {
        middle += records[i].size();
    }
    // Draining [5, 33) moves exactly those bytes from the source's count to the drained store's,
    // and frame 33 becomes the source's frame 5.
    auto drained = store.drain(5, 33);
    ASSERT_TRUE(drained.ok());
    EXPECT_EQ(drained->appended_bytes(), middle);
    EXPECT_EQ(store.appended_bytes(), before - middle);
    EXPECT_EQ(read(*drained, 0), records[5]);
    EXPECT_EQ(read(store, 5), records[33]);
}

// Fills `store`'s arena with eight 65,536-byte records, the last byte of
// each being `tag`, so that it seals once.
void fill_one_chunk(FrameStore& store, std::uint8_t tag) {
    ByteBuffer record(65'536);
    // Zeroing makes every byte but the last known, so stale contents in a reused arena buffer
    // would show in the tag.
    std::memset(record.extend(65'536), 0, 65'536);
    record.data()[65'535] = tag;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(store.append_serialized(record.bytes()).ok());
    }
    // Eight records reach the threshold exactly, so the arena must be empty after the seal.
    ASSERT_EQ(store.arena()->record_count(), 0u);
}

TEST(ArenaPool, ArenasRefillFromChunksThatLeftMemory) {
    // The pool is process-wide, so it is cleared first and last to keep buffers from other tests
    // out of the counts.
    arena_pool::clear();
    TempDir dir;
    const std::uint8_t* recycled_storage = nullptr;
    for (std::uint8_t round = 1; round <= 3; ++round) {
        {
            FrameStore store(memory_capture(dir), 1);
            fill_one_chunk(store, round);
            const FrameArena& arena = *store.arena();
            // Round 1 has nothing to reuse yet: a fresh buffer with room for
            // a whole chunk (the arena just filled one), not a small one it
            // would grow by copying.
            EXPECT_EQ(arena.bytes.capacity(), arena_pool::RECYCLED_CAPACITY);
            EXPECT_TRUE(arena.bytes.empty());
            if (round == 3) {
                // In round 3 the arena must take the buffer planted at the end of round 2.
                EXPECT_EQ(arena.bytes.data(), recycled_storage);
            }
            recycled_storage = arena.bytes.data();
            // The record read back is this round's, not a reused buffer's.
            ASSERT_TRUE(store.append_serialized(bytes_of("tail").bytes()).ok());
            // Frame 7's last byte is this round's tag, so a reused buffer was filled afresh.
            EXPECT_EQ(read(store, 7).back(), static_cast<char>(round));
            EXPECT_EQ(read(store, 8), "tail");
            // The chunk stays in memory while the store and capture hold it.
            EXPECT_EQ(arena_pool::size(), 0u);
        }
        // Round 1's chunk gives back a buffer grown to exactly the threshold,
        // round 2's chunk the recycled buffer, round 3's again.
        EXPECT_EQ(arena_pool::size(), 1u);
        if (round == 2) {
            // Replaces whatever round 2 returned with a buffer whose address is recorded, so round
            // 3 must reuse exactly this storage.
            arena_pool::clear();
            ByteBuffer keep(arena_pool::RECYCLED_CAPACITY);
            recycled_storage = keep.data();
            arena_pool::give(std::move(keep));
        }
    }
    arena_pool::clear();
}

TEST(ArenaPool, KeepsOnlyArenaSizedBuffersUpToTheLimit) {
    arena_pool::clear();
    struct Case {
        std::size_t capacity;
        bool kept;
    };
    // Only capacities from SEAL_THRESHOLD up to twice RECYCLED_CAPACITY are kept; ARENA_CAPACITY
    // and anything below the threshold are dropped.
    const Case cases[] = {
        {0, false},
        {ARENA_CAPACITY, false},
        {SEAL_THRESHOLD - 1, false},
        {SEAL_THRESHOLD, true},
        {arena_pool::RECYCLED_CAPACITY, true},
        {2 * arena_pool::RECYCLED_CAPACITY, true},
        {2 * arena_pool::RECYCLED_CAPACITY + 1, false},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer(c.capacity);
        arena_pool::give(std::move(buffer));
        EXPECT_EQ(arena_pool::size(), c.kept ? 1u : 0u) << c.capacity;
        // take from an empty pool gives an empty buffer with no capacity; taking a kept buffer
        // empties the pool for the next case.
        ByteBuffer taken = arena_pool::take();
        EXPECT_EQ(taken.capacity(), c.kept ? c.capacity : 0u) << c.capacity;
        EXPECT_TRUE(taken.empty());
    }
    // Giving two more buffers than POOL_LIMIT leaves exactly POOL_LIMIT; the extra ones are
    // dropped.
    for (std::size_t i = 0; i < arena_pool::POOL_LIMIT + 2; ++i) {
        arena_pool::give(ByteBuffer(SEAL_THRESHOLD));
    }
    EXPECT_EQ(arena_pool::size(), arena_pool::POOL_LIMIT);
    arena_pool::clear();
    EXPECT_EQ(arena_pool::size(), 0u);
}

TEST(FrameSpans, NormalizeDropsEmptySpansAndMergesNeighbours) {
    // Two chunks of ten zero-length frames each: FrameEnds(10, 0) is ten ends all at offset 0.
    auto chunk_a = std::make_shared<ChunkHandle>(nullptr, SealedChunk{std::make_shared<ByteBuffer>(),
                                                                       std::make_shared<FrameEnds>(10, 0), 10, 0, 1});
    auto chunk_b = std::make_shared<ChunkHandle>(nullptr, SealedChunk{std::make_shared<ByteBuffer>(),
                                                                       std::make_shared<FrameEnds>(10, 0), 10, 1, 1});
    // Each span is {chunk, first index, start in chunk, count}; the first index 99 in each is
    // overwritten by normalize_spans.
    FrameSpans spans{{chunk_a, 99, 0, 2}, {chunk_a, 99, 2, 0}, {chunk_a, 99, 2, 3},
                     {chunk_b, 99, 5, 1}, {chunk_a, 99, 5, 1}, {chunk_a, 99, 7, 2}};
    // The zero-count span is dropped and a[0,2) with a[2,5) merge into a[0,5); a[5,6) and a[7,9)
    // stay apart because frame 6 is missing, and the b span keeps its place. Total 5 + 1 + 1 + 2 =
    // 9, with first indices recomputed as 0, 5, 6, 7.
    EXPECT_EQ(normalize_spans(spans), 9u);
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0].count, 5u);
    EXPECT_EQ(spans[1].first_index, 5u);
    EXPECT_EQ(spans[2].first_index, 6u);
    EXPECT_EQ(spans[3].first_index, 7u);

    // slice_spans(4, 8) cuts frames 4 to 7: the last frame of the first span, the whole second and
    // third, and the first frame of the fourth at start 7, with first indices renumbered from 0,
    // so the last is 3.
    FrameSpans middle = slice_spans(spans, 4, 8);
    ASSERT_EQ(middle.size(), 4u);
    EXPECT_EQ(middle[0].start, 4u);
    EXPECT_EQ(middle[0].count, 1u);
    EXPECT_EQ(middle[3].start, 7u);
    EXPECT_EQ(middle[3].count, 1u);
    EXPECT_EQ(middle[3].first_index, 3u);
    // An empty range yields no spans.
    EXPECT_TRUE(slice_spans(spans, 3, 3).empty());
}

}  // namespace
}  // namespace vemo
