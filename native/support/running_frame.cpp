#include "support/running_frame.h"

#include "support/frame_layout.h"
#include "support/pyref.h"

namespace vemo {

namespace {

[[maybe_unused]] PyThreadState* this_thread() noexcept {
#if PY_VERSION_HEX < 0x030D0000
    return _PyThreadState_UncheckedGet();
#else
    return PyThreadState_GetUnchecked();
#endif
}

}  // namespace

bool running_frames_readable() noexcept {
#ifdef VEMO_RUNNING_FRAMES
    return frame_layout::layout_usable();
#else
    return false;
#endif
}

RunningFrame detail::running_frame_object() {
    RunningFrame out;
    out.frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    return out;
}

std::uintptr_t running_frame_key(PyObject* frame) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    if (frame != nullptr && frame_layout::layout_usable()) {
        return reinterpret_cast<std::uintptr_t>(
            frame_layout::walk_frame(frame_layout::frame_object(reinterpret_cast<PyFrameObject*>(frame))));
    }
#endif
    return reinterpret_cast<std::uintptr_t>(frame);
}

PyObject* RunningFrame::object() const {
    if (frame == nullptr) {
        frame = frame_object_of(running);
    }
    return frame;
}

bool running_frame_chain_holds([[maybe_unused]] const void* running) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    return frame_layout::on_chain(frame_layout::running_frame(this_thread()), running);
#else
    return false;
#endif
}

PyObject* frame_object_of([[maybe_unused]] void* running) {
#ifdef VEMO_RUNNING_FRAMES
    auto* target = static_cast<frame_layout::WalkFrame*>(running);
    if (target != nullptr && target->frame_obj != nullptr) {
        return reinterpret_cast<PyObject*>(target->frame_obj);
    }
    // The frame objects of the chain, from the innermost one out, until the
    // one of `running` (made on the way; its interpreter frame keeps it).
    PyRef object = PyRef::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    while (object) {
        auto* frame = reinterpret_cast<PyFrameObject*>(object.get());
        if (frame_layout::walk_frame(frame_layout::frame_object(frame)) == target) {
            return object.get();
        }
        object = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    }
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "the frame is no longer running");
    }
    return nullptr;
#else
    PyErr_SetString(PyExc_RuntimeError, "interpreter frames cannot be read here");
    return nullptr;
#endif
}

}  // namespace vemo
