/*
 * Reads the real-time clock through clock_gettime and gives the out-of-line failure path of
 * read_clock its messages.
 */
#include "base/wall_clock.h"

#include <time.h>

#include "base/internal_error.h"

namespace vemo {

UnixTime unix_time() {
    struct timespec now {};
    ensure(clock_gettime(CLOCK_REALTIME, &now) == 0, "System time is unavailable");
    ensure(now.tv_sec >= 0, "System time is before unix epoch");
    return UnixTime{static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

// Kept out of line so the inline read_clock carries only a call on its rare failure paths.
void clock_failed(bool before_epoch) {
    fail_internal(before_epoch ? "System time is before unix epoch" : "System time is unavailable");
}

}  // namespace vemo
