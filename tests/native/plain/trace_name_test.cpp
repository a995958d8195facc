/*
 * Checks that a trace's name comes out the same from an index built as records are appended and
 * from decoding the frames themselves. A test start gives "Class.test" or just "test", and a
 * request followed by an integer status gives "status METHOD path". The Frames adapter feeds each
 * appended record both into the index, through collect_name_observations and merge, and into a
 * list read through the FrameSequence interface. name_of checks that both roads agree. Further
 * tests cover which frames are relevant, an index that is absent, malformed records, the text of
 * str and ext values, and msgpack's nesting limit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/msgpack_read.h"
#include "base/msgpack_write.h"
#include "storage/trace_name.h"

namespace vemo {
namespace {

using Entry = std::pair<std::string, std::function<void(ByteBuffer&)>>;

// Writes a msgpack map header for the entry count, then each key followed by whatever its callback
// writes, in order.
ByteBuffer record(const std::vector<Entry>& entries) {
    ByteBuffer out;
    msgpack::write_map_header(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& [key, write] : entries) {
        msgpack::write_str(out, key);
        write(out);
    }
    return out;
}

// The text is captured by value so the callback outlives its argument.
std::function<void(ByteBuffer&)> str(std::string text) {
    return [text](ByteBuffer& out) { msgpack::write_str(out, text); };
}
std::function<void(ByteBuffer&)> integer(std::int64_t n) {
    return [n](ByteBuffer& out) { msgpack::write_int(out, n); };
}

// test_class is added only when given, which is how the class-less name case is built.
ByteBuffer start_test(std::optional<std::string> test_class, std::string name) {
    std::vector<Entry> entries = {{"type", str("start_test")}, {"test_name", str(std::move(name))}};
    if (test_class) {
        entries.emplace_back("test_class", str(*test_class));
    }
    return record(entries);
}
ByteBuffer request(std::string method, std::string path) {
    return record({{"type", str("django_request")}, {"method", str(std::move(method))}, {"path_info", str(std::move(path))}});
}
ByteBuffer response(std::function<void(ByteBuffer&)> status) {
    return record({{"type", str("django_response")}, {"status_code", std::move(status)}});
}
ByteBuffer frame() { return record({{"type", str("frame")}, {"event", str("call")}}); }

// A thread's records as the two naming roads see them: through the index
// the appends built, and decoded from the frames.
class Frames final : public FrameSequence {
public:
    // The record's types and bytes go through collect_name_observations as a one-element batch,
    // starting at records_.size(), before the record is stored. That makes the observation's
    // position equal the new frame's index. A reset index stays absent after merge.
    void append(ByteBuffer record, std::string type) {
        std::vector<ByteBuffer> batch;
        ByteBuffer copy;
        copy.append(std::span<const std::uint8_t>(record.data(), record.size()));
        batch.push_back(std::move(copy));
        std::vector<std::string> types{type};
        TraceNameIndex::merge(index, collect_name_observations(batch, types, records_.size()));
        records_.push_back(std::move(record));
    }
    // These overrides read straight from records_; the scratch buffer is unused because every
    // frame is already contiguous.
    StorageResult<std::uint64_t> readable_frame_count() const override { return records_.size(); }
    StorageResult<std::uint64_t> frame_len(std::uint64_t i) const override { return records_[i].size(); }
    StorageResult<std::span<const std::uint8_t>> frame(std::uint64_t i, ByteBuffer&) const override {
        return std::span<const std::uint8_t>(records_[i].data(), records_[i].size());
    }
    std::uint64_t count() const { return records_.size(); }

    // Starts engaged and empty; resetting it stands for an index that is no longer kept.
    std::optional<TraceNameIndex> index{std::in_place};

private:
    std::vector<ByteBuffer> records_;
};

// Both roads must give the same name.
std::optional<std::string> name_of(const Frames& frames) {
    std::optional<std::string> decoded = name_from_frames(frames, frames.count());
    if (frames.index) {
        EXPECT_EQ(name_from_index(*frames.index, frames.count()), decoded);
    }
    return decoded;
}

// Up to six frames all count; beyond that, only the first three and last three do. For example, 7
// gives 0, 1, 2, 4, 5, 6.
TEST(TraceName, RelevantFramesAreTheFirstAndLastThree) {
    EXPECT_EQ(relevant_frame_indices(0), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(relevant_frame_indices(2), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(relevant_frame_indices(5), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(relevant_frame_indices(7), (std::vector<std::uint64_t>{0, 1, 2, 4, 5, 6}));
}

TEST(TraceName, TestsAndRequestsNameTheirTrace) {
    struct Case {
        const char* what;
        std::vector<std::pair<ByteBuffer, std::string>> records;
        std::optional<std::string> name;
    };
    std::vector<Case> cases;
    cases.push_back({"test with class", {}, "TestCart.test_total"});
    cases.back().records.emplace_back(start_test("TestCart", "test_total"), "start_test");
    cases.back().records.emplace_back(frame(), "frame");
    cases.push_back({"test without class", {}, "test_total"});
    cases.back().records.emplace_back(start_test(std::nullopt, "test_total"), "start_test");
    // With two responses, the later status, 200, is the one in the name.
    cases.push_back({"request", {}, "200 GET /orders/"});
    cases.back().records.emplace_back(request("GET", "/orders/"), "django_request");
    cases.back().records.emplace_back(frame(), "frame");
    cases.back().records.emplace_back(response(integer(302)), "django_response");
    cases.back().records.emplace_back(response(integer(200)), "django_response");
    // A status written as a string gives no name.
    cases.push_back({"status as text", {}, std::nullopt});
    cases.back().records.emplace_back(request("GET", "/orders/"), "django_request");
    cases.back().records.emplace_back(response(str("200")), "django_response");
    // In seven records the start_test sits at index 3, which is not among the relevant indices 0,
    // 1, 2, 4, 5, 6, so nothing names the trace.
    cases.push_back({"test start in the middle", {}, std::nullopt});
    for (int i = 0; i < 3; ++i) {
        cases.back().records.emplace_back(frame(), "frame");
    }
    cases.back().records.emplace_back(start_test("TestCart", "test_total"), "start_test");
    for (int i = 0; i < 3; ++i) {
        cases.back().records.emplace_back(frame(), "frame");
    }
    for (Case& c : cases) {
        Frames frames;
        for (auto& [bytes, type] : c.records) {
            frames.append(std::move(bytes), type);
        }
        EXPECT_EQ(name_of(frames), c.name) << c.what;
    }
}

TEST(TraceName, AnOverfullIndexIsAbsentAndTheFramesStillNameTheTrace) {
    Frames frames;
    std::vector<ByteBuffer> batch;
    std::vector<std::string> types;
    for (int i = 0; i < 65; ++i) {
        batch.push_back(start_test("TestCart", "test_" + std::to_string(i)));
        types.emplace_back("start_test");
    }
    // A batch of 65 start_test records yields no observations at all.
    EXPECT_FALSE(collect_name_observations(batch, types, 0).has_value());
    frames.index.reset();
    frames.append(start_test("TestCart", "test_total"), "start_test");
    EXPECT_FALSE(frames.index.has_value());  // once absent, it stays absent
    EXPECT_EQ(name_of(frames), "TestCart.test_total");
}

TEST(TraceName, MalformedRecordsNameNothing) {
    Frames frames;
    // Dropping the last two bytes leaves a truncated map; the second record is a bare string
    // rather than a map. Neither may name the trace.
    ByteBuffer truncated = start_test("TestCart", "test_total");
    ByteBuffer cut;
    cut.append(std::span<const std::uint8_t>(truncated.data(), truncated.size() - 2));
    frames.append(std::move(cut), "start_test");
    ByteBuffer not_a_map;
    msgpack::write_str(not_a_map, "start_test");
    frames.append(std::move(not_a_map), "start_test");
    EXPECT_EQ(name_of(frames), std::nullopt);
}

TEST(TraceName, TextOfStrAndSurrogateExtension) {
    // Parses a single value header and asks name_text for its text.
    auto text_of = [](const ByteBuffer& value) {
        msgpack::Reader reader(std::span<const std::uint8_t>(value.data(), value.size()));
        msgpack::ValueHeader header;
        EXPECT_TRUE(reader.header(header));
        return msgpack::name_text(header);
    };
    ByteBuffer plain;
    msgpack::write_str(plain, "caf\xc3\xa9");
    EXPECT_EQ(text_of(plain), "caf\xc3\xa9");
    ByteBuffer invalid;
    msgpack::write_str(invalid, "\xff");
    // A str holding invalid UTF-8 gives no text.
    EXPECT_EQ(text_of(invalid), std::nullopt);
    ByteBuffer surrogate;
    const std::string payload = "a\xed\xb3\xbf" "b\xff";  // a, lone U+DCFF, b, an invalid byte
    msgpack::write_ext_header(surrogate, 10, static_cast<std::uint32_t>(payload.size()));
    surrogate.append(payload);
    // For the ext type 10 payload, the lone surrogate is spelled as an escape and the invalid byte
    // is replaced, while a and b pass through unchanged.
    EXPECT_EQ(text_of(surrogate), "a\\udcffb\xef\xbf\xbd");
    ByteBuffer number;
    msgpack::write_int(number, 7);
    // A non-text value such as an integer gives no text.
    EXPECT_EQ(text_of(number), std::nullopt);
}

TEST(MsgpackRead, NestingBeyondTheLimitIsNotWellFormed) {
    auto nested = [](std::size_t depth) {
        ByteBuffer out;
        for (std::size_t i = 0; i < depth; ++i) {
            msgpack::write_array_header(out, 1);
        }
        msgpack::write_nil(out);
        return out;
    };
    // 1024 nested one-element arrays around a nil are accepted and 1025 are rejected, so the limit
    // is exactly 1024 levels.
    ByteBuffer ok = nested(1024);
    ByteBuffer deep = nested(1025);
    EXPECT_TRUE(msgpack::well_formed({ok.data(), ok.size()}));
    EXPECT_FALSE(msgpack::well_formed({deep.data(), deep.size()}));
}

}  // namespace
}  // namespace vemo
