// The read interface that generic readers of a thread's frames use (the
// container builder, trace naming, subtree flushing), and the description of
// a thread's frames in the container index. Readers depend on this, not on
// the frame store, so store, container and capture do not form a loop.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_buffer.h"
#include "base/storage_error.h"

namespace vemo {

class FrameSequence {
public:
    virtual ~FrameSequence() = default;

    // The number of frames, 0 .. n - 1, or why they cannot be read (a store
    // whose writer failed lost frames, so it has no count to give).
    virtual StorageResult<std::uint64_t> readable_frame_count() const = 0;
    // The byte length of frame `index`.
    virtual StorageResult<std::uint64_t> frame_len(std::uint64_t index) const = 0;
    // The bytes of frame `index`: either straight out of the sequence's own
    // memory (valid until it changes) or in `scratch`, which is cleared and
    // refilled.
    virtual StorageResult<std::span<const std::uint8_t>> frame(std::uint64_t index, ByteBuffer& scratch) const = 0;
};

// Frames start .. start + count - 1 of the chunk record with this chunk index
// (and the thread's token).
struct LayoutSpan {
    std::uint64_t chunk_index = 0;
    std::uint32_t start = 0;
    std::uint32_t count = 0;

    bool operator==(const LayoutSpan&) const = default;
};

// A thread's frames as spans over its chunk records, in frame order.
struct ThreadLayout {
    std::uint32_t token = 0;
    std::vector<LayoutSpan> spans;
};

}  // namespace vemo
