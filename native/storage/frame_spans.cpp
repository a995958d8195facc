/*
 * Tidies and cuts ordered lists of frame spans. normalize_spans rebuilds a list without empty
 * runs, merges runs that continue each other in one chunk and renumbers first_index as a running
 * total. slice_spans relies on that numbering: it binary-searches first_index, clips each
 * overlapping span to the window and normalises the pieces, so they start at 0.
 */
#include "storage/frame_spans.h"

#include <algorithm>

namespace vemo {

std::uint64_t normalize_spans(FrameSpans& spans) {
    FrameSpans out;
    out.reserve(spans.size());
    for (FrameSpan& span : spans) {
        if (span.count == 0) {
            continue;
        }
        if (!out.empty()) {
            FrameSpan& prev = out.back();
            // Merging needs the same chunk, a start right after the previous run and a sum that
            // still fits 32 bits; e.g. start 3 count 2 followed by start 5 count 4 becomes start 3
            // count 6.
            if (prev.chunk == span.chunk && span.start == std::uint64_t{prev.start} + prev.count &&
                std::uint64_t{prev.count} + span.count <= UINT32_MAX) {
                prev.count += span.count;
                continue;
            }
        }
        out.push_back(std::move(span));
    }
    std::uint64_t total = 0;
    for (FrameSpan& span : out) {
        span.first_index = total;
        total += span.count;
    }
    spans = std::move(out);
    return total;
}

FrameSpans slice_spans(const FrameSpans& spans, std::uint64_t p, std::uint64_t q) {
    FrameSpans out;
    // An empty or reversed window yields no spans.
    if (q <= p) {
        return out;
    }
    // The last span starting at or before p is the first that can overlap.
    auto it = std::upper_bound(spans.begin(), spans.end(), p,
                               [](std::uint64_t index, const FrameSpan& span) { return index < span.first_index; });
    if (it != spans.begin()) {
        --it;
    }
    for (; it != spans.end(); ++it) {
        const FrameSpan& span = *it;
        std::uint64_t lo = span.first_index;
        std::uint64_t hi = lo + span.count;
        if (hi <= p) {
            continue;
        }
        if (lo >= q) {
            break;
        }
        // Clipping example: first_index 10, start 20, count 5 with p = 12, q = 14 gives from 12,
        // to 14, so a piece at chunk position 22 with count 2.
        std::uint64_t from = std::max(lo, p);
        std::uint64_t to = std::min(hi, q);
        FrameSpan piece;
        piece.chunk = span.chunk;
        piece.start = static_cast<std::uint32_t>(span.start + (from - lo));
        piece.count = static_cast<std::uint32_t>(to - from);
        out.push_back(std::move(piece));
    }
    normalize_spans(out);
    return out;
}

}  // namespace vemo
