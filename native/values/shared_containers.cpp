/*
 * Counts every completed container and keeps a completion index for each remembered one, so that a
 * repeat can be written as the number of containers completed since.
 */
#include "values/shared_containers.h"

namespace vemo::values {

void SharedContainers::record(PyObject* container, bool eligible) {
    std::uint64_t index = completed_++;
    if (!eligible || index_.size() >= MAX_ENTRIES) {
        return;
    }
    auto [it, inserted] = index_.try_emplace(container, index);
    if (inserted) {
        kept_.push_back(PyRef::borrow(container));
    } else {
        it->second = index;
    }
}

std::optional<std::uint32_t> SharedContainers::distance_to(PyObject* container) const {
    auto it = index_.find(container);
    if (it == index_.end()) {
        return std::nullopt;
    }
    // Recorded at index 5 and met again before any other container completes (completed_ is 6),
    // the distance is 6 - 5 - 1 = 0. Once the map is full, a container already remembered keeps
    // its older index.
    std::uint64_t distance = completed_ - it->second - 1;
    if (distance > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(distance);
}

}  // namespace vemo::values
