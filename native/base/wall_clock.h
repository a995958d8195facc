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

// One reading of the real-time clock. An entering event reads the clock
// once: its frame id takes the millisecond and its record the timestamp.
struct ClockReading {
    std::uint64_t seconds;
    std::uint32_t nanoseconds;

    // Milliseconds since the Unix epoch.
    std::uint64_t millis() const noexcept { return seconds * 1000 + nanoseconds / 1000000; }
    // Seconds since the Unix epoch as a float: whole seconds plus
    // nanoseconds divided by 1e9 (the "timestamp" of frame and plugin
    // records).
    double timestamp() const noexcept { return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9; }
};

// The clock now (the errors of unix_time). Inline: it is read on every
// recorded event.
inline ClockReading read_clock() {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) [[unlikely]] {
        clock_failed(false);
    }
    if (now.tv_sec < 0) [[unlikely]] {
        clock_failed(true);
    }
    return ClockReading{static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

// The timestamp of a record made now.
inline double timestamp() { return read_clock().timestamp(); }

}  // namespace vemo
