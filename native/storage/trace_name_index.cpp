/*
 * Keeps a bounded, frame-ordered list of trace-name observations and moves their frame indices as
 * the owning store cuts and splices frames. add and merge check both limits before changing
 * anything, and merge turns an absent side or an overflow into an absent index. text_size_ is a
 * running total that recount rebuilds after split_range.
 */
#include "storage/trace_name_index.h"

#include <algorithm>

namespace vemo {

// Counts only the fields of the observation's kind: class "TestCart" with name "test_total" gives
// 8 + 10 = 18, and a test without a class counts just its name.
std::uint64_t TraceNameObservation::text_size() const noexcept {
    switch (kind) {
        case TraceNameObservationKind::Test:
            return (test_class ? test_class->size() : 0) + test_name.size();
        case TraceNameObservationKind::Request:
            return method.size() + path.size();
        case TraceNameObservationKind::Response:
            return status.size();
    }
    return 0;
}

// Both limits are checked on the sums before anything moves, so 60 held plus 5 batched exceeds 64
// and drops the whole index rather than part of the batch.
void TraceNameIndex::merge(std::optional<TraceNameIndex>& index, std::optional<TraceNameIndex> batch) {
    if (!index || !batch) {
        index.reset();
        return;
    }
    if (index->observations_.size() + batch->observations_.size() > MAX_OBSERVATIONS ||
        index->text_size_ + batch->text_size_ > MAX_TEXT_SIZE) {
        index.reset();
        return;
    }
    for (TraceNameObservation& observation : batch->observations_) {
        index->observations_.push_back(std::move(observation));
    }
    index->text_size_ += batch->text_size_;
    index->sort();
}

bool TraceNameIndex::add(TraceNameObservation observation) {
    std::uint64_t size = observation.text_size();
    if (observations_.size() >= MAX_OBSERVATIONS || text_size_ + size > MAX_TEXT_SIZE) {
        return false;
    }
    observations_.push_back(std::move(observation));
    text_size_ += size;
    sort();
    return true;
}

// With p = 2 and q = 5, frame 3 becomes 1 in the returned index, frame 7 becomes 4 and frame 1
// stays; both lists stay ascending, so only their totals need recounting.
TraceNameIndex TraceNameIndex::split_range(std::uint64_t p, std::uint64_t q) {
    TraceNameIndex drained;
    std::vector<TraceNameObservation> kept;
    for (TraceNameObservation& observation : observations_) {
        if (observation.frame_index >= p && observation.frame_index < q) {
            observation.frame_index -= p;
            drained.observations_.push_back(std::move(observation));
        } else {
            if (observation.frame_index >= q) {
                observation.frame_index -= q - p;
            }
            kept.push_back(std::move(observation));
        }
    }
    observations_ = std::move(kept);
    recount();
    drained.recount();
    return drained;
}

// Only a suffix of the ascending list grows, so the order holds without a sort, and the text total
// is unchanged.
void TraceNameIndex::shift_from(std::uint64_t position, std::uint64_t delta) {
    for (TraceNameObservation& observation : observations_) {
        if (observation.frame_index >= position) {
            observation.frame_index += delta;
        }
    }
}

void TraceNameIndex::recount() {
    text_size_ = 0;
    for (const TraceNameObservation& observation : observations_) {
        text_size_ += observation.text_size();
    }
}

void TraceNameIndex::sort() {
    std::stable_sort(observations_.begin(), observations_.end(),
                     [](const TraceNameObservation& a, const TraceNameObservation& b) {
                         return a.frame_index < b.frame_index;
                     });
}

}  // namespace vemo
