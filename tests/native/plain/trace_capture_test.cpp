// Captures streaming to their file through the writer thread: paths,
// finishing, shared values, dropping, switching to memory, and agreement
// with the in-memory builder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "storage/container_builder.h"
#include "storage/frame_store.h"
#include "support/container_reader.h"
#include "support/storage_fixtures.h"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using testing::as_string;
using testing::check_chunk_sums;
using testing::frame_record;
using testing::parse_container;
using testing::read_file;
using testing::TempDir;
using testing::test_runtime;

// Encodes text as a msgpack string in a shared buffer, the form that publish_value and SharedValue
// take; the tests decode it back and compare its .text.
SharedBytes shared_value(std::string_view text) {
    auto bytes = std::make_shared<ByteBuffer>();
    msgpack::write_str(*bytes, text);
    return bytes;
}

// The description is a one-entry msgpack map {"thread_id": thread_id}, which the container tests
// read back through thread_records[token].
ThreadRecord thread_record(std::uint32_t token, std::string_view thread_id) {
    ThreadRecord record{token, ByteBuffer()};
    msgpack::write_map_header(record.description, 1);
    msgpack::write_str(record.description, "thread_id");
    msgpack::write_str(record.description, thread_id);
    return record;
}

// One-entry msgpack map passed as the container's metadata and checked after decoding.
ByteBuffer metadata_map(std::string_view trace_id) {
    ByteBuffer out;
    msgpack::write_map_header(out, 1);
    msgpack::write_str(out, "trace_id");
    msgpack::write_str(out, trace_id);
    return out;
}

// Reads each frame through one reused scratch buffer. A failed read is reported as a test failure
// and stands as an empty string, so the result keeps frame_count entries aligned with an expected
// list.
std::vector<std::string> frames_of(const FrameStore& store) {
    std::vector<std::string> frames;
    ByteBuffer scratch;
    for (std::uint64_t i = 0; i < store.frame_count(); ++i) {
        auto frame = store.frame(i, scratch);
        EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error().message);
        frames.push_back(frame.ok() ? as_string(*frame) : "");
    }
    return frames;
}

// Both paths embed the process id, so the expected temp names are built from getpid(). The final
// file goes in raw/ beside the database's directory. The temp file is a dot-file named from the
// trace id, the pid and the third argument, for example ".trc_01ABC.vemo.<pid>.4.tmp". A bare
// database name resolves against ".".
TEST(TracePaths, LiveInRawBesideTheDatabase) {
    const std::string pid = std::to_string(::getpid());
    auto nested = trace_paths("/data/app/db.sqlite3", "trc_01ABC", 4);
    EXPECT_EQ(nested.final_path, "/data/app/raw/trc_01ABC.vemo");
    EXPECT_EQ(nested.temp_path, "/data/app/raw/.trc_01ABC.vemo." + pid + ".4.tmp");
    auto bare = trace_paths("db.sqlite3", "trc_X", 0);
    EXPECT_EQ(bare.final_path, "./raw/trc_X.vemo");
    EXPECT_EQ(bare.temp_path, "./raw/.trc_X.vemo." + pid + ".0.tmp");
    // An id cannot lead the file out of raw/.
    auto hostile = trace_paths("/d/db", "../../etc/x", 1);
    // Each '/' in the id becomes '_', so "../../etc/x" turns into ".._.._etc_x" and the file still
    // lands in /d/raw.
    EXPECT_EQ(hostile.final_path, "/d/raw/.._.._etc_x.vemo");
}

