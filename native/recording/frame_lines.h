// Current line numbers of frames. `CodeLines` is a code object's line table
// (one entry per 2-byte code unit), built once and shared by the code
// metadata cache and call-site stack entries; with it, a frame's current
// line is an array lookup instead of a decode of the code's location table.
// The table is used only after a one-time start-up check (`line_table_check`)
// showed that the private code layout read here is the running
// interpreter's; otherwise, and whenever the table cannot answer, the
// interpreter's public API gives the line.
//
// Offers:
//   FrameLine                          a line, no line, or failed (exception set)
//   frame_line_number(frame)           the public API's answer
//   frame_line_number_with(frame, cl)  the same, through a CodeLines table
//   running_frame_line(running, cl)    the same for an interpreter frame
//   running_frame_table_line(...)      its table answer alone (inline), made
//                                      of running_frame_table_position (the
//                                      instruction a table line is read at)
//                                      and table_line_at (the line there)
//   CodeLines::make(code), lines()     the shared table
//   line_table_check::run_check(...)   the start-up check and its state
//
// Everything here needs the interpreter lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/code_layout.h"
#include "support/frame_layout.h"
#include "support/pyref.h"

namespace vemo {

class LocalKeys;

// The result of a line lookup. When `failed` is true a Python exception is
// set and `line` is empty; otherwise `line` is the line, or empty when the
// frame has none.
struct FrameLine {
    std::optional<std::int32_t> line;
    bool failed = false;

    static FrameLine error() noexcept { return {std::nullopt, true}; }
};

class CodeLines {
public:
    // The table holder for `code` (a code object); null with an exception
    // set when `co_firstlineno` cannot be read.
    static std::shared_ptr<CodeLines> make(PyObject* code);

    CodeLines(PyRef code, std::int32_t first_line) noexcept : code_(std::move(code)), first_line_(first_line) {}
    ~CodeLines();
    CodeLines(const CodeLines&) = delete;
    CodeLines& operator=(const CodeLines&) = delete;

    PyObject* code() const noexcept { return code_.get(); }
    std::int32_t first_line() const noexcept { return first_line_; }

    // The line of each code unit (-1 where it has none), built on first
    // use from `code.co_lines()`; null with an exception set when that
    // fails. The table, once returned, stays valid as long as this object.
    // The table when it was built already, else null.
    const std::vector<std::int32_t>* built_lines() const noexcept {
        return table_.load(std::memory_order_acquire);
    }

    const std::vector<std::int32_t>* lines() {
        if (const auto* table = table_.load(std::memory_order_acquire)) [[likely]] {
            return table;
        }
        return build_lines();
    }

    // The code's local names encoded as record keys (made on first use);
    // null when they cannot be used for it.
    const LocalKeys* local_keys() noexcept {
        if (keys_made_.load(std::memory_order_acquire)) [[likely]] {
            return keys_.load(std::memory_order_acquire);
        }
        return make_local_keys();
    }

    // The frame writer's hint for this code: its frames' locals were last
    // found not inert (FrameNames::locals_not_inert).
    std::atomic<bool>& locals_not_inert() noexcept { return locals_not_inert_; }

    // Builds a table from `code.co_lines()`; false with an exception set on
    // failure.
    static bool build_table(PyObject* code, std::vector<std::int32_t>& table);

private:
    const std::vector<std::int32_t>* build_lines();
    const LocalKeys* make_local_keys() noexcept;

