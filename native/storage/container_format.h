// The version 3 trace container: a 24-byte file header with a small
// MessagePack header payload, self-describing records (frame chunks, shared
// values, thread descriptions, trace metadata), an index record listing every
// other record and each thread's frames as spans over chunk records, and a
// 32-byte footer pointing at the index. Fixed-width integers are
// little-endian; every fixed header carries CRC-32 checksums.
//
// The record writers here serve both the in-memory builder
// (container_builder.h) and the background writer (trace_writer.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/storage_error.h"
#include "storage/frame_chunk.h"
#include "storage/frame_sequence.h"

namespace vemo {

inline constexpr std::string_view CONTAINER_MAGIC = "VEMOTRC3";
inline constexpr std::string_view FOOTER_MAGIC = "VEMOEND3";
inline constexpr std::uint16_t CONTAINER_VERSION = 3;
inline constexpr std::size_t FILE_HEADER_SIZE = 24;
inline constexpr std::size_t RECORD_HEADER_SIZE = 40;
inline constexpr std::size_t FOOTER_SIZE = 32;

enum class RecordKind : std::uint8_t { Chunk = 1, Thread = 2, Metadata = 3, Index = 4, Value = 5 };

// One written record, as the index lists it.
struct IndexEntry {
    std::uint64_t offset = 0;
    std::uint64_t sequence = 0;
    std::uint32_t payload_len = 0;
    std::uint32_t token = 0;
    std::uint32_t item_count = 0;
    RecordKind kind = RecordKind::Chunk;
};

// A thread description (the payload of a thread record) and its token.
struct ThreadRecord {
    std::uint32_t token = 0;
    ByteBuffer description;
};

// One shared value of the trace: its id and its complete encoded bytes.
struct SharedValue {
    std::uint32_t id = 0;
    SharedBytes bytes;
};

// Where records go: a byte buffer or the writer's file.
class RecordOutput {
public:
    virtual ~RecordOutput() = default;
    // The container offset of the next byte written.
    virtual std::uint64_t position() const = 0;
    virtual StorageResult<void> write(std::span<const std::uint8_t> bytes) = 0;
};

class BufferOutput final : public RecordOutput {
public:
    explicit BufferOutput(ByteBuffer& out) : out_(out) {}
    std::uint64_t position() const override { return out_.size(); }
    StorageResult<void> write(std::span<const std::uint8_t> bytes) override {
        out_.append(bytes);
        return {};
    }

private:
    ByteBuffer& out_;
};

// The header payload: {"trace_id": id, "timestamp": float 64}.
ByteBuffer encode_header_payload(std::string_view trace_id, double timestamp);

// The 24-byte file header followed by the header payload.
StorageResult<void> write_file_header(RecordOutput& out, std::span<const std::uint8_t> header_payload);

std::array<std::uint8_t, RECORD_HEADER_SIZE> record_header(RecordKind kind, std::uint32_t token, std::uint64_t sequence,
                                                           std::uint32_t item_count, std::uint32_t payload_len,
                                                           std::uint32_t payload_crc);

struct WrittenRecord {
    IndexEntry entry;
    std::uint64_t bytes_written = 0;  // header and payload
};

// Writes a record header and its payload at the output's position. A
// payload of 4 GiB or more is invalid-data "v3 field exceeds its declared
// width".
StorageResult<WrittenRecord> write_record(RecordOutput& out, RecordKind kind, std::uint32_t token,
                                          std::uint64_t sequence, std::uint32_t item_count,
                                          std::span<const std::uint8_t> payload);

struct WrittenChunk {
    IndexEntry entry;
    std::uint64_t payload_len = 0;
    std::uint64_t first_frame_offset = 0;  // container offset of the first frame byte
    std::uint32_t payload_crc = 0;         // kept in the checksum file, not in the record
};

// Writes a chunk record: the LEB128 length of every frame, then the frame
// bytes; its payload CRC field is 0. The payload's CRC is computed all the
// same and returned for the container's checksum file (chunk_sums.h).
StorageResult<WrittenChunk> write_chunk(RecordOutput& out, const SealedChunk& chunk);

// The index payload: {"records": [[kind, offset, payload length, token,
// sequence, item count], ...], "threads": {token: [[chunk, start, count],
// ...], ...}}.
ByteBuffer encode_index(std::span<const IndexEntry> entries, std::span<const ThreadLayout> layouts);

StorageResult<void> write_footer(RecordOutput& out, std::uint64_t index_offset, std::uint64_t total_length);

// The end of every container: the thread records (ordinals from 0), the
// metadata record, the index of `entries` (the records written so far, to
// which these are added) and the footer.
// Returns the container's total length.
StorageResult<std::uint64_t> write_trailer(RecordOutput& out, std::vector<IndexEntry>& entries,
                                  std::span<const ThreadRecord> threads, std::span<const std::uint8_t> metadata,
                                  std::span<const ThreadLayout> layouts);

}  // namespace vemo