TEST(TraceCapture, FinishWithoutChunksStillWritesAWholeContainer) {
    TempDir dir;
    // The 7.0 timestamp passed here must come back as c.timestamp.
    auto capture = TraceCapture::for_trace(dir.db(), "trc_EMPTY", 7.0, test_runtime());
    std::vector<ThreadRecord> threads;
    threads.push_back(thread_record(1, "native_1"));
    // Thread 1 has a layout with no spans, so the container lists it in thread_order with an empty
    // frame list.
    ASSERT_TRUE(capture->finish(std::move(threads), metadata_map("trc_EMPTY"), {ThreadLayout{1, {}}}).ok());
    // After a successful finish the container is read from final_path and the temp path no longer
    // exists.
    EXPECT_FALSE(fs::exists(capture->temp_path()));
    auto c = parse_container(read_file(capture->final_path()));
    EXPECT_EQ(c.trace_id, "trc_EMPTY");
    EXPECT_EQ(c.timestamp, 7.0);
    EXPECT_EQ(c.thread_order, (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(c.frames[1].empty());
    EXPECT_EQ(testing::decode_msgpack(c.metadata).at("trace_id").text, "trc_EMPTY");
    EXPECT_EQ(testing::decode_msgpack(c.thread_records[1]).at("thread_id").text, "native_1");

    // The first finish closed the writer, so a second call fails with BrokenPipe instead of
    // rewriting the file.
    auto again = capture->finish({}, ByteBuffer(), {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, StorageErrorKind::BrokenPipe);
    EXPECT_EQ(again.error().message, "trace writer closed");
}

TEST(TraceCapture, PublishingAValueTwiceWritesOneRecord) {
    TempDir dir;
    auto capture = TraceCapture::for_trace(dir.db(), "trc_VALUES", 0.0, test_runtime());
    // Ids are published out of order and id 3 twice; published_value_ids reports the distinct ids
    // sorted, and the first payload for id 3 ("three") is the one kept.
    ASSERT_TRUE(capture->publish_value(3, shared_value("three")).ok());
    ASSERT_TRUE(capture->publish_value(0, shared_value("zero")).ok());
    ASSERT_TRUE(capture->publish_value(3, shared_value("three again")).ok());
    EXPECT_EQ(capture->published_value_ids(), (std::vector<std::uint32_t>{0, 3}));
    ASSERT_TRUE(capture->finish({}, ByteBuffer(), {}).ok());
    auto c = parse_container(read_file(capture->final_path()));
    int value_records = 0;
    for (const auto& record : c.records) {
        // The bool adds 1 for each record of kind 5; three publishes with two distinct ids must
        // leave exactly two.
        value_records += record.kind == 5;
    }
    EXPECT_EQ(value_records, 2);
    EXPECT_EQ(testing::decode_msgpack(c.values[3]).text, "three");
    EXPECT_EQ(testing::decode_msgpack(c.values[0]).text, "zero");
}

TEST(TraceCapture, DroppingAnUnfinishedCaptureDeletesItsFile) {
    TempDir dir;
    std::string temp_path;
    {
        auto capture = TraceCapture::for_trace(dir.db(), "trc_DROP", 0.0, test_runtime());
        temp_path = capture->temp_path();
        FrameStore store(capture, 1);
        // Appends 4096-byte frames until the store reports a committed frame; the number of
        // iterations depends on the store's chunk size, not on this loop.
        for (std::uint64_t i = 0; store.committed_frames() == 0; ++i) {
            ASSERT_TRUE(store.append_serialized(frame_record(1, i, 4096).bytes()).ok());
        }
        // While the capture is unfinished its data lives in the temp file.
        EXPECT_TRUE(fs::exists(temp_path));
    }
    // Once the store and capture leave scope without finish, the temp file is removed and no final
    // file is ever created.
    EXPECT_FALSE(fs::exists(temp_path));
    EXPECT_FALSE(fs::exists(dir.raw() / "trc_DROP.vemo"));
}

TEST(TraceCapture, KeepInMemoryStopsTheWriterAndKeepsEveryFrameReadable) {
    TempDir dir;
    auto capture = TraceCapture::for_trace(dir.db(), "trc_SWITCH", 0.0, test_runtime());
    FrameStore store(capture, 1);
    std::vector<std::string> records;
    // Appends 50,000-byte frames until committed_frames reaches the target, keeping a copy of each
    // in records. i starts at records.size(), so frame numbers keep rising across calls.
    auto append_until_committed = [&](std::uint64_t committed) {
        for (std::uint64_t i = records.size(); store.committed_frames() < committed; ++i) {
            ByteBuffer record = frame_record(1, i, 50'000);
            records.push_back(std::string(record.view()));
            ASSERT_TRUE(store.append_serialized(record.bytes()).ok());
        }
    };
    append_until_committed(1);
    const auto first_chunk = store.spans()[0].chunk;
    // Waits until the writer thread has written the first committed chunk, so the switch happens
    // with data already in the file.
    ASSERT_TRUE(testing::eventually([&] { return first_chunk->written(); }));

    // Switching deletes the temp file; chunks committed afterwards are neither written nor
    // dropped, and stay in memory.
    capture->keep_in_memory();
    EXPECT_TRUE(capture->keeps_in_memory());
    EXPECT_FALSE(fs::exists(capture->temp_path()));
    append_until_committed(store.committed_frames() + 1);
    ASSERT_TRUE(store.seal().ok());
    EXPECT_FALSE(store.spans().back().chunk->written());
    EXPECT_TRUE(store.spans().back().chunk->in_memory());
    // Every frame, including those whose chunk already went to the file, still reads back
    // unchanged.
    EXPECT_EQ(frames_of(store), records);

    ThreadFrames stores[] = {{"native_1", &store}};
    // The in-memory builder can still assemble a container from the store after the switch.
    auto built = build_container_bytes("trc_SWITCH", 0.0, stores, {{"native_1", 1}}, {}, {}, {});
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(parse_container(built->bytes()).frames[1], records);

    // keep_in_memory stopped the writer, so finish reports the closed writer.
    auto finished = capture->finish({}, ByteBuffer(), {});
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().message, "trace writer closed");
}

// Several stores of one capture, with cut-out and re-inserted ranges so that
// spans start inside chunks and skip chunks; the streamed file and the
// in-memory builder must hold the same trace.
TEST(TraceCapture, StreamedAndBuiltContainersAgree) {
    TempDir dir;
    auto capture = TraceCapture::for_trace(dir.db(), "trc_DIFF", 42.5, test_runtime());
    std::vector<std::unique_ptr<FrameStore>> stores;
    // Per-token frame sizes (token 1 → 300 bytes, token 3 → 70,000), so the stores fill chunks at
    // very different rates.
    std::vector<std::uint64_t> sizes{300, 9000, 70'000};
    for (std::uint32_t token = 1; token <= 3; ++token) {
        auto store = std::make_unique<FrameStore>(capture, token);
        for (std::uint64_t i = 0; i < 150; ++i) {
            ASSERT_TRUE(store->append_serialized(frame_record(token, i, sizes[token - 1]).bytes()).ok());
        }
        stores.push_back(std::move(store));
    }
    // Thread 3: frames 20..99 leave for good (a flushed subtree), frames
    // 5..9 go and come back.
    auto flushed = stores[2]->drain(20, 100);
    ASSERT_TRUE(flushed.ok());
    auto round_trip = stores[2]->drain(5, 10);
    ASSERT_TRUE(round_trip.ok());
    // Reinserting the drained frames at 5 restores frames 5..9, so thread 3 ends with 150 − 80 =
    // 70 frames, as checked below.
    ASSERT_TRUE(stores[2]->insert_store(5, std::move(round_trip.value())).ok());
    // A foreign frame at index 10 gives thread 2 151 frames.
    ASSERT_TRUE(stores[1]->insert_frame(10, frame_record(99, 0, 100).bytes()).ok());
    // The same 5000-byte value is passed to the builder below, so both containers must hold it
    // under id 2.
    ASSERT_TRUE(capture->publish_value(2, shared_value(std::string(5000, 'v'))).ok());

    std::vector<ThreadRecord> threads;
    std::vector<ThreadLayout> layouts;
    std::vector<ThreadFrames> sequences;
    ThreadTokens tokens;
    for (auto& store : stores) {
        // Each store's layout is what finish consumes. The "native_<token>" key ties the builder's
        // thread sequence and thread record to the same token.
        auto layout = store->layout();
        ASSERT_TRUE(layout.ok());
        layouts.push_back(std::move(layout.value()));
        std::string key = "native_" + std::to_string(store->token());
        threads.push_back(thread_record(store->token(), key));
        sequences.push_back({key, store.get()});
        tokens[key] = store->token();
    }
    EXPECT_GT(layouts[2].spans[0].count, 0u);
    std::vector<SharedValue> values{{2, shared_value(std::string(5000, 'v'))}};
    ByteBuffer built_sums;
    // built_sums receives the checksum bytes the builder produces.
    auto built = build_container_bytes("trc_DIFF", 42.5, sequences, tokens, values, threads,
                                       metadata_map("trc_DIFF").bytes(), &built_sums);
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(capture->finish(std::move(threads), metadata_map("trc_DIFF"), std::move(layouts)).ok());

    // Both write a checksum file that lists every chunk record with its
    // payload's CRC; the streamed one lies beside the container, no
    // temporary file is left.
    const std::string streamed_bytes = read_file(capture->final_path());
    EXPECT_GT(check_chunk_sums(streamed_bytes, read_file(capture->final_path() + ".sums")), 3u);
    EXPECT_GT(check_chunk_sums(built->bytes(), built_sums.bytes()), 3u);
    for (const auto& entry : fs::directory_iterator(fs::path(capture->final_path()).parent_path())) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }

    auto streamed = parse_container(read_file(capture->final_path()));
    auto in_memory = parse_container(built->bytes());
    EXPECT_EQ(streamed.trace_id, in_memory.trace_id);
    EXPECT_EQ(streamed.timestamp, in_memory.timestamp);
    EXPECT_EQ(streamed.frames, in_memory.frames);
    EXPECT_EQ(streamed.thread_records, in_memory.thread_records);
    EXPECT_EQ(streamed.metadata, in_memory.metadata);
    EXPECT_EQ(streamed.values, in_memory.values);
    // Beyond agreeing with the builder, each thread's streamed frames must equal what its own
    // store reads back.
    for (std::size_t i = 0; i < stores.size(); ++i) {
        EXPECT_EQ(streamed.frames[stores[i]->token()], frames_of(*stores[i])) << "thread " << i;
    }
    EXPECT_EQ(streamed.frames[3].size(), 70u);
    EXPECT_EQ(streamed.frames[2].size(), 151u);
}

// Threads append and commit into their own stores of one capture while the
// writer runs and values are published; nothing may be lost or reordered.
TEST(TraceCapture, ConcurrentStoresKeepEveryFrameInOrder) {
    TempDir dir;
    auto capture = TraceCapture::for_trace(dir.db(), "trc_STRESS", 0.0, test_runtime());
    constexpr std::uint32_t THREADS = 4;
    constexpr std::uint64_t FRAMES = 3000;
    std::vector<std::unique_ptr<FrameStore>> stores;
    for (std::uint32_t t = 1; t <= THREADS; ++t) {
        stores.push_back(std::make_unique<FrameStore>(capture, t));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 1; t <= THREADS; ++t) {
        threads.emplace_back([&, t] {
            FrameStore& store = *stores[t - 1];
            for (std::uint64_t i = 0; i < FRAMES; ++i) {
                // Frame sizes vary between 40 and 2039 bytes by thread and index; for example t =
                // 1, i = 0 gives 40 + 17 = 57.
                ByteBuffer record = frame_record(t, i, 40 + (i * 131 + t * 17) % 2000);
                // Even frames go through append_serialized. Odd frames go through append_in_place,
                // whose callback writes the record and returns true; success there is an
                // AppendRange result.
                bool ok = (i % 2 == 0) ? store.append_serialized(record.bytes()).ok()
                                       : std::holds_alternative<AppendRange>(store.append_in_place([&](ByteBuffer& out) {
                                             out.append(record.bytes());
                                             return true;
                                         }));
                // Every 500th frame publishes value id i / 500 from each thread, so all threads
                // publish ids 0..5 and the container holds FRAMES / 500 = 6 values.
                if (i % 500 == 0) {
                    ok = ok && capture->publish_value(static_cast<std::uint32_t>(i / 500), shared_value("v")).ok();
                }
                // Seals at i = 999, 1999 and 2999 while the other threads keep appending.
                if (i % 1000 == 999) {
                    ok = ok && store.seal().ok();
                }
                // A thread stops at its first failure and counts it once.
                if (!ok) {
                    ++failures;
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(failures.load(), 0);
    std::vector<ThreadLayout> layouts;
    for (auto& store : stores) {
        auto layout = store->layout();
        ASSERT_TRUE(layout.ok());
        layouts.push_back(std::move(layout.value()));
    }
    ASSERT_TRUE(capture->finish({}, ByteBuffer(), std::move(layouts)).ok());
    auto c = parse_container(read_file(capture->final_path()));
    EXPECT_EQ(c.values.size(), FRAMES / 500);
    for (std::uint32_t t = 1; t <= THREADS; ++t) {
        const auto& frames = c.frames[t];
        ASSERT_EQ(frames.size(), FRAMES) << "thread " << t;
        for (std::uint64_t i = 0; i < FRAMES; ++i) {
            // Rebuilds the same record from (t, i) and compares byte for byte, so any loss or
            // reordering fails at its first position.
            ASSERT_EQ(frames[i], frame_record(t, i, 40 + (i * 131 + t * 17) % 2000).view())
                << "thread " << t << " frame " << i;
        }
    }
}

}  // namespace
}  // namespace vemo
