// The frame records of one traced thread for one capture, in recording
// order, addressed by a global frame index from 0. Records are opaque byte
// strings; the store never parses them. They accumulate in an arena that is
// sealed into a chunk at 512 KiB and committed to the capture; the store then
// keeps only spans over shared chunks, so frames can be cut out, spliced back
// and laid out for the container index without copying their bytes.
//
// A store is not locked by itself: it is used under its thread buffer's
// mutex, or owned outright by a saver. It comes before the capture state in
// the lock order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/byte_buffer.h"
#include "base/storage_error.h"
#include "storage/frame_chunk.h"
#include "storage/frame_sequence.h"
#include "storage/frame_spans.h"
#include "storage/trace_capture.h"
#include "storage/trace_name_index.h"

namespace vemo {

// The frames an append added: start .. end - 1, and the bytes added.
struct AppendRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t bytes_added = 0;

    bool operator==(const AppendRange&) const = default;
};

// append_in_place's encoder failed; it keeps its own error (for example a
// pending Python exception) and the store is as it was.
struct EncoderFailed {};

using InPlaceResult = std::variant<AppendRange, StorageError, EncoderFailed>;

class FrameStore final : public FrameSequence {
public:
    // A live store (`capture` may be null for a store that is retired from
    // the start).
    FrameStore(std::shared_ptr<TraceCapture> capture, std::uint32_t token);

    FrameStore(FrameStore&&) = default;
    FrameStore& operator=(FrameStore&&) = default;

    // Copies one record into the arena.
    StorageResult<AppendRange> append_serialized(std::span<const std::uint8_t> record);

    // Lets `encode(ByteBuffer&) -> bool` write one complete record straight at
    // the end of the arena's bytes. When it returns false, whatever it wrote
    // is cut off again and the store is unchanged.
    template <class Encode>
    InPlaceResult append_in_place(Encode&& encode);

    // Appends each record of `batch` in order, stopping at the first error;
    // `batch` is left empty.
    StorageResult<AppendRange> append_many(std::vector<ByteBuffer>& batch);

    // Seals the arena, if it holds records, and commits the chunk.
    StorageResult<void> seal();
    // Hands a sealed chunk to the capture and appends a span for it.
    StorageResult<void> commit_chunk(SealedChunk chunk);

    // Committed frames plus the arena's.
    std::uint64_t frame_count() const;

    // FrameSequence
    StorageResult<std::uint64_t> readable_frame_count() const override;
    StorageResult<std::uint64_t> frame_len(std::uint64_t index) const override;
    StorageResult<std::span<const std::uint8_t>> frame(std::uint64_t index, ByteBuffer& scratch) const override;

    // Owned copies of frames a .. b - 1.
    StorageResult<std::vector<ByteBuffer>> copy_range(std::uint64_t a, std::uint64_t b) const;

    // Cuts frames p .. q - 1 out into a new detached store (re-based to 0);
    // this store keeps the rest, renumbered.
    StorageResult<FrameStore> drain(std::uint64_t p, std::uint64_t q);
    // Inserts one new record so that it becomes frame `position`.
    StorageResult<void> insert_frame(std::uint64_t position, std::span<const std::uint8_t> record);
    // Splices every frame of `other` (consumed) in so that its first frame
    // becomes frame `position`.
    StorageResult<void> insert_store(std::uint64_t position, FrameStore other);

    // The committed spans as the container index describes them, after
    // sealing the arena.
    StorageResult<ThreadLayout> layout();

    // Drops the capture: the store can still be read but takes no records.
    void retire() noexcept { capture_.reset(); }

    std::uint64_t committed_frames() const noexcept { return committed_frames_; }
    std::uint64_t appended_bytes() const noexcept { return appended_bytes_; }
    std::uint32_t token() const noexcept { return token_; }
    bool writer_failed() const noexcept { return writer_failed_; }
    bool detached() const noexcept { return !arena_.has_value(); }
    const FrameSpans& spans() const noexcept { return spans_; }
    const std::optional<FrameArena>& arena() const noexcept { return arena_; }
    const std::shared_ptr<TraceCapture>& capture() const noexcept { return capture_; }

    std::optional<TraceNameIndex>& name_index() noexcept { return name_index_; }

private:
    FrameStore() = default;

    // "frame store writer failed", with the reason the first chunk that
    // could not be handed to the writer gave.
    StorageError writer_failed_error() const {
        return broken_pipe(failure_ ? "frame store writer failed: " + *failure_ : "frame store writer failed");
    }
    // The checks every append starts with: the writer has not failed, the
    // arena and the capture are there.
    bool appendable() const noexcept { return !writer_failed_ && arena_ && capture_; }
    // The error (or internal error) of a store that is not appendable.
    StorageError not_appendable_error() const;
    std::optional<StorageError> check_appendable() const;
    // Counts a record of `length` bytes that now ends the arena, and seals
    // the arena once it reached the threshold.
    StorageResult<AppendRange> finish_append(std::uint64_t start_index, std::uint64_t length);
    // finish_append once the arena reached the threshold.
    StorageResult<AppendRange> finish_append_sealing(std::uint64_t start_index, std::uint64_t length);
    // The span holding committed frame `index` and the frame's position in
    // its chunk.
    StorageResult<std::pair<const FrameSpan*, std::size_t>> locate(std::uint64_t index) const;

    FrameSpans spans_;
    std::optional<FrameArena> arena_;
    std::optional<TraceNameIndex> name_index_;
    std::shared_ptr<TraceCapture> capture_;
    std::uint64_t committed_frames_ = 0;
    std::uint64_t appended_bytes_ = 0;
    std::uint32_t token_ = 0;
    bool writer_failed_ = false;
    std::optional<std::string> failure_;
};

template <class Encode>
[[gnu::always_inline]] inline InPlaceResult FrameStore::append_in_place(Encode&& encode) {
    if (!appendable()) [[unlikely]] {
        return not_appendable_error();
    }
    FrameArena& arena = *arena_;
    const std::uint64_t start_index = committed_frames_ + arena.record_count();
    const std::size_t before = arena.bytes.size();
    arena.reserve_end();
    bool encoded = false;
    try {
        encoded = encode(arena.bytes);
    } catch (...) {
        arena.bytes.truncate(before);
        throw;
    }
    if (!encoded) {
        arena.bytes.truncate(before);
        return EncoderFailed{};
    }
    arena.frame_ends.push_back(arena.bytes.size());
    const std::uint64_t length = arena.bytes.size() - before;
    if (arena.bytes.size() < arena.seal_threshold) [[likely]] {
        appended_bytes_ = appended_bytes_ > ~std::uint64_t{0} - length ? ~std::uint64_t{0} : appended_bytes_ + length;
        return AppendRange{start_index, start_index + 1, length};
    }
    StorageResult<AppendRange> appended = finish_append_sealing(start_index, length);
    if (!appended) {
        return std::move(appended).error();
    }
    return appended.value();
}

}  // namespace vemo
