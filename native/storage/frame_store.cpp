/*
 * Keeps one thread's frame records as spans over shared chunks plus an open arena. Appends write
 * to the arena, and once its bytes reach the seal threshold it is sealed and committed to the
 * capture, adding a span. Reads pick the span by global index, or the arena for indices at or past
 * committed_frames_. drain, insert_frame, insert_store and layout seal the arena first, so they
 * work only on spans, rebuilt from slices and renumbered by normalize_spans. A failed commit sets
 * writer_failed_, after which reads, counts and further edits report the writer failure.
 */
#include "storage/frame_store.h"

#include <algorithm>
#include <limits>

#include "base/internal_error.h"

namespace vemo {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Clamps at the maximum instead of wrapping, so the byte counter can saturate but never runs
// backwards.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

// Takes its lists by value, so callers pass slices or moved lists and the result reuses a's
// storage.
FrameSpans concat(FrameSpans a, FrameSpans b, FrameSpans c) {
    a.reserve(a.size() + b.size() + c.size());
    for (FrameSpan& span : b) {
        a.push_back(std::move(span));
    }
    for (FrameSpan& span : c) {
        a.push_back(std::move(span));
    }
    return a;
}

// The byte bounds of record `local` of the open arena.
StorageResult<std::pair<std::uint64_t, std::uint64_t>> arena_record_bounds(const std::optional<FrameArena>& arena,
                                                                           std::uint64_t local) {
    // A detached store has no arena, so any index it does not hold in spans is invalid here.
    if (!arena || local >= arena->record_count()) {
        return invalid_input("invalid frame index");
    }
    return record_bounds(arena->frame_ends, static_cast<std::size_t>(local));
}

}  // namespace

FrameStore::FrameStore(std::shared_ptr<TraceCapture> capture, std::uint32_t token)
    : arena_(std::in_place, token), name_index_(std::in_place), capture_(std::move(capture)), token_(token) {}

// A writer failure is an ordinary error; a missing arena or capture goes to fail_internal, with a
// message telling a detached store (arena gone, capture kept) from a retired one.
StorageError FrameStore::not_appendable_error() const {
    if (writer_failed_) {
        return writer_failed_error();
    }
    if (!arena_) {
        fail_internal(capture_ ? "cannot append to a detached frame range" : "cannot append to a retired frame store");
    }
    fail_internal("cannot append to a retired frame store");
}

std::optional<StorageError> FrameStore::check_appendable() const {
    if (!appendable()) {
        return not_appendable_error();
    }
    return std::nullopt;
}

StorageResult<AppendRange> FrameStore::finish_append(std::uint64_t start_index, std::uint64_t length) {
    // Below the threshold the record just stays in the arena and is counted.
    if (arena_->bytes.size() < arena_->seal_threshold) {
        appended_bytes_ = saturating_add(appended_bytes_, length);
        return AppendRange{start_index, start_index + 1, length};
    }
    return finish_append_sealing(start_index, length);
}

StorageResult<AppendRange> FrameStore::finish_append_sealing(std::uint64_t start_index, std::uint64_t length) {
    FrameArena& arena = *arena_;
    // A record was just appended, so the arena is not empty and seal yields a chunk. The record is
    // counted before the commit, so a failed commit still leaves it in appended_bytes_.
    std::optional<SealedChunk> sealed = arena.seal();
    appended_bytes_ = saturating_add(appended_bytes_, length);
    if (StorageResult<void> committed = commit_chunk(std::move(*sealed)); !committed) {
        return std::move(committed).error();
    }
    return AppendRange{start_index, start_index + 1, length};
}

StorageResult<AppendRange> FrameStore::append_serialized(std::span<const std::uint8_t> record) {
    if (std::optional<StorageError> error = check_appendable()) {
        return std::move(*error);
    }
    FrameArena& arena = *arena_;
    const std::uint64_t start_index = committed_frames_ + arena.record_count();
    // Reserving before the bytes grow means a failed reservation leaves the arena untouched.
    arena.reserve_end();
    arena.bytes.append(record);
    // Ends are cumulative arena offsets: records of 10 and 6 bytes give ends 10 and 16.
    arena.frame_ends.push_back(arena.bytes.size());
    return finish_append(start_index, record.size());
}

