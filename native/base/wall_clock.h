// The system real-time clock as frame records and ids use it.
#pragma once

#include <cstdint>

namespace vemo {

struct UnixTime {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
};

// The real-time clock since the Unix epoch; a clock before the epoch is the
// internal error "System time is before unix epoch".
UnixTime unix_time();

// Seconds since the Unix epoch as a float: whole seconds plus nanoseconds
// divided by 1e9 (the "timestamp" of frame and plugin records).
double timestamp();

}  // namespace vemo
