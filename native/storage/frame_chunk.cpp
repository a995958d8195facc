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

// The buffer an arena starts over with after a seal: at the usual
// threshold a recycled one, or, when the pool has none (the writer has not
// let go of an earlier chunk yet), a fresh one with room for a whole chunk:
// the arena just filled one, and growing a small buffer up to that size
// would copy it over and over. Else a small fresh one.
ByteBuffer next_arena_buffer(std::uint64_t seal_threshold) {
    const auto fresh_capacity = static_cast<std::size_t>(std::min<std::uint64_t>(seal_threshold, ARENA_CAPACITY));
    if (seal_threshold == SEAL_THRESHOLD) {
        ByteBuffer recycled = arena_pool::take();
        if (recycled.capacity() >= arena_pool::RECYCLED_CAPACITY) {
            return recycled;
        }
        // A chunk sealed from a grown buffer, or none: one of the recycled
        // size instead of growing it (which would copy).
        return ByteBuffer(arena_pool::RECYCLED_CAPACITY);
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
    // The next chunk most likely holds about as many records.
    frame_ends.reserve(static_cast<std::size_t>(chunk.frame_count));
    chunk.chunk_index = next_chunk_index++;
    chunk.token = token;
    return chunk;
}

namespace {

std::atomic<std::uint64_t> NEXT_CHUNK_SERIAL{1};

// The length table a thread decoded last, so that reading a chunk's frames
// one after another decodes it once.
struct DecodedEnds {
    std::uint64_t serial = 0;
    SharedFrameEnds ends;
};
thread_local DecodedEnds LAST_DECODED;

}  // namespace

ChunkHandle::ChunkHandle(std::shared_ptr<SnapshotFile> snapshot, const SealedChunk& chunk)
    : snapshot_(std::move(snapshot)),
      serial_(NEXT_CHUNK_SERIAL.fetch_add(1, std::memory_order_relaxed)),
      frame_count_(chunk.frame_count),
      chunk_index_(chunk.chunk_index),
      token_(chunk.token),
      memory_(chunk.bytes),
      frame_ends_(chunk.frame_ends) {}

void ChunkHandle::mark_written(std::uint64_t table_offset, std::uint64_t first_frame_offset) {
    ensure(first_frame_offset != std::numeric_limits<std::uint64_t>::max(), "trace frame payload offset exhausted u64");
    ensure(table_offset <= first_frame_offset, "a chunk's length table precedes its frames");
    table_offset_ = table_offset;
    file_offset_plus_one_.store(first_frame_offset + 1, std::memory_order_release);
    SharedBytes gone;
    SharedFrameEnds gone_ends;
    NamedMutexGuard guard = lock_plain(memory_mutex_);
    gone = std::move(memory_);
    gone_ends = std::move(frame_ends_);
    guard.unlock();
}

StorageResult<SharedFrameEnds> ChunkHandle::frame_ends() const {
    std::uint64_t offset_plus_one = file_offset_plus_one_.load(std::memory_order_acquire);
    if (offset_plus_one == 0) {
        NamedMutexGuard guard = lock_plain(memory_mutex_);
        offset_plus_one = file_offset_plus_one_.load(std::memory_order_acquire);
        if (offset_plus_one == 0) {
            if (!frame_ends_) {
                return StorageError::make(StorageErrorKind::UnexpectedEof, "missing in-memory trace chunk");
            }
            return frame_ends_;
        }
    }
    return read_frame_ends(offset_plus_one - 1);
}

StorageResult<SharedFrameEnds> ChunkHandle::read_frame_ends(std::uint64_t first_frame_offset) const {
    DecodedEnds& last = LAST_DECODED;
    if (last.serial == serial_ && last.ends) {
        return last.ends;
    }
    ByteBuffer table;
    StorageResult<void> read =
        snapshot_->read_exact(table_offset_, static_cast<std::size_t>(first_frame_offset - table_offset_), table);
    if (!read) {
        return std::move(read).error();
    }
    auto ends = std::make_shared<FrameEnds>();
    ends->reserve(static_cast<std::size_t>(frame_count_));
    std::uint64_t end = 0;
    const std::uint8_t* p = table.data();
    const std::uint8_t* limit = p + table.size();
    for (std::uint64_t i = 0; i < frame_count_; ++i) {
        std::uint64_t length = 0;
        unsigned shift = 0;
        for (;;) {
            if (p == limit || shift > 63) {
                return invalid_data("invalid frame boundary");
            }
            std::uint8_t byte = *p++;
            length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            shift += 7;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (length > std::numeric_limits<std::uint64_t>::max() - end) {
            return invalid_data("invalid frame boundary");
        }
        end += length;
        ends->push_back(end);
    }
    if (p != limit) {
        return invalid_data("invalid frame boundary");
    }
    SharedFrameEnds shared = std::move(ends);
    last = DecodedEnds{serial_, shared};
    return shared;
}

void ChunkHandle::fail(const std::string& text) {
    const std::string* fresh = new std::string(text);
    const std::string* expected = nullptr;
    if (!failure_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
    }
    // The end offsets stay: a failed chunk's records keep their lengths.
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
    StorageResult<SharedFrameEnds> ends = frame_ends();
    if (!ends) {
        return std::move(ends).error();
    }
    auto bounds = record_bounds(**ends, local);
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
