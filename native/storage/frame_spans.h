// Runs of consecutive frames of a store that lie consecutively in one chunk,
// and the two helpers that cut and tidy lists of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/frame_chunk.h"

namespace vemo {

struct FrameSpan {
    std::shared_ptr<ChunkHandle> chunk;
    std::uint64_t first_index = 0;  // global index of the span's first frame
    std::uint32_t start = 0;        // that frame's index inside the chunk
    std::uint32_t count = 0;
};

using FrameSpans = std::vector<FrameSpan>;

// Drops empty spans, merges a span into its predecessor when both refer to
// the same chunk and continue each other, renumbers `first_index` as the
// running total, and returns the total frame count.
std::uint64_t normalize_spans(FrameSpans& spans);

// The spans covering global indices p .. q - 1 of `spans` (which must be
// normalised), clipped, normalised and re-based to 0.
FrameSpans slice_spans(const FrameSpans& spans, std::uint64_t p, std::uint64_t q);

}  // namespace vemo
