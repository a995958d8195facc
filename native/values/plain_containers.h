// Counting the exact lists and dicts of a value, for the host serializer,
// which applies the shared-reference rule only to values that reach the
// container count where tracking starts.
#pragma once

#include <cstddef>

#include "support/python.h"

namespace vemo::values {

// Counts the exact lists and dicts reachable from `value` through the items
// of exact lists and the values (not the keys) of exact dicts, each time it
// is reached; 0 when `value` itself is neither. Returns `limit` as soon as
// the count reaches it (a limit of 0 counts as 1). Runs no Python code and
// touches no reference counts.
std::size_t count_plain_containers(PyObject* value, std::size_t limit);

}  // namespace vemo::values
