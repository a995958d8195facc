// The v3 container: checksums, varints, record headers, and containers
// built in memory.
#include <gtest/gtest.h>

#include "storage/container_builder.h"
#include "storage/crc32.h"
#include "storage/frame_store.h"
#include "storage/leb128.h"
#include "support/container_reader.h"
#include "support/storage_fixtures.h"

namespace vemo {
namespace {

using testing::as_string;
using testing::check_chunk_sums;
using testing::decode_msgpack;
using testing::parse_container;

// Views the string's own characters as unsigned bytes without copying, so the span is valid only
// while the text it came from lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Frames held in a vector.
class VectorFrames final : public FrameSequence {
public:
    // Takes ownership of the frame strings and treats every frame as readable at once; indexing
    // goes through at(), so an index past the end throws std::out_of_range rather than returning a
    // StorageResult error.
    explicit VectorFrames(std::vector<std::string> frames) : frames_(std::move(frames)) {}
    StorageResult<std::uint64_t> readable_frame_count() const override { return frames_.size(); }
    StorageResult<std::uint64_t> frame_len(std::uint64_t index) const override { return frames_.at(index).size(); }
    // Returns a view straight into the stored string and leaves the scratch buffer untouched, so
    // the view lasts as long as this object.
    StorageResult<std::span<const std::uint8_t>> frame(std::uint64_t index, ByteBuffer&) const override {
        return bytes_of(frames_.at(index));
    }

private:
    std::vector<std::string> frames_;
};

TEST(Crc32, MatchesTheStandardCheckValues) {
    EXPECT_EQ(crc32(bytes_of("")), 0u);
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
    // Byte i of the text is the low eight bits of i * 7, so byte 40 is 280 mod 256 = 24.
    std::string long_text(1000, 'x');
    for (std::size_t i = 0; i < long_text.size(); ++i) {
        long_text[i] = static_cast<char>(i * 7);
    }
    // Finishing a CRC over the first 333 bytes and passing it to crc32_update with the remaining
    // 667 must give the CRC of all 1000, so a finished CRC serves as the running state for the
    // next piece.
    std::uint32_t split = crc32_update(crc32(bytes_of(long_text).subspan(0, 333)), bytes_of(long_text).subspan(333));
    EXPECT_EQ(split, crc32(bytes_of(long_text)));
    EXPECT_EQ(crc32(bytes_of(long_text)), 0x114AD5FFu);  // zlib.crc32 of the same bytes
}

// Every carry-less multiplication path this processor runs agrees with the
// table path on every length and alignment: below and across each path's
// minimum, several rounds of its widest loop, the 16- and 32-byte tails,
// and a running CRC carried in.
TEST(Crc32, EveryPathAgreesWithThePortableOne) {
    // 64 spare bytes beyond 4096 let the longest length start at any offset up to 31: 31 + 4096 =
    // 4127 stays below 4160.
    std::vector<std::uint8_t> data(4096 + 64);
    // A fixed seed makes the pseudo-random bytes identical on every run, so a failing offset,
    // length and seed can be reproduced from the message; each byte keeps bits 16 to 23 of the
    // state.
    std::uint32_t state = 12345;
    for (auto& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    std::vector<std::size_t> lengths;
    // Every length from 0 to 400 is tried, then a few larger lengths on both sides of 512, 1024
    // and 4096.
    for (std::size_t n = 0; n <= 400; ++n) {
        lengths.push_back(n);
    }
    for (std::size_t n : {511, 512, 513, 1023, 1024, 1040, 1056, 1168, 4095, 4096}) {
        lengths.push_back(n);
    }
    std::vector<Crc32Implementation> paths = crc32_implementations();
    // The first implementation listed is the portable table path, the reference every path is
    // compared against, itself included.
    ASSERT_STREQ(paths.front().name, "portable");
    for (const Crc32Implementation& path : paths) {
        // Offsets 0 to 31 shift the start of the span, so every start alignment within 32 bytes is
        // exercised.
        for (std::size_t offset = 0; offset < 32; ++offset) {
            for (std::size_t n : lengths) {
                auto bytes = std::span<const std::uint8_t>(data).subspan(offset, n);
                // Seed 0 starts a new CRC; the nonzero seed checks that a CRC carried in from
                // earlier data is continued the same way by every path.
                for (std::uint32_t seed : {0u, 0xCBF43926u}) {
                    // ASSERT stops at the first mismatch, and the streamed message names the path,
                    // offset, length and seed that failed.
                    ASSERT_EQ(path.update(seed, bytes), crc32_update_portable(seed, bytes))
                        << path.name << " offset " << offset << " length " << n << " seed " << seed;
                }
            }
        }
        // The dispatched update is one of them.
        EXPECT_EQ(crc32(std::span<const std::uint8_t>(data)), path.update(0, std::span<const std::uint8_t>(data)));
    }
}

TEST(Leb128, WritesSevenBitGroupsLowFirst) {
    struct Case {
        std::uint64_t value;
        std::vector<std::uint8_t> bytes;
    };
    // 300 is binary 1_0010_1100: its low seven bits 0x2c get the continuation bit to give 0xac,
    // and 300 >> 7 = 2 is the last byte. The all-ones value needs ten bytes, nine full groups of
    // seven bits and then one remaining bit as 0x01.
    for (const Case& c : std::vector<Case>{{0, {0x00}},
                                           {127, {0x7f}},
                                           {128, {0x80, 0x01}},
                                           {300, {0xac, 0x02}},
                                           {16'384, {0x80, 0x80, 0x01}},
                                           {~0ull, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}}}) {
        ByteBuffer out;
        write_uleb128(out, c.value);
        EXPECT_EQ(std::vector<std::uint8_t>(out.data(), out.data() + out.size()), c.bytes) << c.value;
        // uleb128_size must predict exactly the length write_uleb128 produces for the same value.
        EXPECT_EQ(uleb128_size(c.value), c.bytes.size()) << c.value;
    }
}

TEST(ContainerFormat, RecordHeaderLayout) {
    // Each argument has a distinct byte pattern so it can be found at its own offset in the
    // encoded header.
    auto header = record_header(RecordKind::Value, 0x01020304, 0x1122334455667788ull, 9, 0x40, 0xdeadbeef);
    // The header opens with a four-byte magic that includes a NUL, so both strings are built with
    // an explicit length of 4.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data()), 4), std::string("VR3\0", 4));
    // The kind byte sits at offset 4; RecordKind::Value encodes as 5, the kind value records carry
    // in the built containers below.
    EXPECT_EQ(header[4], 5);
    // Only the low byte 0x04 appears at offset 8, so the 32-bit argument is stored little-endian.
    EXPECT_EQ(header[8], 0x04);
    // The 64-bit argument fills offsets 12 to 19 little-endian: its lowest byte 0x88 first, its
    // highest byte 0x11 last.
    EXPECT_EQ(header[12], 0x88);
    EXPECT_EQ(header[19], 0x11);
    // Offset 20 holds the fourth argument; the index record's item count is read from the same
    // offset further below.
    EXPECT_EQ(header[20], 9);
    EXPECT_EQ(header[24], 0x40);
    EXPECT_EQ(header[28], 0x40);
    EXPECT_EQ(testing::le(header, 32, 4), 0xdeadbeefu);
    // The last four bytes are a CRC over the 36 bytes before them, so changing any earlier header
    // byte changes this field.
    EXPECT_EQ(testing::le(header, 36, 4), crc32(std::span(header.data(), 36)));
}

// A chunk record's length table holds each frame's length as a varint of
// every width, however many of them are long; its payload CRC is returned
// for the checksum file. Ends that go back or lie beyond the chunk's bytes
// are refused.
TEST(ContainerFormat, WriteChunkTablesEveryVarintWidth) {
    // ends holds each frame's end offset within the chunk's bytes, and valid says whether
    // write_chunk should accept them.
    struct Case {
        std::vector<std::uint64_t> ends;
        std::size_t byte_count;  // of the chunk's buffer
        bool valid;
    };
    // Turns frame lengths into running end offsets: lengths {0, 1, 127} become ends {0, 1, 128}.
    auto running = [](std::vector<std::uint64_t> lengths) {
        std::uint64_t end = 0;
        for (auto& length : lengths) {
            end += length;
            length = end;
        }
        return lengths;
    };
    // Each neighbouring pair straddles a varint width: 127 and 128 take one and two bytes, 16,383
    // and 16,384 two and three, 2,097,151 and 2,097,152 three and four.
    std::vector<std::uint64_t> widths = running({0, 1, 127, 128, 16'383, 16'384, 2'097'151, 2'097'152, 5});
    // 3000 one-byte frames give a long table of one-byte varints; 300 frames of 20,000 bytes need
    // a three-byte varint each and total exactly 6,000,000 bytes.
    std::vector<std::uint64_t> many_small = running(std::vector<std::uint64_t>(3000, 1));
    std::vector<std::uint64_t> many_long = running(std::vector<std::uint64_t>(300, 20'000));
    // Accepted: an empty chunk, and a buffer three bytes longer than the last end, whose extra
    // bytes are not written. Refused: ends that decrease ({5, 4}, or 5 after 2,000,000), an end
    // past the buffer (9 in 8 bytes), and a first end far beyond a 5-byte buffer.
    for (const Case& c : std::vector<Case>{{{}, 0, true},
                                           {widths, widths.back(), true},
                                           {widths, widths.back() + 3, true},
                                           {many_small, 3000, true},
                                           {many_long, 6'000'000, true},
                                           {{5, 4}, 5, false},
                                           {{5, 9}, 8, false},
                                           {{1'000'000, 2'000'000, 5}, 2'000'000, false},
                                           {{~0ull - 9, 5}, 5, false}}) {
        SealedChunk chunk;
        // The constructor argument only reserves room; the buffer starts empty and the loop pushes
        // byte_count bytes, byte i being the low eight bits of i * 31 + 7.
        auto bytes = std::make_shared<ByteBuffer>(c.byte_count);
        for (std::size_t i = 0; i < c.byte_count; ++i) {
            bytes->push(static_cast<std::uint8_t>(i * 31 + 7));
        }
        chunk.bytes = bytes;
        chunk.frame_ends = std::make_shared<const FrameEnds>(c.ends);
        chunk.frame_count = c.ends.size();
        chunk.chunk_index = 3;
        chunk.token = 4;
        ByteBuffer file;
        // Six prefix bytes before the record check that returned offsets count from the start of
        // the output, not from the record.
        file.append(std::string_view("prefix"));
        BufferOutput out(file);
        auto written = write_chunk(out, chunk);
        std::string label = "case of " + std::to_string(c.ends.size()) + " ends";
        // A refused boundary must fail with InvalidData and this exact message, and the case ends
        // there.
        if (!c.valid) {
            ASSERT_FALSE(written.ok()) << label;
            EXPECT_EQ(written.error().kind, StorageErrorKind::InvalidData);
            EXPECT_EQ(written.error().message, "invalid frame boundary");
            continue;
        }
        ASSERT_TRUE(written.ok()) << label;
        // The expected table holds each frame's length, the difference between consecutive ends,
        // as a varint: ends {0, 1, 128} give the bytes 00 01 7f.
        ByteBuffer expected_table;
        std::uint64_t previous = 0;
        for (std::uint64_t end : c.ends) {
            write_uleb128(expected_table, end - previous);
            previous = end;
        }
        auto record = testing::read_record(file.bytes(), 6);
        // Frame bytes stop at the last end, so an empty chunk has none.
        std::uint64_t frame_bytes = c.ends.empty() ? 0 : c.ends.back();
        ASSERT_EQ(record.payload.size(), expected_table.size() + frame_bytes) << label;
        EXPECT_EQ(record.payload.substr(0, expected_table.size()), as_string(expected_table.bytes())) << label;
        EXPECT_EQ(record.payload.substr(expected_table.size()),
                  std::string(reinterpret_cast<const char*>(bytes->data()), frame_bytes))
            << label;
        EXPECT_EQ(record.item_count, c.ends.size());
        // first_frame_offset is where the first frame's bytes begin in the output: after the
        // prefix, the record header and the length table.
        EXPECT_EQ(written->first_frame_offset, 6 + RECORD_HEADER_SIZE + expected_table.size());
        EXPECT_EQ(written->payload_len, record.payload.size());
        // The returned CRC covers the whole payload, table and frame bytes alike, and is
        // recomputed with the portable path.
        EXPECT_EQ(written->payload_crc, crc32_update_portable(0, bytes_of(record.payload))) << label;
    }
}

TEST(ContainerFormat, HeaderPayloadIsAMapOfTraceIdAndTimestamp) {
    ByteBuffer payload = encode_header_payload("trc_X", 12.5);
    // Entry order is checked, so the map must be written with trace_id before timestamp.
    testing::Msg header = decode_msgpack(payload.bytes());
    ASSERT_EQ(header.entries.size(), 2u);
    EXPECT_EQ(header.entries[0].first.text, "trace_id");
    EXPECT_EQ(header.entries[0].second.text, "trc_X");
    EXPECT_EQ(header.entries[1].first.text, "timestamp");
    // The timestamp is encoded as a MessagePack float.
    EXPECT_EQ(header.entries[1].second.type, testing::Msg::Type::Float);
    EXPECT_EQ(header.entries[1].second.real, 12.5);
}

// stores hold pointers into frames, so frames must be filled before the stores take addresses; a
// later emplace_back could reallocate and leave those pointers dangling.
struct Built {
    std::vector<VectorFrames> frames;
    std::vector<ThreadFrames> stores;
    // tokens ties each store name to the thread token that keys its records; a store without one
    // fails the build.
    ThreadTokens tokens;
};

// Every container built here shares one trace id and timestamp; values, thread records and the
// one-byte metadata can be given per test.
StorageResult<ByteBuffer> build(const Built& b, std::span<const SharedValue> values = {},
                                std::span<const ThreadRecord> threads = {}, std::string_view metadata = "\x80") {
    return build_container_bytes("trc_BUILT", 3.25, b.stores, b.tokens, values, threads, bytes_of(metadata));
}

TEST(ContainerBuilder, EmptyTraceStillHasEveryPart) {
    Built b;
    b.frames.emplace_back(std::vector<std::string>{});
    b.frames.emplace_back(std::vector<std::string>{});
    // The parsed container keys frames and thread records by token, not by store name.
    b.stores = {{"native_1", &b.frames[0]}, {"native_2", &b.frames[1]}};
    b.tokens = {{"native_1", 1}, {"native_2", 2}};
    std::vector<ThreadRecord> threads(2);
    threads[0].token = 1;
    threads[0].description.append(std::string_view("\x81\xa1t\x01"));
    threads[1].token = 2;
    threads[1].description.append(std::string_view("\x81\xa1t\x02"));
    auto bytes = build(b, {}, threads);
    ASSERT_TRUE(bytes.ok());
    auto c = parse_container(bytes->bytes());
    EXPECT_EQ(c.trace_id, "trc_BUILT");
    EXPECT_EQ(c.timestamp, 3.25);
    EXPECT_EQ(c.thread_order, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(c.frames[1].empty());
    EXPECT_EQ(c.metadata, "\x80");
    // Kind 2 marks thread records, numbered by sequence from 0, and kind 3 the metadata record,
    // which follows them.
    ASSERT_EQ(c.records.size(), 3u);  // two threads and the metadata; never the index itself
    EXPECT_EQ(c.records[0].kind, 2);
    EXPECT_EQ(c.records[0].sequence, 0u);
    EXPECT_EQ(c.records[1].sequence, 1u);
    EXPECT_EQ(c.records[2].kind, 3);
    EXPECT_EQ(c.thread_records[2], "\x81\xa1t\x02");
}

TEST(ContainerBuilder, ChunksFollowTheSealThreshold) {
    // 8 frames of 65,536 bytes total exactly 524,288: one chunk. One more
    // byte: a second chunk with index 1.
    std::string big(65'536, 'b');
    // Runs the same build twice: with exactly eight full frames, then with a ninth frame of one
    // byte.
    for (bool one_more : {false, true}) {
        Built b;
        std::vector<std::string> frames(8, big);
        if (one_more) {
            frames.push_back("z");
        }
        b.frames.emplace_back(frames);
        b.stores = {{"native_9", &b.frames[0]}};
        b.tokens = {{"native_9", 9}};
        ByteBuffer sums;
        // The last argument collects the checksum file for the chunks.
        auto bytes = build_container_bytes("trc_BUILT", 3.25, b.stores, b.tokens, {}, {}, bytes_of("\x80"), &sums);
        ASSERT_TRUE(bytes.ok());
        auto c = parse_container(bytes->bytes());
        // The payload CRC the record leaves out is in the checksum file.
        EXPECT_EQ(check_chunk_sums(bytes->bytes(), sums.bytes()), one_more ? 2u : 1u);
        std::vector<int> kinds;
        for (const auto& record : c.records) {
            kinds.push_back(record.kind);
        }
        // Kind 1 marks chunk records, one per sealed chunk, followed by the metadata record; no
        // thread records are given here.
        EXPECT_EQ(kinds, (one_more ? std::vector<int>{1, 1, 3} : std::vector<int>{1, 3}));
        EXPECT_EQ(c.records[0].item_count, 8u);
        EXPECT_EQ(c.records[0].payload_crc, 0u);  // chunks carry no payload CRC
        // The metadata record, unlike chunks, carries a nonzero payload CRC.
        EXPECT_NE(c.records.back().payload_crc, 0u);
        if (one_more) {
            // The second chunk's sequence is its chunk index, 1, and its token is the store's
            // token 9.
            EXPECT_EQ(c.records[1].sequence, 1u);
            EXPECT_EQ(c.records[1].token, 9u);
        }
        EXPECT_EQ(c.frames[9], frames);
    }
}

TEST(ContainerBuilder, ValuesComeFirstWithTheirIdAsSequence) {
    Built b;
    b.frames.emplace_back(std::vector<std::string>{"\x01", "\x02"});
    b.stores = {{"ident_5", &b.frames[0]}};
    b.tokens = {{"ident_5", 5}};
    auto value = [](std::string_view text) {
        auto bytes = std::make_shared<ByteBuffer>();
        bytes->append(text);
        return SharedBytes(bytes);
    };
    // Ids are given as 41 then 7, and the records keep that order rather than sorting by id.
    std::vector<SharedValue> values{{41, value("\xa3" "abc")}, {7, value("\xc4\x01x")}};
    auto bytes = build(b, values);
    ASSERT_TRUE(bytes.ok());
    auto c = parse_container(bytes->bytes());
    ASSERT_GE(c.records.size(), 2u);
    // Value records have kind 5, carry their id as sequence and no thread token, and come before
    // every other record.
    EXPECT_EQ(c.records[0].kind, 5);
    EXPECT_EQ(c.records[0].sequence, 41u);
    EXPECT_EQ(c.records[0].token, 0u);
    EXPECT_EQ(c.records[1].sequence, 7u);
    EXPECT_EQ(c.values[41], "\xa3" "abc");
    EXPECT_EQ(c.frames[5], (std::vector<std::string>{"\x01", "\x02"}));

    // The footer points at the index, whose item count is the records listed.
    std::span<const std::uint8_t> all = bytes->bytes();
    // The 8-byte little-endian field 16 bytes from the end holds the total container length.
    EXPECT_EQ(testing::le(all, all.size() - 16, 8), all.size());
    // The index record has kind 4, at the same offset 4 as in every record header.
    EXPECT_EQ(all[c.index_offset + 4], 4);
    // The index header's item count at offset 20 equals the number of records parsed, so the index
    // lists every record but itself.
    EXPECT_EQ(testing::le(all, c.index_offset + 20, 4), c.records.size());
}

TEST(ContainerBuilder, MissingTokenAndUnreadableFramesFail) {
    Built b;
    b.frames.emplace_back(std::vector<std::string>{"a"});
    b.stores = {{"native_77", &b.frames[0]}};
    auto missing = build(b);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, StorageErrorKind::InvalidInput);
    EXPECT_EQ(missing.error().message, "missing v3 thread token for native_77");

    // A store whose writer failed cannot be read.
    testing::TempDir dir;
    // A real file-backed capture, so finishing it closes an actual writer under the store.
    auto capture = TraceCapture::for_trace(dir.db(), "trc_F", 0, testing::test_runtime());
    FrameStore store(capture, 1);
    ASSERT_TRUE(store.append_serialized(bytes_of("x")).ok());
    // Finishing the capture before the store seals closes its writer; the seal of the pending
    // frame then fails and the store keeps that failure.
    ASSERT_TRUE(capture->finish({}, ByteBuffer(), {}).ok());
    ASSERT_FALSE(store.seal().ok());
    Built failed;
    failed.stores = {{"native_1", &store}};
    failed.tokens = {{"native_1", 1}};
    // Building from that store reports the store's failure, the capture's message after a prefix.
    auto unreadable = build(failed);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message, "frame store writer failed: trace writer closed");
}

}  // namespace
}  // namespace vemo
