// Our own declarations of the interpreter's private frame layout: the frame
// object (`PyFrameObject`) and, from 3.13 on, the interpreter frame it points
// to. The declarations for the interpreter this module is compiled against
// are selected here, at compile time; `layout_usable()` checks at run time
// that the running interpreter is that version and that the frame type's
// instance size agrees with them. Callers fall back to the public API when
// it does not.
//
// Offers:
//   FrameObject                  the frame object's fields (f_lineno, f_frame, ...)
//   InterpreterFrame             3.13+: executable, frame_obj, localsplus
//   layout_usable()              the run-time check (computed once)
//   HAS_INTERPRETER_FRAME        whether InterpreterFrame is declared (and the
//                                macro VEMO_HAS_INTERPRETER_FRAME, for #if)
//   frame_object(frame)          the cast, for a PyFrameObject*
//   frame_code_and_lasti(...)    a frame's code and last instruction offset
//   frame_globals(frame)         a frame's globals
//   VEMO_FRAME_KEEPS_LOCALS_DICT 3.12: f_locals is a dict cached on the
//                                interpreter frame (InterpreterFrameHeader)
//   untag(ref)                   an object pointer from a tagged reference
//   VEMO_FRAME_WALKABLE          the interpreter-frame chain can be read:
//                                WalkFrame, frame_executable, frame_instruction,
//                                frame_local0 (for the construction walk)
//   VEMO_RUNNING_FRAMES          3.12, 3.13: running_frame(thread), the
//                                thread's innermost complete interpreter
//                                frame; on_chain(from, frame)
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/python.h"

namespace vemo::frame_layout {

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000

inline constexpr int MINOR = 12;
inline constexpr bool HAS_INTERPRETER_FRAME = false;
// f_locals of a function frame is a dict kept on the interpreter frame.
#define VEMO_FRAME_KEEPS_LOCALS_DICT 1

// Only what is read on 3.12; the interpreter frame stays opaque.
struct InterpreterFrame;
struct InterpreterFrameHeader {
    PyObject* f_code;
    InterpreterFrameHeader* previous;
    PyObject* f_funcobj;
    PyObject* f_globals;
    PyObject* f_builtins;
    PyObject* f_locals;
    PyFrameObject* frame_obj;
    void* prev_instr;
    int stacktop;
    std::uint16_t return_offset;
    char owner;
    PyObject* localsplus[1];
};

struct FrameObject {
    PyObject_HEAD
    PyFrameObject* f_back;
    InterpreterFrame* f_frame;
    PyObject* f_trace;
    int f_lineno;  // set only while a debugger or trace function overrides the line
    char f_trace_lines;
    char f_trace_opcodes;
    char f_fast_as_locals;
    PyObject* f_frame_data[1];
};

inline constexpr std::size_t EXPECTED_FRAME_BASICSIZE =
    offsetof(FrameObject, f_frame_data) + offsetof(InterpreterFrameHeader, localsplus);

#define VEMO_FRAME_WALKABLE 1
using WalkFrame = InterpreterFrameHeader;
inline WalkFrame* walk_frame(FrameObject* frame) noexcept { return reinterpret_cast<WalkFrame*>(frame->f_frame); }
// The code object the frame runs (never tagged on 3.12), or null.
inline PyObject* frame_executable(const WalkFrame* frame) noexcept { return frame->f_code; }
// The instruction being executed (3.12: the last one started).
inline const void* frame_instruction(const WalkFrame* frame) noexcept { return frame->prev_instr; }
inline PyObject* frame_local0(const WalkFrame* frame) noexcept { return frame->localsplus[0]; }

#elif PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030F0000

#if PY_VERSION_HEX < 0x030E0000
inline constexpr int MINOR = 13;
#define VEMO_HAS_INTERPRETER_FRAME 1
using TaggedRef = PyObject*;  // plain strong references
#else
inline constexpr int MINOR = 14;
#define VEMO_HAS_INTERPRETER_FRAME 1
using TaggedRef = std::uintptr_t;  // the lowest bit tags a deferred reference
#endif
inline constexpr bool HAS_INTERPRETER_FRAME = true;

struct InterpreterFrame {
    TaggedRef f_executable;  // the code object (or None)
    InterpreterFrame* previous;
    TaggedRef f_funcobj;
    PyObject* f_globals;
    PyObject* f_builtins;
    PyObject* f_locals;
    PyFrameObject* frame_obj;  // the frame object this frame belongs to, or null
    void* instr_ptr;
#if PY_VERSION_HEX < 0x030E0000
    int stacktop;
#else
    TaggedRef* stackpointer;
#ifdef Py_GIL_DISABLED
    std::int32_t tlbc_index;
#endif
#endif
    std::uint16_t return_offset;
    char owner;
#if PY_VERSION_HEX >= 0x030E0000
    std::uint8_t visited;
#endif
    TaggedRef localsplus[1];
};
using InterpreterFrameHeader = InterpreterFrame;

struct FrameObject {
    PyObject_HEAD
    PyFrameObject* f_back;
    InterpreterFrame* f_frame;
    PyObject* f_trace;
    int f_lineno;  // set only while a debugger or trace function overrides the line
    char f_trace_lines;
    char f_trace_opcodes;
    PyObject* f_extra_locals;  // names written through f_locals that are not fast locals
    PyObject* f_locals_cache;
#if PY_VERSION_HEX >= 0x030E0000
    PyObject* f_overwritten_fast_locals;
#endif
    PyObject* f_frame_data[1];
};

inline constexpr std::size_t EXPECTED_FRAME_BASICSIZE =
    offsetof(FrameObject, f_frame_data) + offsetof(InterpreterFrame, localsplus);

// The object pointer of a (possibly tagged) reference; null stays null.
inline PyObject* untag(TaggedRef ref) noexcept {
    return reinterpret_cast<PyObject*>(reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(ref)) &
                                       ~static_cast<std::uintptr_t>(1));
}

