#include "storage/frame_chunk.h"

#include <algorithm>
#include <limits>

namespace vemo {

StorageResult<std::pair<std::uint64_t, std::uint64_t>> record_bounds(const FrameEnds& ends, std::size_t local) {
    std::uint64_t start = local == 0 ? 0 : ends[local - 1];
    std::uint64_t end = ends[local];
    if (end < start) {
        return invalid_data("invalid frame boundary");
    }
    return std::pair{start, end};
}

std::optional<SealedChunk> FrameArena::seal() {
    if (frame_ends.empty()) {
        return std::nullopt;
    }
    // The record that crossed the threshold may have doubled the buffer;
    // the chunk keeps (and the resident budget counts) only what it holds.
    if (bytes.capacity() - bytes.size() > bytes.size() / 8) {
        bytes.shrink_to_fit();
    }
    SealedChunk chunk;
    chunk.frame_count = frame_ends.size();
    chunk.bytes = std::make_shared<const ByteBuffer>(std::exchange(
        bytes, ByteBuffer(static_cast<std::size_t>(std::min<std::uint64_t>(seal_threshold, ARENA_CAPACITY)))));
    chunk.frame_ends = std::make_shared<const FrameEnds>(std::exchange(frame_ends, FrameEnds()));
    chunk.chunk_index = next_chunk_index++;
    chunk.token = token;
    return chunk;
}

void ChunkHandle::mark_written(std::uint64_t first_frame_offset) {
    ensure(first_frame_offset != std::numeric_limits<std::uint64_t>::max(), "trace frame payload offset exhausted u64");
    file_offset_plus_one_.store(first_frame_offset + 1, std::memory_order_release);
    SharedBytes gone;
    NamedMutexGuard guard = lock_plain(memory_mutex_);
    gone = std::move(memory_);
    guard.unlock();
}

void ChunkHandle::fail(const std::string& text) {
    const std::string* fresh = new std::string(text);
    const std::string* expected = nullptr;
    if (!failure_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
    }
    SharedBytes gone;
    NamedMutexGuard guard = lock_plain(memory_mutex_);
    gone = std::move(memory_);
    guard.unlock();
}

bool ChunkHandle::in_memory() const {
    NamedMutexGuard guard = lock_plain(memory_mutex_);
    return memory_ != nullptr;
}

StorageResult<std::span<const std::uint8_t>> ChunkHandle::read_frame(std::size_t local, ByteBuffer& scratch) const {
    if (local >= frame_count_) {
        return invalid_input("invalid frame index");
    }
    auto bounds = record_bounds(*frame_ends_, local);
    if (!bounds) {
        return std::move(bounds).error();
    }
    auto [start, end] = *bounds;
    auto failed = [&]() -> std::optional<StorageError> {
        if (const std::string* text = failure()) {
            return StorageError::make(StorageErrorKind::Other, *text);
        }
        return std::nullopt;
    };
    if (auto error = failed()) {
        return std::move(*error);
    }
    std::uint64_t offset_plus_one = file_offset_plus_one_.load(std::memory_order_acquire);
    if (offset_plus_one == 0) {
        NamedMutexGuard guard = lock_plain(memory_mutex_);
        if (auto error = failed()) {
            return std::move(*error);
        }
        offset_plus_one = file_offset_plus_one_.load(std::memory_order_acquire);
        if (offset_plus_one == 0) {
            if (!memory_) {
                return StorageError::make(StorageErrorKind::UnexpectedEof, "missing in-memory trace chunk");
            }
            if (memory_->size() < end) {
                return StorageError::make(StorageErrorKind::UnexpectedEof, "short in-memory trace read");
            }
            scratch.clear();
            scratch.append(memory_->data() + start, static_cast<std::size_t>(end - start));
            return scratch.bytes();
        }
    }
    std::uint64_t base = offset_plus_one - 1;
    constexpr std::uint64_t FILE_LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (base > FILE_LIMIT || end > FILE_LIMIT - base) {
        return invalid_data("frame offset overflow");
    }
    StorageResult<void> read = snapshot_->read_exact(base + start, static_cast<std::size_t>(end - start), scratch);
    if (!read) {
        return std::move(read).error();
    }
    return scratch.bytes();
}

}  // namespace vemo