StorageResult<AppendRange> FrameStore::append_many(std::vector<ByteBuffer>& batch) {
    const std::uint64_t start_index = frame_count();
    const std::uint64_t bytes_before = appended_bytes_;
    // The batch is moved out first, so it ends up empty even when an append fails; the records
    // appended before the failure stay in the store.
    std::vector<ByteBuffer> records = std::move(batch);
    batch.clear();
    for (const ByteBuffer& record : records) {
        StorageResult<AppendRange> appended = append_serialized(record.bytes());
        if (!appended) {
            return std::move(appended).error();
        }
    }
    // The bytes added are the counter's growth, taken as 0 when the counter did not grow.
    return AppendRange{start_index, frame_count(), appended_bytes_ > bytes_before ? appended_bytes_ - bytes_before : 0};
}

StorageResult<void> FrameStore::seal() {
    if (writer_failed_) {
        return writer_failed_error();
    }
    // Nothing to seal counts as success, also for a detached store.
    if (!arena_ || arena_->record_count() == 0) {
        return {};
    }
    if (!capture_) {
        // Nothing could take the chunk: the records stay readable in the
        // arena rather than being dropped.
        return broken_pipe("frame store retired");
    }
    std::optional<SealedChunk> sealed = arena_->seal();
    if (!sealed) {
        return {};
    }
    return commit_chunk(std::move(*sealed));
}

StorageResult<void> FrameStore::commit_chunk(SealedChunk chunk) {
    if (!capture_) {
        return broken_pipe("frame store retired");
    }
    const std::uint64_t count = chunk.frame_count;
    // A rejected chunk marks the whole store failed and keeps the capture's message for
    // writer_failed_error.
    StorageResult<std::shared_ptr<ChunkHandle>> handle = capture_->commit_chunk(std::move(chunk));
    if (!handle) {
        writer_failed_ = true;
        failure_ = handle.error().message;
        return std::move(handle).error();
    }
    // Span counts are 32 bits wide and the frame total must not overflow; either violation also
    // marks the store failed.
    if (count > std::numeric_limits<std::uint32_t>::max() || committed_frames_ > U64_MAX - count) {
        writer_failed_ = true;
        return invalid_data(FIELD_WIDTH_EXCEEDED);
    }
    // Each committed chunk becomes one span from chunk position 0 over all its frames, numbered
    // after the frames committed so far.
    spans_.push_back(FrameSpan{std::move(handle.value()), committed_frames_, 0, static_cast<std::uint32_t>(count)});
    committed_frames_ += count;
    return {};
}

std::uint64_t FrameStore::frame_count() const { return committed_frames_ + (arena_ ? arena_->record_count() : 0); }

StorageResult<std::uint64_t> FrameStore::readable_frame_count() const {
    if (writer_failed_) {
        return writer_failed_error();
    }
    return frame_count();
}

StorageResult<std::pair<const FrameSpan*, std::size_t>> FrameStore::locate(std::uint64_t index) const {
    // upper_bound finds the first span starting after index; the span before it is the only
    // candidate. E.g. spans at 0 (count 4) and 4 (count 3): index 5 picks the second, local =
    // start + 1.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), index,
                               [](std::uint64_t i, const FrameSpan& span) { return i < span.first_index; });
    if (it != spans_.begin()) {
        const FrameSpan& span = *(it - 1);
        if (index - span.first_index < span.count) {
            std::uint64_t local = span.start + (index - span.first_index);
            // The position inside the chunk must also lie within the chunk's own frame count.
            if (local < span.chunk->frame_count()) {
                return std::pair{&span, static_cast<std::size_t>(local)};
            }
        }
    }
    return invalid_input("invalid frame index");
}