#define VEMO_FRAME_WALKABLE 1
using WalkFrame = InterpreterFrame;
inline WalkFrame* walk_frame(FrameObject* frame) noexcept { return frame->f_frame; }
// The frame's executable (a code object, None for entry frames), or null.
inline PyObject* frame_executable(const WalkFrame* frame) noexcept { return untag(frame->f_executable); }
inline const void* frame_instruction(const WalkFrame* frame) noexcept { return frame->instr_ptr; }
inline PyObject* frame_local0(const WalkFrame* frame) noexcept { return untag(frame->localsplus[0]); }

#else

// Versions whose layout is not declared here: nothing private is read.
inline constexpr int MINOR = -1;
inline constexpr bool HAS_INTERPRETER_FRAME = false;
struct InterpreterFrame;
struct FrameObject {
    PyObject_HEAD
};
inline constexpr std::size_t EXPECTED_FRAME_BASICSIZE = 0;

#endif

namespace detail {
// layout_usable()'s computation.
bool compute_layout_usable() noexcept;
// Its result, computed once, when the extension is loaded (the interpreter
// that loads it is the one it runs in).
inline const bool LAYOUT_USABLE = compute_layout_usable();
}  // namespace detail

// True when the running interpreter is the version these declarations
// describe and its frame type has the instance size they imply. Inline: it
// is asked on every event.
inline bool layout_usable() noexcept { return detail::LAYOUT_USABLE; }

inline FrameObject* frame_object(PyFrameObject* frame) noexcept { return reinterpret_cast<FrameObject*>(frame); }

// The code object a frame object runs and the byte offset of its last
// instruction, as PyFrame_GetCode and PyFrame_GetLasti give them (-1 when
// the frame has not started), read without the calls. False when this
// layout offers no such reading (the caller asks the interpreter). Only
// once layout_usable() holds.
inline bool frame_code_and_lasti([[maybe_unused]] PyFrameObject* frame, [[maybe_unused]] PyObject*& code,
                                 [[maybe_unused]] int& lasti) noexcept {
#if defined(VEMO_FRAME_WALKABLE) && !defined(Py_GIL_DISABLED)
    const WalkFrame* walk = walk_frame(frame_object(frame));
    if (walk == nullptr) {
        return false;
    }
    code = frame_executable(walk);
    if (code == nullptr || !PyCode_Check(code)) {
        return false;
    }
    const auto* first = reinterpret_cast<const char*>(reinterpret_cast<PyCodeObject*>(code)->co_code_adaptive);
    const std::ptrdiff_t offset = static_cast<const char*>(frame_instruction(walk)) - first;
    lasti = offset < 0 ? -1 : static_cast<int>(offset);
    return true;
#else
    return false;
#endif
}

// A frame object's globals (borrowed), as PyFrame_GetGlobals gives them,
// read without the call; null when this layout offers no such reading.
// Only once layout_usable() holds.
inline PyObject* frame_globals([[maybe_unused]] PyFrameObject* frame) noexcept {
#if defined(VEMO_FRAME_WALKABLE)
    const WalkFrame* walk = walk_frame(frame_object(frame));
    return walk == nullptr ? nullptr : walk->f_globals;
#else
    return nullptr;
#endif
}

// The running interpreter frames of a thread, read without making frame
// objects (3.12 and 3.13 with the interpreter lock; elsewhere the callers
// use PyEval_GetFrame and frame objects).
#if defined(VEMO_FRAME_WALKABLE) && !defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
#define VEMO_RUNNING_FRAMES 1
inline constexpr char OWNED_BY_GENERATOR = 1;
inline constexpr char OWNED_BY_CSTACK = 3;

// Whether the frame has not reached its first traceable instruction, or is
// a C-stack shim: PyEval_GetFrame passes such frames by.
inline bool frame_incomplete(const WalkFrame* frame) noexcept {
    if (frame->owner == OWNED_BY_CSTACK) {
        return true;
    }
    if (frame->owner == OWNED_BY_GENERATOR) {
        return false;
    }
    const auto* code = reinterpret_cast<PyCodeObject*>(frame_executable(frame));
    const auto* first = reinterpret_cast<const std::uint16_t*>(code->co_code_adaptive) + code->_co_firsttraceable;
    return static_cast<const std::uint16_t*>(frame_instruction(frame)) < first;
}

// The thread's innermost complete interpreter frame (the one whose frame
// object PyEval_GetFrame would return), or null. Only once layout_usable()
// holds.
inline WalkFrame* running_frame(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    if (thread == nullptr || thread->cframe == nullptr) {
        return nullptr;
    }
    auto* frame = reinterpret_cast<WalkFrame*>(thread->cframe->current_frame);
#else
    if (thread == nullptr) {
        return nullptr;
    }
    auto* frame = reinterpret_cast<WalkFrame*>(thread->current_frame);
#endif
    while (frame != nullptr && frame_incomplete(frame)) {
        frame = frame->previous;
    }
    return frame;
}

// Whether `frame` is on the chain that starts at `from` (the thread's
// running frame): only frames found there may be read.
inline bool on_chain(const WalkFrame* from, const void* frame) noexcept {
    for (; from != nullptr; from = from->previous) {
        if (from == frame) {
            return true;
        }
    }
    return false;
}
#endif

}  // namespace vemo::frame_layout
