// A small, strict reader of version 3 trace containers for the native tests:
// it checks every magic, length and CRC, and returns each thread's frames in
// index order. It throws std::runtime_error naming what is wrong. Test code
// only; the product's reader is the host package's vemo.trace.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/container_format.h"
#include "storage/crc32.h"

namespace vemo::testing {

// A decoded MessagePack value (only what containers hold).
struct Msg {
    // One struct holds every decoded type, and only the fields that fit `type` are set. Nil is the
    // default. Positive integers set `uint`. Negative fixints set `sint` and clear `is_unsigned`.
    enum class Type { Nil, Bool, Int, Float, Str, Bin, Array, Map, Ext } type = Type::Nil;
    bool boolean = false;
    std::int64_t sint = 0;
    std::uint64_t uint = 0;
    bool is_unsigned = true;
    double real = 0;
    std::string text;  // Str, Bin, Ext payload
    std::int8_t ext_type = 0;
    std::vector<Msg> items;                        // Array
    std::vector<std::pair<Msg, Msg>> entries;      // Map

    // Linear search that returns the first entry with a Str key equal to `key`. A missing key
    // throws, naming it.
    const Msg& at(const std::string& key) const {
        for (const auto& [k, v] : entries) {
            if (k.type == Type::Str && k.text == key) {
                return v;
            }
        }
        throw std::runtime_error("missing key " + key);
    }
};

class MsgReader {
public:
    // The span is not owned, so the bytes must outlive the reader. Reading starts at offset 0.
    explicit MsgReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool at_end() const { return pos_ == bytes_.size(); }
    std::size_t position() const { return pos_; }