StorageResult<std::uint64_t> FrameStore::frame_len(std::uint64_t index) const {
    if (writer_failed_) {
        return writer_failed_error();
    }
    if (index < committed_frames_) {
        auto located = locate(index);
        if (!located) {
            return std::move(located).error();
        }
        // Committed frames take their length from the chunk's end offsets, which may be read back
        // from the snapshot file once the chunk is written.
        StorageResult<SharedFrameEnds> ends = located->first->chunk->frame_ends();
        if (!ends) {
            return std::move(ends).error();
        }
        auto bounds = record_bounds(**ends, located->second);
        if (!bounds) {
            return std::move(bounds).error();
        }
        return bounds->second - bounds->first;
    }
    auto bounds = arena_record_bounds(arena_, index - committed_frames_);
    if (!bounds) {
        return std::move(bounds).error();
    }
    return bounds->second - bounds->first;
}

StorageResult<std::span<const std::uint8_t>> FrameStore::frame(std::uint64_t index, ByteBuffer& scratch) const {
    if (writer_failed_) {
        return writer_failed_error();
    }
    if (index < committed_frames_) {
        auto located = locate(index);
        if (!located) {
            return std::move(located).error();
        }
        return located->first->chunk->read_frame(located->second, scratch);
    }
    auto bounds = arena_record_bounds(arena_, index - committed_frames_);
    if (!bounds) {
        return std::move(bounds).error();
    }
    // Arena frames are returned as a view into the arena's bytes; scratch is left alone, and the
    // view lasts only until the arena changes.
    return std::span(arena_->bytes.data() + bounds->first, static_cast<std::size_t>(bounds->second - bounds->first));
}

StorageResult<std::vector<ByteBuffer>> FrameStore::copy_range(std::uint64_t a, std::uint64_t b) const {
    if (writer_failed_) {
        return writer_failed_error();
    }
    // a == b gives an empty list; the range may reach into the arena.
    if (b < a || b > frame_count()) {
        return invalid_input("invalid frame range");
    }
    std::vector<ByteBuffer> copies;
    copies.reserve(static_cast<std::size_t>(b - a));
    ByteBuffer scratch;
    for (std::uint64_t i = a; i < b; ++i) {
        auto bytes = frame(i, scratch);
        if (!bytes) {
            return std::move(bytes).error();
        }
        // Each frame gets its own buffer because frame may return a view into scratch, which the
        // next iteration overwrites.
        ByteBuffer copy(bytes->size());
        copy.append(*bytes);
        copies.push_back(std::move(copy));
    }
    return copies;
}

StorageResult<FrameStore> FrameStore::drain(std::uint64_t p, std::uint64_t q) {
    if (writer_failed_) {
        return writer_failed_error();
    }
    // Sealing first makes every frame a committed span, so the range is checked against
    // committed_frames_ only.
    if (StorageResult<void> sealed = seal(); !sealed) {
        return std::move(sealed).error();
    }
    if (q < p || q > committed_frames_) {
        return invalid_input("invalid frame range");
    }
    // seal succeeds on a retired store whose arena is empty, so the missing capture is caught
    // here.
    ensure(capture_ != nullptr, "cannot detach from a retired frame store");
    FrameSpans removed = slice_spans(spans_, p, q);
    std::uint64_t removed_bytes = 0;
    for (const FrameSpan& span : removed) {
        // A run's bytes run from the end before its first record to the end of its last; e.g.
        // start 2, count 3 over ends 4, 9, 15, 20, 26 gives 9 .. 26, 17 bytes.
        const std::uint64_t last = std::uint64_t{span.start} + span.count - 1;
        if (last >= span.chunk->frame_count()) {
            return invalid_input("invalid frame index");
        }
        StorageResult<SharedFrameEnds> shared_ends = span.chunk->frame_ends();
        if (!shared_ends) {
            return std::move(shared_ends).error();
        }
        const FrameEnds& ends = **shared_ends;
        const std::uint64_t begin = span.start == 0 ? 0 : ends[span.start - 1];
        const std::uint64_t end = ends[last];
        if (end < begin) {
            return invalid_data("invalid frame boundary");
        }
        if (removed_bytes > U64_MAX - (end - begin)) {
            return invalid_data(FIELD_WIDTH_EXCEEDED);
        }
        removed_bytes += end - begin;
    }

    // The private constructor leaves no arena, so the new store is detached: readable and
    // splicable but not appendable. It shares the capture and gets the names of p .. q - 1.
    FrameStore drained;
    drained.committed_frames_ = normalize_spans(removed);
    drained.spans_ = std::move(removed);
    drained.capture_ = capture_;
    drained.token_ = token_;
    drained.appended_bytes_ = removed_bytes;
    if (name_index_) {
        drained.name_index_ = name_index_->split_range(p, q);
    }

    // This store keeps its prefix and suffix, joined and renumbered; appended_bytes_ drops by the
    // removed bytes, at least to 0.
    spans_ = concat(slice_spans(spans_, 0, p), slice_spans(spans_, q, committed_frames_), {});
    committed_frames_ = normalize_spans(spans_);
    appended_bytes_ = appended_bytes_ > removed_bytes ? appended_bytes_ - removed_bytes : 0;
    return drained;
}

