// The kinds of frame event a tracer records, with their codes (as the frame
// record and the plugins see them) and texts (the record's "event" entry).
// Calls, resumes and throws enter a frame; returns, unwinds and yields leave
// it.
#pragma once

#include <cstdint>
#include <string_view>

namespace vemo {

enum class EventKind : std::uint8_t {
    CALL = 0,
    RETURN = 1,
    UNWIND = 2,
    RESUME = 3,
    YIELD = 4,
    THROW = 5,
};

inline constexpr int EVENT_KIND_COUNT = 6;

inline constexpr std::string_view EVENT_TEXTS[EVENT_KIND_COUNT] = {"call",   "return", "unwind",
                                                                  "resume", "yield",  "throw"};

inline constexpr int event_code(EventKind kind) noexcept { return static_cast<int>(kind); }

// The kind of a code known to be below EVENT_KIND_COUNT.
inline constexpr EventKind event_kind_of(int code) noexcept { return static_cast<EventKind>(code); }

inline constexpr std::string_view event_text(EventKind kind) noexcept { return EVENT_TEXTS[event_code(kind)]; }

inline constexpr bool enters_frame(EventKind kind) noexcept {
    return kind == EventKind::CALL || kind == EventKind::RESUME || kind == EventKind::THROW;
}

inline constexpr bool leaves_frame(EventKind kind) noexcept { return !enters_frame(kind); }

}  // namespace vemo