    // Decodes one value at the current position and advances past it, recursing for arrays and
    // maps. For example, 0x92 starts a two-item array, 0xa5 a five-byte string, and 0xff is the
    // integer −1.
    Msg read() {
        std::uint8_t b = byte();
        Msg m;
        if (b <= 0x7f) { m.type = Msg::Type::Int; m.uint = b; return m; }
        // Bytes 0xe0 to 0xff are negative fixints. The int8 cast maps them to −32 through −1.
        if (b >= 0xe0) { m.type = Msg::Type::Int; m.is_unsigned = false; m.sint = static_cast<std::int8_t>(b); return m; }
        if ((b & 0xf0) == 0x80) { return map(b & 0x0f); }
        if ((b & 0xf0) == 0x90) { return array(b & 0x0f); }
        if ((b & 0xe0) == 0xa0) { return str(b & 0x1f, Msg::Type::Str); }
        switch (b) {
            case 0xc0: return m;
            case 0xc2: m.type = Msg::Type::Bool; return m;
            case 0xc3: m.type = Msg::Type::Bool; m.boolean = true; return m;
            case 0xc4: return str(be(1), Msg::Type::Bin);
            case 0xc5: return str(be(2), Msg::Type::Bin);
            case 0xc6: return str(be(4), Msg::Type::Bin);
            case 0xc7: return ext(be(1));
            case 0xc8: return ext(be(2));
            case 0xc9: return ext(be(4));
            // A float64 is 8 big-endian bytes whose bit pattern is copied into the double with
            // memcpy.
            case 0xcb: { std::uint64_t v = be(8); m.type = Msg::Type::Float; std::memcpy(&m.real, &v, 8); return m; }
            case 0xcc: m.type = Msg::Type::Int; m.uint = be(1); return m;
            case 0xcd: m.type = Msg::Type::Int; m.uint = be(2); return m;
            case 0xce: m.type = Msg::Type::Int; m.uint = be(4); return m;
            case 0xcf: m.type = Msg::Type::Int; m.uint = be(8); return m;
            // Fixed-size ext formats carry 1, 2, 4, 8 or 16 data bytes after their type byte.
            case 0xd4: return ext(1);
            case 0xd5: return ext(2);
            case 0xd6: return ext(4);
            case 0xd7: return ext(8);
            case 0xd8: return ext(16);
            case 0xd9: return str(be(1), Msg::Type::Str);
            case 0xda: return str(be(2), Msg::Type::Str);
            case 0xdb: return str(be(4), Msg::Type::Str);
            case 0xdc: return array(be(2));
            case 0xdd: return array(be(4));
            case 0xde: return map(be(2));
            case 0xdf: return map(be(4));
            // The signed int8 to int64 formats, float32 and any other unlisted byte are rejected,
            // naming the byte in decimal.
            default: throw std::runtime_error("unsupported msgpack byte " + std::to_string(b));
        }
    }

private:
    std::uint8_t byte() {
        // Every read goes through here, so truncated input throws instead of reading past the
        // span.
        if (pos_ >= bytes_.size()) throw std::runtime_error("msgpack ends early");
        return bytes_[pos_++];
    }
    std::uint64_t be(int n) {
        std::uint64_t v = 0;
        // Reads `n` bytes as a big-endian number. For example, bytes 0x01 0x02 give 258.
        for (int i = 0; i < n; ++i) v = v << 8 | byte();
        return v;
    }
    Msg str(std::uint64_t n, Msg::Type type) {
        // Comparing against the remaining size avoids overflowing `pos_ + n` when a corrupt length
        // is huge.
        if (bytes_.size() - pos_ < n) throw std::runtime_error("msgpack ends early");
        Msg m;
        m.type = type;
        m.text.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
        pos_ += n;
        return m;
    }
    Msg ext(std::uint64_t n) {
        // In an ext value, the type byte follows the length and comes before the data.
        std::int8_t type = static_cast<std::int8_t>(byte());
        Msg m = str(n, Msg::Type::Ext);
        m.ext_type = type;
        return m;
    }
    Msg array(std::uint64_t n) {
        Msg m;
        m.type = Msg::Type::Array;
        for (std::uint64_t i = 0; i < n; ++i) m.items.push_back(read());
        return m;
    }
    Msg map(std::uint64_t n) {
        Msg m;
        m.type = Msg::Type::Map;
        for (std::uint64_t i = 0; i < n; ++i) {
            // The key is read into its own variable first because the order in which function
            // arguments are evaluated is unspecified. Reading both inside emplace_back could swap
            // key and value.
            Msg k = read();
            m.entries.emplace_back(std::move(k), read());
        }
        return m;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

inline Msg decode_msgpack(std::span<const std::uint8_t> bytes) {
    MsgReader reader(bytes);
    Msg m = reader.read();
    if (!reader.at_end()) throw std::runtime_error("trailing bytes after msgpack value");
    return m;
}
inline Msg decode_msgpack(const std::string& bytes) {
    return decode_msgpack(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Reads `n` bytes at `at` as a little-endian number, after checking they lie inside the span. For
// example, bytes 0x34 0x12 with n = 2 give 0x1234.
inline std::uint64_t le(std::span<const std::uint8_t> bytes, std::size_t at, int n) {
    if (at + n > bytes.size()) throw std::runtime_error("container ends early");
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | bytes[at + i];
    return v;
}

// One record as laid out in the file. `offset` is where its header starts, and `payload` is a copy
// of its checked payload bytes.
struct ParsedRecord {
    std::uint64_t offset = 0;
    int kind = 0;
    std::uint32_t token = 0;
    std::uint64_t sequence = 0;
    std::uint32_t item_count = 0;
    std::uint32_t payload_crc = 0;
    std::string payload;
};

// Everything parse_container extracts. `frames` joins each token's spans in the order the index
// lists them.
struct ParsedContainer {
    std::string trace_id;
    double timestamp = 0;
    std::vector<ParsedRecord> records;                       // in file order, index excluded
    std::map<std::uint32_t, std::vector<std::string>> frames;  // token -> frames
    std::vector<std::uint32_t> thread_order;                 // tokens as "threads" lists them
    std::map<std::uint32_t, std::string> thread_records;     // token -> description
    std::map<std::uint32_t, std::string> values;            // id -> encoded value
    std::string metadata;
    Msg index;
    std::uint64_t index_offset = 0;
};

// Reads one record at `at`; checks its magic, lengths and CRCs.
inline ParsedRecord read_record(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    // Header layout: a 4-byte magic, kind at byte 4, zero padding at bytes 5–7, token at 8,
    // sequence at 12, item count at 20, the payload length twice at 24 and 28, the payload CRC at
    // 32, and at 36 a CRC over bytes 0–35.
    if (at + RECORD_HEADER_SIZE > bytes.size()) throw std::runtime_error("record header ends early");
    auto header = bytes.subspan(at, RECORD_HEADER_SIZE);
    if (std::memcmp(header.data(), "VR3\0", 4) != 0) throw std::runtime_error("bad record magic");
    if (header[5] != 0 || header[6] != 0 || header[7] != 0) throw std::runtime_error("record padding not zero");
    if (crc32(header.subspan(0, 36)) != le(header, 36, 4)) throw std::runtime_error("record header CRC mismatch");
    ParsedRecord r;
    r.offset = at;
    r.kind = header[4];
    r.token = static_cast<std::uint32_t>(le(header, 8, 4));
    r.sequence = le(header, 12, 8);
    r.item_count = static_cast<std::uint32_t>(le(header, 20, 4));
    std::uint64_t len = le(header, 24, 4);
    if (len != le(header, 28, 4)) throw std::runtime_error("record lengths differ");
    r.payload_crc = static_cast<std::uint32_t>(le(header, 32, 4));
    if (at + RECORD_HEADER_SIZE + len > bytes.size()) throw std::runtime_error("record payload ends early");
    auto payload = bytes.subspan(at + RECORD_HEADER_SIZE, len);
    // Chunk records (kind 1) must store 0 as their payload CRC. Every other kind must store the
    // CRC of its payload.
    if (r.kind == 1) {
        if (r.payload_crc != 0) throw std::runtime_error("chunk payload CRC not zero");
    } else if (crc32(payload) != r.payload_crc) {
        throw std::runtime_error("record payload CRC mismatch");
    }
    r.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    return r;
}

// The frames of a chunk record's payload.
inline std::vector<std::string> chunk_frames(const ParsedRecord& chunk) {
    // The payload begins with `item_count` lengths, each using 7 bits per byte, low bits first,
    // with the high bit meaning more follows. For example, 0xAC 0x02 gives 44 + 2·128 = 300. The
    // frames follow back to back.
    std::vector<std::uint64_t> lengths;
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < chunk.item_count; ++i) {
        std::uint64_t v = 0;
        int shift = 0;
        while (true) {
            if (pos >= chunk.payload.size()) throw std::runtime_error("length table ends early");
            auto b = static_cast<std::uint8_t>(chunk.payload[pos++]);
            v |= std::uint64_t{b & 0x7fu} << shift;
            if ((b & 0x80) == 0) break;
            shift += 7;
        }
        lengths.push_back(v);
    }
    std::vector<std::string> frames;
    for (std::uint64_t n : lengths) {
        if (chunk.payload.size() - pos < n) throw std::runtime_error("chunk frames end early");
        frames.push_back(chunk.payload.substr(pos, n));
        pos += n;
    }
    // The lengths must account for the payload exactly, with no leftover bytes.
    if (pos != chunk.payload.size()) throw std::runtime_error("chunk has trailing bytes");
    return frames;
}

inline void read_file_header(std::span<const std::uint8_t> bytes, ParsedContainer& c, std::uint64_t& at) {
    // Fixed header: an 8-byte magic, version 3 at bytes 8–9, byte 10 equal to 2, zeros at byte 11
    // and bytes 12–15, the payload length at 16 and the payload CRC at 20.
    if (bytes.size() < FILE_HEADER_SIZE || std::memcmp(bytes.data(), "VEMOTRC3", 8) != 0)
        throw std::runtime_error("bad magic");
    if (le(bytes, 8, 2) != 3 || bytes[10] != 2 || bytes[11] != 0 || le(bytes, 12, 4) != 0)
        throw std::runtime_error("bad version");
    std::uint64_t len = le(bytes, 16, 4);
    if (FILE_HEADER_SIZE + len > bytes.size()) throw std::runtime_error("header payload ends early");
    auto payload = bytes.subspan(FILE_HEADER_SIZE, len);
    if (crc32(payload) != le(bytes, 20, 4)) throw std::runtime_error("header payload CRC mismatch");
    Msg header = decode_msgpack(payload);
    // The payload must be a two-entry map with keys "trace_id" then "timestamp", in that order.
    if (header.entries.size() != 2 || header.entries[0].first.text != "trace_id" ||
        header.entries[1].first.text != "timestamp")
        throw std::runtime_error("bad header payload");
    c.trace_id = header.entries[0].second.text;
    c.timestamp = header.entries[1].second.real;
    // Leaves `at` at the first byte after the header payload, which is where the first record must
    // start.
    at = FILE_HEADER_SIZE + len;
}

inline ParsedContainer parse_container(std::span<const std::uint8_t> bytes) {
    ParsedContainer c;
    std::uint64_t at = 0;
    read_file_header(bytes, c, at);
    if (bytes.size() < at + FOOTER_SIZE) throw std::runtime_error("no footer");
    // Footer layout: an 8-byte magic, the index offset at 8, the whole file length at 16, a CRC of
    // bytes 0–23 at 24, and zero at 28.
    auto footer = bytes.subspan(bytes.size() - FOOTER_SIZE);
    if (std::memcmp(footer.data(), "VEMOEND3", 8) != 0) throw std::runtime_error("bad footer magic");
    if (crc32(footer.subspan(0, 24)) != le(footer, 24, 4) || le(footer, 28, 4) != 0)
        throw std::runtime_error("footer CRC mismatch");
    if (le(footer, 16, 8) != bytes.size()) throw std::runtime_error("footer length mismatch");
    c.index_offset = le(footer, 8, 8);
    ParsedRecord index = read_record(bytes, c.index_offset);
    if (index.kind != 4) throw std::runtime_error("footer does not point at the index");
    // The index record (kind 4) must end exactly where the footer begins.
    if (index.offset + RECORD_HEADER_SIZE + index.payload.size() + FOOTER_SIZE != bytes.size())
        throw std::runtime_error("bytes between the index and the footer");
    c.index = decode_msgpack(index.payload);
    const Msg& listed = c.index.at("records");
    if (listed.items.size() != index.item_count) throw std::runtime_error("index item count mismatch");
    // Records lie back to back from the header payload to the index.
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::vector<std::string>> chunks;
    for (const Msg& entry : listed.items) {
        // Each "records" entry is [kind, offset, payload length, token, sequence, item count].
        // Every field must match the record found at that offset.
        ParsedRecord r = read_record(bytes, entry.items.at(1).uint);
        // Records must follow one another with no gaps. `at` starts after the header and moves to
        // the end of each record.
        if (r.offset != at) throw std::runtime_error("records are not back to back");
        if (static_cast<std::uint64_t>(r.kind) != entry.items.at(0).uint ||
            r.payload.size() != entry.items.at(2).uint || r.token != entry.items.at(3).uint ||
            r.sequence != entry.items.at(4).uint || r.item_count != entry.items.at(5).uint)
            throw std::runtime_error("index entry does not match its record");
        at = r.offset + RECORD_HEADER_SIZE + r.payload.size();
        switch (r.kind) {
            // Chunks are keyed by (token, sequence) for the span lookup below. A value record's id
            // is its sequence number.
            case 1: chunks[{r.token, r.sequence}] = chunk_frames(r); break;
            case 2: c.thread_records[r.token] = r.payload; break;
            case 3: c.metadata = r.payload; break;
            case 5: c.values[static_cast<std::uint32_t>(r.sequence)] = r.payload; break;
            default: throw std::runtime_error("unexpected record kind");
        }
        c.records.push_back(std::move(r));
    }
    // The last listed record must end exactly at the index, so no unlisted bytes are hidden before
    // it.
    if (at != c.index_offset) throw std::runtime_error("unlisted bytes before the index");
    // "threads" maps each token to spans of [chunk sequence, start, count]. `thread_order` keeps
    // the map's order.
    for (const auto& [token_msg, spans] : c.index.at("threads").entries) {
        auto token = static_cast<std::uint32_t>(token_msg.uint);
        c.thread_order.push_back(token);
        auto& frames = c.frames[token];
        for (const Msg& span : spans.items) {
            auto chunk = chunks.find({token, span.items.at(0).uint});
            if (chunk == chunks.end()) throw std::runtime_error("span names a missing chunk");
            std::uint64_t start = span.items.at(1).uint, count = span.items.at(2).uint;
            if (start + count > chunk->second.size()) throw std::runtime_error("span beyond its chunk");
            for (std::uint64_t i = start; i < start + count; ++i) frames.push_back(chunk->second[i]);
        }
    }
    return c;
}

inline ParsedContainer parse_container(const std::string& bytes) {
    return parse_container(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Checks a container's checksum file (storage/chunk_sums.h) against the
// container: its own CRC, the container's length and header, and one entry
// per chunk record, in file order, with that record's payload CRC. Returns
// the number of chunks; throws std::runtime_error naming what is wrong.
inline std::size_t check_chunk_sums(std::span<const std::uint8_t> container, std::span<const std::uint8_t> sums) {
    // Sums layout: an 8-byte magic, the container length at 8, the header payload CRC at 16, the
    // entry count at 20, then 16-byte entries from byte 24 (offset 8, length 4, CRC 4), and a
    // final CRC over everything before it. Two chunks make 28 + 2·16 = 60 bytes.
    if (sums.size() < 28 || std::memcmp(sums.data(), "VEMOSUM1", 8) != 0) throw std::runtime_error("no sums magic");
    if (crc32(sums.subspan(0, sums.size() - 4)) != le(sums, sums.size() - 4, 4)) throw std::runtime_error("sums CRC");
    if (le(sums, 8, 8) != container.size()) throw std::runtime_error("sums name another container length");
    std::uint64_t header_len = le(container, 16, 4);
    if (le(sums, 16, 4) != crc32(container.subspan(FILE_HEADER_SIZE, header_len)))
        throw std::runtime_error("sums name another header payload");
    std::uint64_t count = le(sums, 20, 4);
    if (sums.size() != 28 + count * 16) throw std::runtime_error("sums length does not match its count");
    // Parsing the full container checks its own structure before the chunk records are compared
    // with the sums entries.
    ParsedContainer c = parse_container(container);
    std::size_t n = 0;
    for (const ParsedRecord& record : c.records) {
        if (record.kind != 1) continue;
        // Entries correspond to chunk records in file order. Other kinds of record are skipped and
        // use no entry.
        if (n == count) throw std::runtime_error("a chunk record has no checksum");
        std::size_t at = 24 + n * 16;
        auto payload = std::span(reinterpret_cast<const std::uint8_t*>(record.payload.data()), record.payload.size());
        if (le(sums, at, 8) != record.offset || le(sums, at + 8, 4) != payload.size() ||
            le(sums, at + 12, 4) != crc32(payload))
            throw std::runtime_error("checksum " + std::to_string(n) + " does not describe its chunk");
        ++n;
    }
    // Unused entries left at the end are an error as well, so the count must match the chunk
    // records exactly.
    if (n != count) throw std::runtime_error("checksums for chunks that are not there");
    return n;
}

inline std::size_t check_chunk_sums(const std::string& container, const std::string& sums) {
    auto span_of = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    return check_chunk_sums(span_of(container), span_of(sums));
}

}  // namespace vemo::testing
