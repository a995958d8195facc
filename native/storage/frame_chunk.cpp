#include "storage/frame_chunk.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace vemo {

namespace arena_pool {

namespace {

struct Pool {
    std::mutex mutex;
    std::vector<ByteBuffer> buffers;
};

// Never destroyed: chunks may still be dropped while the process exits.
Pool& pool() {
    static Pool* instance = new Pool();
    return *instance;
}

}  // namespace

ByteBuffer take() {
    Pool& p = pool();
    std::unique_lock lock(p.mutex, std::try_to_lock);
    if (!lock.owns_lock() || p.buffers.empty()) {
        return ByteBuffer();
    }
    ByteBuffer buffer = std::move(p.buffers.back());
    p.buffers.pop_back();
    lock.unlock();
    buffer.clear();
    return buffer;
}

void give(ByteBuffer&& buffer) noexcept {
    ByteBuffer owned = std::move(buffer);
    if (owned.capacity() < SEAL_THRESHOLD || owned.capacity() > 2 * RECYCLED_CAPACITY) {
        return;
    }
    Pool& p = pool();
    std::unique_lock lock(p.mutex, std::try_to_lock);
    if (!lock.owns_lock() || p.buffers.size() >= POOL_LIMIT) {
        return;
    }
    try {
        p.buffers.reserve(POOL_LIMIT);
    } catch (...) {
        return;
    }
    p.buffers.push_back(std::move(owned));
}

void clear() noexcept {
    std::vector<ByteBuffer> gone;
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    gone.swap(p.buffers);
}

std::size_t size() noexcept {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.buffers.size();
}

}  // namespace arena_pool

namespace {

// A sealed arena's bytes, shared; their storage goes back to the pool
// when the last holder lets go.
SharedBytes share_recycled(ByteBuffer bytes) {
    // When making the shared count fails, the deleter runs on `held`.
    return SharedBytes(new ByteBuffer(std::move(bytes)), [](const ByteBuffer* done) {
        auto* owned = const_cast<ByteBuffer*>(done);
        arena_pool::give(std::move(*owned));
        delete owned;
    });
}

// The buffer an arena starts over with after a seal: a recycled one when
// the arena seals at the usual threshold, else a fresh one.
ByteBuffer next_arena_buffer(std::uint64_t seal_threshold) {
    const auto fresh_capacity = static_cast<std::size_t>(std::min<std::uint64_t>(seal_threshold, ARENA_CAPACITY));
    if (seal_threshold == SEAL_THRESHOLD) {
        ByteBuffer recycled = arena_pool::take();
        if (recycled.capacity() >= arena_pool::RECYCLED_CAPACITY) {
            return recycled;
        }
        if (recycled.capacity() != 0) {
            // A chunk sealed from a grown buffer: trade it for one of the
            // recycled size instead of growing it (which would copy).
            return ByteBuffer(arena_pool::RECYCLED_CAPACITY);
        }
    }
    return ByteBuffer(fresh_capacity);
}

}  // namespace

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
    ByteBuffer next = next_arena_buffer(seal_threshold);
    chunk.bytes = share_recycled(std::exchange(bytes, std::move(next)));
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