StorageResult<void> FrameStore::insert_frame(std::uint64_t position, std::span<const std::uint8_t> record) {
    if (writer_failed_) {
        return writer_failed_error();
    }
    // Sealing before the append makes the new record the only one in a fresh arena, and sealing
    // after turns it into its own one-frame chunk, the last span.
    if (StorageResult<void> sealed = seal(); !sealed) {
        return sealed;
    }
    // position may equal committed_frames_, which inserts at the end.
    if (committed_frames_ < position) {
        return invalid_input("invalid frame index");
    }
    if (StorageResult<AppendRange> appended = append_serialized(record); !appended) {
        return std::move(appended).error();
    }
    if (StorageResult<void> sealed = seal(); !sealed) {
        return sealed;
    }
    // The name index is discarded here instead of shifted.
    name_index_.reset();
    ensure(!spans_.empty(), "one appended frame must produce one span");
    FrameSpan inserted = std::move(spans_.back());
    spans_.pop_back();
    // The inserted span is taken off the count first, so both slices cover only the frames that
    // were there before.
    committed_frames_ -= inserted.count;
    FrameSpans middle;
    middle.push_back(std::move(inserted));
    spans_ = concat(slice_spans(spans_, 0, position), std::move(middle),
                    slice_spans(spans_, position, committed_frames_));
    committed_frames_ = normalize_spans(spans_);
    return {};
}

StorageResult<void> FrameStore::insert_store(std::uint64_t position, FrameStore other) {
    if (StorageResult<void> sealed = seal(); !sealed) {
        return sealed;
    }
    // Both stores are sealed before the capture check, so a failure in either one stops the
    // insertion first.
    if (StorageResult<void> sealed = other.seal(); !sealed) {
        return sealed;
    }
    if (!capture_ || !other.capture_ || capture_ != other.capture_ || committed_frames_ < position) {
        return invalid_input("incompatible frame range insertion");
    }
    if (name_index_) {
        // Names are shifted before merging: with position 5 and 3 inserted frames this store's
        // names from 5 move to 8 and other's 0 .. 2 move to 5 .. 7.
        name_index_->shift_from(position, other.committed_frames_);
    }
    if (other.name_index_) {
        other.name_index_->shift_from(0, position);
    }
    TraceNameIndex::merge(name_index_, std::move(other.name_index_));
    appended_bytes_ = saturating_add(appended_bytes_, other.appended_bytes_);
    spans_ = concat(slice_spans(spans_, 0, position), std::move(other.spans_),
                    slice_spans(spans_, position, committed_frames_));
    committed_frames_ = normalize_spans(spans_);
    return {};
}

StorageResult<ThreadLayout> FrameStore::layout() {
    if (writer_failed_) {
        return writer_failed_error();
    }
    if (StorageResult<void> sealed = seal(); !sealed) {
        return std::move(sealed).error();
    }
    ThreadLayout layout;
    layout.token = token_;
    layout.spans.reserve(spans_.size());
    // Each span becomes its chunk's index with the same start and count; global numbering follows
    // from the spans' order.
    for (const FrameSpan& span : spans_) {
        layout.spans.push_back(LayoutSpan{span.chunk->chunk_index(), span.start, span.count});
    }
    return layout;
}

}  // namespace vemo
