// The system real-time clock as frame records and ids use it.
#pragma once

#include <cstdint>

#include <time.h>

namespace vemo {

struct UnixTime {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
};

// The real-time clock since the Unix epoch; a clock before the epoch is the
// internal error "System time is before unix epoch".
UnixTime unix_time();

// The internal error of a clock that could not be read, or (when
// `before_epoch`) that reads a time before the epoch.
[[noreturn]] void clock_failed(bool before_epoch);

// Seconds since the Unix epoch as a float: whole seconds plus nanoseconds
// divided by 1e9 (the "timestamp" of frame and plugin records). Inline: one
// is taken per recorded event.
inline double timestamp() {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) [[unlikely]] {
        clock_failed(false);
    }
    if (now.tv_sec < 0) [[unlikely]] {
        clock_failed(true);
    }
    return static_cast<double>(static_cast<std::uint64_t>(now.tv_sec)) +
           static_cast<double>(static_cast<std::uint32_t>(now.tv_nsec)) / 1e9;
}

}  // namespace vemo
