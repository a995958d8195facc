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

double timestamp() {
    UnixTime now = unix_time();
    return static_cast<double>(now.seconds) + static_cast<double>(now.nanoseconds) / 1e9;
}

}  // namespace vemo
