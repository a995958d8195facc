// The pieces a frame store is made of: the open arena that records are
// appended to, the immutable chunk that sealing it yields, and the shared
// handle of a chunk committed to a capture, whose bytes live in memory until
// the writer has written them and in the snapshot file afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/named_mutex.h"
#include "base/storage_error.h"
#include "storage/snapshot_file.h"

namespace vemo {

using SharedBytes = std::shared_ptr<const ByteBuffer>;
using FrameEnds = std::vector<std::uint64_t>;
using SharedFrameEnds = std::shared_ptr<const FrameEnds>;

inline constexpr std::uint64_t SEAL_THRESHOLD = 524'288;
inline constexpr std::size_t ARENA_CAPACITY = 65'536;

// Arena buffers of chunks that left memory, kept for the next arenas that
// fill up so that a recording thread does not allocate, grow and fault in a
// fresh half-megabyte buffer for every chunk. The pool holds a few buffers
// and never blocks: when its lock is taken it is skipped.
namespace arena_pool {

// Most buffers kept.
inline constexpr std::size_t POOL_LIMIT = 4;
// A recycled arena buffer's capacity: the seal threshold plus room for the
// record that crosses it, small enough that sealing keeps the buffer as it
// is.
inline constexpr std::size_t RECYCLED_CAPACITY = SEAL_THRESHOLD + SEAL_THRESHOLD / 8;

// An empty buffer from the pool (capacity at least SEAL_THRESHOLD); an
// empty buffer without storage when the pool has none.
ByteBuffer take();
// Keeps `buffer`'s storage when its capacity lies between SEAL_THRESHOLD
// and twice RECYCLED_CAPACITY and the pool has room; frees it otherwise.
void give(ByteBuffer&& buffer) noexcept;
// Frees the pooled buffers.
void clear() noexcept;
// Buffers held now.
std::size_t size() noexcept;

}  // namespace arena_pool

inline constexpr const char* FIELD_WIDTH_EXCEEDED = "v3 field exceeds its declared width";

inline StorageError invalid_data(const char* message) { return StorageError::make(StorageErrorKind::InvalidData, message); }
inline StorageError invalid_input(std::string message) {
    return StorageError::make(StorageErrorKind::InvalidInput, std::move(message));
}
inline StorageError broken_pipe(std::string message) {
    return StorageError::make(StorageErrorKind::BrokenPipe, std::move(message));
}

// The byte range of record `local` among `ends`: its start and its end.
// A decreasing end is invalid-data "invalid frame boundary".
StorageResult<std::pair<std::uint64_t, std::uint64_t>> record_bounds(const FrameEnds& ends, std::size_t local);

// What sealing an arena yields; immutable.
struct SealedChunk {
    SharedBytes bytes;
    SharedFrameEnds frame_ends;
    std::uint64_t frame_count = 0;
    std::uint64_t chunk_index = 0;
    std::uint32_t token = 0;
};

// The open, growing end of a frame store.
struct FrameArena {
    explicit FrameArena(std::uint32_t token) : bytes(ARENA_CAPACITY), token(token) {}

    // The arena's records become a chunk; the arena starts over with a fresh
    // buffer. Nothing when it holds no record.
    std::optional<SealedChunk> seal();

    std::uint64_t record_count() const noexcept { return frame_ends.size(); }

    // Makes room for one more end offset, so that recording the end of a
    // record already in `bytes` cannot fail.
    void reserve_end() {
        if (frame_ends.size() == frame_ends.capacity()) {
            frame_ends.reserve(frame_ends.capacity() < 64 ? 64 : frame_ends.capacity() * 2);
        }
    }

    ByteBuffer bytes;
    FrameEnds frame_ends;
    std::uint64_t next_chunk_index = 0;
    std::uint64_t seal_threshold = SEAL_THRESHOLD;
    std::uint32_t token;
};

// A committed chunk, shared by every span that refers to it, the writer's
// queue and the writer thread.
//
// Its record end offsets stay in memory only as long as its bytes do: a long
// recording would otherwise keep eight bytes per record for its whole life.
// Once the chunk is written they are read back from the chunk record's
// length table in the snapshot file when asked for (each thread keeps the
// last table it decoded).
class ChunkHandle {
public:
    ChunkHandle(std::shared_ptr<SnapshotFile> snapshot, const SealedChunk& chunk);
    ChunkHandle(const ChunkHandle&) = delete;
    ChunkHandle& operator=(const ChunkHandle&) = delete;
    ~ChunkHandle() { delete failure_.load(std::memory_order_acquire); }

    // The end offsets of the chunk's records (frame_count() of them).
    StorageResult<SharedFrameEnds> frame_ends() const;
    std::uint64_t frame_count() const noexcept { return frame_count_; }
    std::uint64_t chunk_index() const noexcept { return chunk_index_; }
    std::uint32_t token() const noexcept { return token_; }

    // Writer side: the chunk's length table is at `table_offset` in the
    // snapshot file and its first frame byte at `first_frame_offset`; then
    // its bytes and end offsets leave memory. Called once.
    void mark_written(std::uint64_t table_offset, std::uint64_t first_frame_offset);

    // Records why the chunk could not be written (the first reason sticks)
    // and drops its bytes.
    void fail(const std::string& text);

    // The bytes of local record `local`, from memory or from the snapshot
    // file, copied into `scratch`.
    StorageResult<std::span<const std::uint8_t>> read_frame(std::size_t local, ByteBuffer& scratch) const;

    bool written() const noexcept { return file_offset_plus_one_.load(std::memory_order_acquire) != 0; }
    bool in_memory() const;
    const std::string* failure() const noexcept { return failure_.load(std::memory_order_acquire); }

private:
    // The end offsets decoded from the written length table.
    StorageResult<SharedFrameEnds> read_frame_ends(std::uint64_t first_frame_offset) const;

    std::shared_ptr<SnapshotFile> snapshot_;
    std::uint64_t serial_;  // unique among handles: names the decoded table a thread keeps
    std::uint64_t frame_count_;
    std::uint64_t chunk_index_;
    std::uint32_t token_;
    std::atomic<std::uint64_t> file_offset_plus_one_{0};
    std::uint64_t table_offset_ = 0;  // set before file_offset_plus_one_ (release), read after it
    mutable NamedMutex memory_mutex_{"chunk memory", "chunk memory poisoned"};
    SharedBytes memory_;           // guarded by memory_mutex_
    SharedFrameEnds frame_ends_;   // guarded by memory_mutex_; dropped once written, kept on failure
    std::atomic<const std::string*> failure_{nullptr};
};

}  // namespace vemo