    PyRef code_;
    std::int32_t first_line_;
    std::atomic<const std::vector<std::int32_t>*> table_{nullptr};
    std::atomic<bool> locals_not_inert_{false};
    std::atomic<const LocalKeys*> keys_{nullptr};
    std::atomic<bool> keys_made_{false};
};

// The frame's current line from the interpreter: PyFrame_GetLineNumber,
// else the frame's `f_lineno` attribute (None: no line).
FrameLine frame_line_number(PyObject* frame);

// The frame's current line through `lines` when the start-up check passed,
// the frame has no line set by a debugger, runs the code of `lines`, and no
// monitoring tool has line events installed on that code; otherwise (and
// when the table has no line for the current instruction)
// frame_line_number. `lines` may be null.
FrameLine frame_line_number_with(PyObject* frame, CodeLines* lines);

// The same for a running interpreter frame (RunningFrame::running) on this
// thread's chain, read without making its frame object where the table
// answers.
FrameLine running_frame_line(void* running, CodeLines* lines);

namespace line_table_check {

// The process-wide state of the start-up check.
enum State : std::uint8_t {
    NOT_RUN = 0,
    RUNNING = 1,
    PASSED = 2,     // line tables may be used
    FAILED = 3,     // never use them
    UNDECIDED = 4,  // check again when the next monitor is created
};

// Runs the check when the state equals `expected` (moving it to RUNNING
// first, so one thread runs it); otherwise reports whether the state is
// PASSED. Never fails: every failure leaves the state FAILED.
bool run_check(State expected);

State state() noexcept;

// The check's own steps, for the tests: whether the probe's line table and
// line-instrumentation flags agree with the private layout read here
// (PASSED, FAILED or UNDECIDED), without changing the state.
State check_once();

namespace detail {
// The check's state (a State).
inline std::atomic<std::uint8_t> CHECK_STATE{NOT_RUN};
}  // namespace detail

}  // namespace line_table_check

// The position of a running interpreter frame's (RunningFrame::running)
// current instruction in `code`'s bytecode when the frame's line is what
// the table of a frame running `code` gives there: no debugger overrides
// the line and no monitoring tool has line events on `code`. Null
// otherwise. Sets no exception. Inline: the steady event keys the record's
// head by it.
inline const void* running_frame_table_position([[maybe_unused]] void* running,
                                                [[maybe_unused]] PyObject* code) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    auto* frame = static_cast<frame_layout::WalkFrame*>(running);
    // A frame object holds the frame's line only while a debugger overrides
    // it.
    if ((frame->frame_obj != nullptr && frame_layout::frame_object(frame->frame_obj)->f_lineno != 0) ||
        code_layout::line_events_installed(code)) [[unlikely]] {
        return nullptr;
    }
    return frame_layout::frame_instruction(frame);
#else
    return nullptr;
#endif
}

// The line at `position` (running_frame_table_position) of a running
// interpreter frame that runs the code of `lines` (non-null), when its
// table, already built, answers it; false (and `line` untouched) whenever
// running_frame_line must decide. The answer for a position never changes.
// Sets no exception.
inline bool table_line_at([[maybe_unused]] const void* position, [[maybe_unused]] CodeLines* lines,
                          [[maybe_unused]] std::int32_t& line) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    const std::vector<std::int32_t>* table = lines->built_lines();
    if (line_table_check::detail::CHECK_STATE.load(std::memory_order_acquire) != line_table_check::PASSED ||
        table == nullptr) [[unlikely]] {
        return false;
    }
    const auto* first =
        reinterpret_cast<const char*>(reinterpret_cast<PyCodeObject*>(lines->code())->co_code_adaptive);
    const std::ptrdiff_t offset = static_cast<const char*>(position) - first;
    if (offset < 0) [[unlikely]] {
        if (lines->first_line() < 0) {
            return false;
        }
        line = lines->first_line();
        return true;
    }
    const std::size_t unit = static_cast<std::size_t>(offset) / 2;
    if (unit >= table->size() || (*table)[unit] < 0) [[unlikely]] {
        return false;
    }
    line = (*table)[unit];
    return true;
#else
    return false;
#endif
}

// The line of a running interpreter frame (RunningFrame::running) whose
// line no debugger overrides, when `lines` (non-null) answers it from a
// table already built; false (and `line` untouched) whenever
// running_frame_line must decide. Sets no exception. Inline: a call reads
// its caller's line so.
inline bool running_frame_table_line([[maybe_unused]] void* running, [[maybe_unused]] CodeLines* lines,
                                     [[maybe_unused]] std::int32_t& line) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    PyObject* code = lines->code();
    const void* position = running_frame_table_position(running, code);
    return position != nullptr &&
           frame_layout::frame_executable(static_cast<frame_layout::WalkFrame*>(running)) == code &&
           table_line_at(position, lines, line);
#else
    return false;
#endif
}

}  // namespace vemo
