/*
 * Builds a whole container into one buffer, in file order. First comes the file header, then one
 * value record per shared value. Next, each store's frames are re-packed into chunks through a
 * FrameArena. Last comes the trailer: thread, metadata and index records, then the footer. Index
 * entries, checksum entries and per-thread layout spans collect as records are written. A first
 * pass only sizes the output, so the buffer is reserved once.
 */
#include "storage/container_builder.h"

#include <limits>
#include <vector>

#include "storage/frame_chunk.h"

namespace vemo {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Adds `more` to `total` unless the sum would pass 2^64 - 1, and then returns false with `total`
// unchanged. For example, total = U64_MAX - 5 with more = 6 fails.
bool add_checked(std::uint64_t& total, std::uint64_t more) {
    if (total > U64_MAX - more) {
        return false;
    }
    total += more;
    return true;
}

}  // namespace

StorageResult<ByteBuffer> build_container_bytes(std::string_view trace_id, double timestamp,
                                                std::span<const ThreadFrames> stores, const ThreadTokens& tokens,
                                                std::span<const SharedValue> values,
                                                std::span<const ThreadRecord> threads,
                                                std::span<const std::uint8_t> metadata,
                                                ByteBuffer* chunk_sums) {
    ByteBuffer header_payload = encode_header_payload(trace_id, timestamp);

    // Reserve the whole output once: every part's bytes plus room for the
    // record headers, the length tables and the index.
    std::uint64_t frame_bytes = 0;
    std::uint64_t frame_total = 0;
    // The sizing pass asks each store for frame counts and lengths without reading frame bytes;
    // any store error ends the build.
    for (const ThreadFrames& store : stores) {
        StorageResult<std::uint64_t> readable = store.frames->readable_frame_count();
        if (!readable) {
            return std::move(readable).error();
        }
        const std::uint64_t count = *readable;
        for (std::uint64_t i = 0; i < count; ++i) {
            StorageResult<std::uint64_t> length = store.frames->frame_len(i);
            if (!length) {
                return std::move(length).error();
            }
            if (!add_checked(frame_bytes, *length)) {
                return invalid_data(FIELD_WIDTH_EXCEEDED);
            }
        }
        frame_total += count;
    }
    // The estimate is 4096 bytes of slack, plus the header and metadata, plus the frame bytes. On
    // top come three bytes per frame and one per 4 KiB of frames, and each value and thread
    // record's header with a little extra. `fits` stays false once any addition overflows.
    std::uint64_t estimate = 4096 + header_payload.size() + metadata.size();
    bool fits = add_checked(estimate, frame_bytes) && add_checked(estimate, frame_total * 3 + frame_bytes / 4096);
    for (const SharedValue& value : values) {
        fits = fits && add_checked(estimate, value.bytes->size() + RECORD_HEADER_SIZE + 32);
    }
    for (const ThreadRecord& thread : threads) {
        fits = fits && add_checked(estimate, thread.description.size() + RECORD_HEADER_SIZE + 16);
    }
    if (!fits) {
        return invalid_data(FIELD_WIDTH_EXCEEDED);
    }
    ByteBuffer bytes(static_cast<std::size_t>(estimate));
    BufferOutput out(bytes);

    if (StorageResult<void> written = write_file_header(out, header_payload.bytes()); !written) {
        return std::move(written).error();
    }
    std::vector<IndexEntry> entries;
    std::vector<ChunkSum> sums;
    for (const SharedValue& value : values) {
        auto written = write_record(out, RecordKind::Value, 0, value.id, 1, value.bytes->bytes());
        if (!written) {
            return std::move(written).error();
        }
        entries.push_back(written->entry);
    }

    std::vector<ThreadLayout> layouts;
    layouts.reserve(stores.size());
    ByteBuffer scratch;
    for (const ThreadFrames& store : stores) {
        // Every store needs a token, since its chunks and its layout are keyed by it.
        auto token = tokens.find(store.key);
        if (token == tokens.end()) {
            return invalid_input("missing v3 thread token for " + store.key);
        }
        ThreadLayout layout;
        layout.token = token->second;
        FrameArena arena(token->second);
        // Seals what the arena holds and writes it as a chunk, recording its index entry, its
        // checksum entry and a layout span of all its frames from start 0. When seal yields
        // nothing, nothing is written.
        auto write_sealed = [&]() -> StorageResult<void> {
            std::optional<SealedChunk> sealed = arena.seal();
            if (!sealed) {
                return {};
            }
            auto written = write_chunk(out, *sealed);
            if (!written) {
                return std::move(written).error();
            }
            entries.push_back(written->entry);
            sums.push_back(ChunkSum{written->entry.offset, written->entry.payload_len, written->payload_crc});
            layout.spans.push_back(
                LayoutSpan{sealed->chunk_index, 0, static_cast<std::uint32_t>(sealed->frame_count)});
            return {};
        };
        StorageResult<std::uint64_t> readable = store.frames->readable_frame_count();
        if (!readable) {
            return std::move(readable).error();
        }
        const std::uint64_t count = *readable;
        for (std::uint64_t i = 0; i < count; ++i) {
            auto frame = store.frames->frame(i, scratch);
            if (!frame) {
                return std::move(frame).error();
            }
            // Each frame is appended along with its end offset. Once the arena's bytes reach its
            // seal threshold the chunk is written, so chunks always split on frame boundaries.
            arena.reserve_end();
            arena.bytes.append(*frame);
            arena.frame_ends.push_back(arena.bytes.size());
            if (arena.bytes.size() >= arena.seal_threshold) {
                if (StorageResult<void> written = write_sealed(); !written) {
                    return std::move(written).error();
                }
            }
        }
        // Writes whatever frames remain after the last threshold crossing.
        if (StorageResult<void> written = write_sealed(); !written) {
            return std::move(written).error();
        }
        layouts.push_back(std::move(layout));
    }

    StorageResult<std::uint64_t> total = write_trailer(out, entries, threads, metadata, layouts);
    if (!total) {
        return std::move(total).error();
    }
    // The checksum file records the container length that the trailer reports.
    if (chunk_sums != nullptr) {
        *chunk_sums = encode_chunk_sums(header_payload.bytes(), *total, sums);
    }
    return bytes;
}

}  // namespace vemo
