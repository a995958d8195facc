/*
 * Encodes the pieces of a version 3 container: the msgpack header payload, the fixed file header,
 * and a header before each record. Chunk records put a varint length table ahead of their frame
 * bytes, and the index is msgpack, followed by the footer. Multi-byte fields are little-endian,
 * and record headers and the footer end with a CRC-32 of their preceding bytes. Writers append to
 * a RecordOutput and return an IndexEntry holding the offset where each record began.
 * write_trailer closes a container with thread, metadata and index records plus the footer, and
 * returns the total length.
 */
#include "storage/container_format.h"

#include <cstring>
#include <limits>

#include "base/internal_error.h"
#include "base/msgpack_write.h"
#include "storage/crc32.h"

namespace vemo {
namespace {

// Low byte first: put_le32(at, 0x01020304) stores 04 03 02 01.
void put_le16(std::uint8_t* at, std::uint16_t v) noexcept {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* at, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void put_le64(std::uint8_t* at, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Writes a length of three varint bytes or more at `at` in `table`, first
// making room for it and for two bytes for each of the `after` lengths
// still to come; returns the end of what it wrote.
[[gnu::noinline]] std::uint8_t* put_long_length(ByteBuffer& table, std::uint8_t* at, std::uint64_t length,
                                                std::size_t after) {
    // `at` is kept as an offset and re-derived after growing, so it stays valid if the storage
    // moved.
    std::size_t used = static_cast<std::size_t>(at - table.data());
    // 10 bytes hold any 64-bit varint (seven bits each). Two more per later length keeps the
    // caller's two-bytes-per-length reserve true.
    std::size_t needed = 10 + after * 2;
    if (table.size() - used < needed) {
        table.extend(needed);
        at = table.data() + used;
    }
    // Seven bits per byte, low group first, high bit set on all but the last byte; 20000 becomes
    // A0 9C 01.
    while (length >= 0x80) {
        *at++ = static_cast<std::uint8_t>(length | 0x80);
        length >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(length);
    return at;
}

StorageError field_width_exceeded() { return invalid_data(FIELD_WIDTH_EXCEEDED); }

constexpr std::uint64_t U32_LIMIT = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// The same payload bytes feed the file header, its CRC, and the checksum file's header CRC.
ByteBuffer encode_header_payload(std::string_view trace_id, double timestamp) {
    ByteBuffer out(trace_id.size() + 32);
    msgpack::write_map_header(out, 2);
    msgpack::write_str(out, "trace_id");
    msgpack::write_str(out, trace_id);
    msgpack::write_str(out, "timestamp");
    msgpack::write_float64(out, timestamp);
    return out;
}

StorageResult<void> write_file_header(RecordOutput& out, std::span<const std::uint8_t> header_payload) {
    if (header_payload.size() > U32_LIMIT) {
        return field_width_exceeded();
    }
    // Magic goes at 0, version at 8, bytes 10 and 11 are set to 2 and 0, payload length at 16 and
    // the payload CRC at 20. Other bytes stay zero, and the payload follows directly.
    std::array<std::uint8_t, FILE_HEADER_SIZE> header{};
    std::memcpy(header.data(), CONTAINER_MAGIC.data(), CONTAINER_MAGIC.size());
    put_le16(header.data() + 8, CONTAINER_VERSION);
    header[10] = 2;
    header[11] = 0;
    put_le32(header.data() + 16, static_cast<std::uint32_t>(header_payload.size()));
    put_le32(header.data() + 20, crc32(header_payload));
    StorageResult<void> written = out.write(header);
    if (!written) {
        return written;
    }
    return out.write(header_payload);
}

std::array<std::uint8_t, RECORD_HEADER_SIZE> record_header(RecordKind kind, std::uint32_t token, std::uint64_t sequence,
                                                           std::uint32_t item_count, std::uint32_t payload_len,
                                                           std::uint32_t payload_crc) {
    // Places 'VR3' at 0, kind at 4, token at 8, sequence at 12, item count at 20, payload length
    // at 24 and again at 28, and payload CRC at 32. Bytes 36 onward hold a CRC-32 of bytes 0 to
    // 35.
    std::array<std::uint8_t, RECORD_HEADER_SIZE> header{};
    header[0] = 'V';
    header[1] = 'R';
    header[2] = '3';
    header[4] = static_cast<std::uint8_t>(kind);
    put_le32(header.data() + 8, token);
    put_le64(header.data() + 12, sequence);
    put_le32(header.data() + 20, item_count);
    put_le32(header.data() + 24, payload_len);
    put_le32(header.data() + 28, payload_len);
    put_le32(header.data() + 32, payload_crc);
    put_le32(header.data() + 36, crc32(std::span(header.data(), 36)));
    return header;
}

StorageResult<WrittenRecord> write_record(RecordOutput& out, RecordKind kind, std::uint32_t token,
                                          std::uint64_t sequence, std::uint32_t item_count,
                                          std::span<const std::uint8_t> payload) {
    if (payload.size() > U32_LIMIT) {
        return field_width_exceeded();
    }
    auto payload_len = static_cast<std::uint32_t>(payload.size());
    // The offset is taken before writing, so the entry points at the record header.
    IndexEntry entry{out.position(), sequence, payload_len, token, item_count, kind};
    auto header = record_header(kind, token, sequence, item_count, payload_len, crc32(payload));
    StorageResult<void> written = out.write(header);
    if (written) {
        written = out.write(payload);
    }
    if (!written) {
        return std::move(written).error();
    }
    // bytes_written counts header plus payload; write_trailer uses it to place the footer.
    return WrittenRecord{entry, payload.size() + RECORD_HEADER_SIZE};
}

StorageResult<WrittenChunk> write_chunk(RecordOutput& out, const SealedChunk& chunk) {
    const FrameEnds& ends = *chunk.frame_ends;
    ensure(ends.size() == chunk.frame_count, "sealed chunk frame count matches its frame ends");
    if (chunk.frame_count > U32_LIMIT) {
        return field_width_exceeded();
    }
    // The length table, written straight into a buffer with room for two
    // bytes a length; a length of 16 KiB or more (three bytes and up) makes
    // room for itself and two bytes for each length after it.
    // (The ends are read through locals: the byte stores could alias them.)
    const std::uint64_t* const first_end = ends.data();
    const std::uint64_t* const last_end = first_end + ends.size();
    const std::uint64_t byte_count = chunk.bytes->size();
    ByteBuffer table;
    std::uint8_t* at = table.extend(ends.size() * 2 + 1);
    std::uint64_t previous = 0;
    for (const std::uint64_t* e = first_end; e != last_end; ++e) {
        std::uint64_t end = *e;
        // Every end taken so far is at most the chunk's byte count plus
        // 16 KiB a record, far below 2^63, so an end below the previous one
        // wraps around to a length of 16 KiB or more: the short lengths
        // need no other check.
        std::uint64_t length = end - previous;
        // Lengths under 128 take one byte and under 16384 take two (low seven bits with the high
        // bit set, then the rest). For example, 300 becomes AC 02.
        if (length < 0x80) {
            *at++ = static_cast<std::uint8_t>(length);
        } else if (length < 0x4000) {
            at[0] = static_cast<std::uint8_t>(length | 0x80);
            at[1] = static_cast<std::uint8_t>(length >> 7);
            at += 2;
        } else {
            // A decreasing end, or one past the chunk's bytes, is rejected here before anything is
            // written.
            if (end < previous || end > byte_count) {
                return invalid_data("invalid frame boundary");
            }
            // The last argument counts the lengths still to come, keeping their two-byte reserve.
            at = put_long_length(table, at, length, static_cast<std::size_t>(last_end - e - 1));
        }
        previous = end;
    }
    // The ends rise, so the last is the frame bytes' length.
    std::uint64_t frame_bytes = previous;
    // The last end must lie within the chunk's bytes; only bytes up to it are written.
    if (byte_count < frame_bytes) {
        return invalid_data("invalid frame boundary");
    }
    // Drops the unused reserve so the payload length counts only the table bytes actually written.
    table.truncate(static_cast<std::size_t>(at - table.data()));
    std::uint64_t payload_len = table.size() + frame_bytes;
    if (payload_len > U32_LIMIT) {
        return field_width_exceeded();
    }
    IndexEntry entry{out.position(), chunk.chunk_index, static_cast<std::uint32_t>(payload_len), chunk.token,
                     static_cast<std::uint32_t>(chunk.frame_count), RecordKind::Chunk};
    // Chunk headers carry 0 as payload CRC. The CRC of the table followed by the frame bytes is
    // computed after the writes and returned for the checksum file.
    auto header = record_header(RecordKind::Chunk, chunk.token, chunk.chunk_index,
                                static_cast<std::uint32_t>(chunk.frame_count), static_cast<std::uint32_t>(payload_len), 0);
    StorageResult<void> written = out.write(header);
    if (written) {
        written = out.write(table.bytes());
    }
    if (written) {
        written = out.write(std::span(chunk.bytes->data(), static_cast<std::size_t>(frame_bytes)));
    }
    if (!written) {
        return std::move(written).error();
    }
    std::uint32_t payload_crc =
        crc32_update(crc32(table.bytes()), std::span(chunk.bytes->data(), static_cast<std::size_t>(frame_bytes)));
    // The third field is where the frame bytes start: past the record header and the length table.
    return WrittenChunk{entry, payload_len, entry.offset + RECORD_HEADER_SIZE + table.size(), payload_crc};
}

// "records" lists each entry as [kind, offset, payload length, token, sequence, item count] in
// write order. "threads" maps each token to its [chunk index, start, count] spans.
ByteBuffer encode_index(std::span<const IndexEntry> entries, std::span<const ThreadLayout> layouts) {
    ByteBuffer out(entries.size() * 24 + 64);
    msgpack::write_map_header(out, 2);
    msgpack::write_str(out, "records");
    msgpack::write_array_header(out, static_cast<std::uint32_t>(entries.size()));
    for (const IndexEntry& entry : entries) {
        msgpack::write_array_header(out, 6);
        msgpack::write_uint(out, static_cast<std::uint8_t>(entry.kind));
        msgpack::write_uint(out, entry.offset);
        msgpack::write_uint(out, entry.payload_len);
        msgpack::write_uint(out, entry.token);
        msgpack::write_uint(out, entry.sequence);
        msgpack::write_uint(out, entry.item_count);
    }
    msgpack::write_str(out, "threads");
    msgpack::write_map_header(out, static_cast<std::uint32_t>(layouts.size()));
    for (const ThreadLayout& layout : layouts) {
        msgpack::write_uint(out, layout.token);
        msgpack::write_array_header(out, static_cast<std::uint32_t>(layout.spans.size()));
        for (const LayoutSpan& span : layout.spans) {
            msgpack::write_array_header(out, 3);
            msgpack::write_uint(out, span.chunk_index);
            msgpack::write_uint(out, span.start);
            msgpack::write_uint(out, span.count);
        }
    }
    return out;
}

StorageResult<void> write_footer(RecordOutput& out, std::uint64_t index_offset, std::uint64_t total_length) {
    std::array<std::uint8_t, FOOTER_SIZE> footer{};
    std::memcpy(footer.data(), FOOTER_MAGIC.data(), FOOTER_MAGIC.size());
    // The index record offset goes at 8 and the total length at 16, followed by a CRC-32 of bytes
    // 0 to 23 at 24.
    put_le64(footer.data() + 8, index_offset);
    put_le64(footer.data() + 16, total_length);
    put_le32(footer.data() + 24, crc32(std::span(footer.data(), 24)));
    return out.write(footer);
}

StorageResult<std::uint64_t> write_trailer(RecordOutput& out, std::vector<IndexEntry>& entries,
                                  std::span<const ThreadRecord> threads, std::span<const std::uint8_t> metadata,
                                  std::span<const ThreadLayout> layouts) {
    // Thread records get sequences 0, 1, 2… in the given order and metadata follows. The index
    // then lists every record written before it.
    std::uint64_t ordinal = 0;
    for (const ThreadRecord& thread : threads) {
        auto written = write_record(out, RecordKind::Thread, thread.token, ordinal++, 1, thread.description.bytes());
        if (!written) {
            return std::move(written).error();
        }
        entries.push_back(written->entry);
    }
    auto meta = write_record(out, RecordKind::Metadata, 0, 0, 1, metadata);
    if (!meta) {
        return std::move(meta).error();
    }
    entries.push_back(meta->entry);
    if (entries.size() > U32_LIMIT) {
        return field_width_exceeded();
    }
    ByteBuffer index = encode_index(entries, layouts);
    auto written = write_record(out, RecordKind::Index, 0, 0, static_cast<std::uint32_t>(entries.size()), index.bytes());
    if (!written) {
        return std::move(written).error();
    }
    std::uint64_t index_offset = written->entry.offset;
    // The container ends right after the footer, so its length is known in time to go into the
    // footer itself.
    std::uint64_t total = index_offset + written->bytes_written + FOOTER_SIZE;
    if (StorageResult<void> footer = write_footer(out, index_offset, total); !footer) {
        return std::move(footer).error();
    }
    return total;
}

}  // namespace vemo
