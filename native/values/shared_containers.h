// The shared-reference tracker of one encoded value. Once a value has
// begun 1,024 lists and dicts, every list or dict of more than one item
// that is completed is remembered with its completion index; when the same
// object is met again it is written as a code 11 reference holding the
// number of lists and maps completed since (its back-distance), instead of
// being written again.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/pyref.h"

namespace vemo::values {

class SharedContainers {
public:
    // At most this many containers are remembered.
    static constexpr std::size_t MAX_ENTRIES = std::size_t{1} << 18;

    // Counts one completed container; remembers it (taking a strong
    // reference, so its address stays unique) when `eligible` and there
    // is room.
    void record(PyObject* container, bool eligible);

    // The back-distance of a remembered container, when it fits in 32 bits.
    std::optional<std::uint32_t> distance_to(PyObject* container) const;

private:
    std::vector<PyRef> kept_;
    std::unordered_map<PyObject*, std::uint64_t> index_;
    std::uint64_t completed_ = 0;
};

}  // namespace vemo::values
