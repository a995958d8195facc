#include "support/running_frame.h"

#include <link.h>

#include <atomic>

#include "support/frame_layout.h"
#include "support/pyref.h"

namespace vemo {

namespace compat::detail {

namespace {

// Whether threads look for the interpreter's thread-state variable: false
// once the interpreter's thread-local block could not be found at all.
std::atomic<bool> SLOT_LOOKUP_ON{true};
// Whether this thread has looked for it.
constinit VEMO_INITIAL_EXEC thread_local bool SLOT_LOOKED_UP = false;

struct BlockSearch {
    std::uintptr_t code;  // an address in the interpreter's code
    const void* block = nullptr;
    std::size_t size = 0;
};

// Finds the loaded object whose segments hold `code` and, when it has a
// thread-local block, the calling thread's copy of it.
int find_block(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<BlockSearch*>(data);
    bool holds_code = false;
    const ElfW(Phdr)* tls = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
            holds_code = holds_code || (search->code >= start && search->code - start < header.p_memsz);
        } else if (header.p_type == PT_TLS) {
            tls = &header;
        }
    }
    if (!holds_code) {
        return 0;
    }
    if (tls != nullptr && info->dlpi_tls_data != nullptr) {
        search->block = info->dlpi_tls_data;
        search->size = tls->p_memsz;
    }
    return 1;
}

// The word of the interpreter's thread-local block (this thread's copy)
// that holds `state`, the getter's result, when exactly one does: the
// variable the getter reads. Null when there is no such block or the word
// is not unique.
PyThreadState* const* find_slot(PyThreadState* state, bool& block_found) noexcept {
    BlockSearch search{reinterpret_cast<std::uintptr_t>(thread_state_getter())};
    dl_iterate_phdr(find_block, &search);
    block_found = search.block != nullptr;
    if (!block_found || reinterpret_cast<std::uintptr_t>(search.block) % alignof(PyThreadState*) != 0) {
        return nullptr;
    }
    auto* const words = static_cast<PyThreadState* const*>(search.block);
    PyThreadState* const* found = nullptr;
    for (std::size_t i = 0; i < search.size / sizeof(PyThreadState*); ++i) {
        if (words[i] == state) {
            if (found != nullptr) {
                return nullptr;
            }
            found = &words[i];
        }
    }
    return found;
}

}  // namespace

PyThreadState* this_thread_state_slow() noexcept {
    PyThreadState* state = thread_state_by_call();
    // Looked up with a state to recognise, once per thread.
    if (state == nullptr || SLOT_LOOKED_UP || !SLOT_LOOKUP_ON.load(std::memory_order_relaxed)) {
        return state;
    }
    SLOT_LOOKED_UP = true;
    bool block_found = false;
    if (PyThreadState* const* slot = find_slot(state, block_found)) {
        THREAD_STATE_SLOT = slot;
    } else if (!block_found) {
        SLOT_LOOKUP_ON.store(false, std::memory_order_relaxed);
    }
    return state;
}

}  // namespace compat::detail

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
    return frame_layout::on_chain(frame_layout::running_frame(compat::this_thread_state()), running);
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
