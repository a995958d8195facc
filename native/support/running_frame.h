// The frame a monitoring event belongs to, reached without making a frame
// object: where the interpreter's frame layout can be read (3.12, 3.13),
// the running interpreter frame; elsewhere its frame object, as
// PyEval_GetFrame gives it. A frame object is made only when a caller asks
// for one (`object()`), for the work that needs a Python object.
//
// Offers:
//   RunningFrame                 the event's frame: `running`, `key()`, `object()`
//   running_frame_of(code)       the thread's running frame, when it runs `code`
//                                (also given the thread's state, for a caller
//                                that holds it)
//   frame_object_of(running)     the frame object of a frame on the thread's chain
//   running_frame_chain_holds(f) whether `f` is still on the thread's chain
//
// Everything here needs the interpreter lock, on the thread that runs the
// frames.
#pragma once

#include <cstdint>

#include "support/frame_layout.h"
#include "support/python.h"

namespace vemo {

struct RunningFrame {
    // The interpreter frame (a frame_layout::WalkFrame), or null where the
    // layout cannot be read.
    void* running = nullptr;
    // The frame object (borrowed), or null while none was asked for.
    mutable PyObject* frame = nullptr;

    explicit operator bool() const noexcept { return running != nullptr || frame != nullptr; }
    // The frame's identity while it runs: the interpreter frame's address,
    // else the frame object's.
    std::uintptr_t key() const noexcept {
        return reinterpret_cast<std::uintptr_t>(running != nullptr ? running : static_cast<void*>(frame));
    }
    // The frame object (borrowed; made on first use); null with an
    // exception set when it cannot be made.
    PyObject* object() const;
};

namespace detail {
// PyEval_GetFrame's frame object, as a RunningFrame.
RunningFrame running_frame_object();
}  // namespace detail

// The thread's running frame (null members when there is none). Made of
// the interpreter frame when it runs `code` and the layout can be read,
// else of PyEval_GetFrame's frame object. `thread` is the calling thread's
// state. Inline: it runs on every event.
inline RunningFrame running_frame_of([[maybe_unused]] PyThreadState* thread, [[maybe_unused]] PyObject* code) {
#ifdef VEMO_RUNNING_FRAMES
    if (frame_layout::layout_usable()) [[likely]] {
        frame_layout::WalkFrame* running = frame_layout::running_frame(thread);
        if (running != nullptr && frame_layout::frame_executable(running) == code) [[likely]] {
            RunningFrame out;
            out.running = running;
            out.frame = reinterpret_cast<PyObject*>(running->frame_obj);
            return out;
        }
    }
#endif
    return detail::running_frame_object();
}

inline RunningFrame running_frame_of(PyObject* code) { return running_frame_of(compat::this_thread_state(), code); }

// The frame object of `running`, an interpreter frame on this thread's
// chain (borrowed; made when it has none); null with an exception set.
PyObject* frame_object_of(void* running);

// Whether `running` is on this thread's chain of running frames.
bool running_frame_chain_holds(const void* running) noexcept;

// The key (RunningFrame::key()) of the running frame whose frame object is
// `frame`.
std::uintptr_t running_frame_key(PyObject* frame) noexcept;

// Whether `running` is on the chain of running frames that starts at
// `from`, the thread's innermost running interpreter frame.
inline bool running_frame_chain_from([[maybe_unused]] const void* from,
                                     [[maybe_unused]] const void* running) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    return frame_layout::on_chain(static_cast<const frame_layout::WalkFrame*>(from), running);
#else
    return false;
#endif
}

// Whether interpreter frames are read (the layout is readable).
bool running_frames_readable() noexcept;

}  // namespace vemo
