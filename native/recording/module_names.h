// The module part of recorded qualified names, cached per globals dict.
//
// Every recorded event names its frame "<module>.<co_qualname>", the module
// being the "__name__" of the frame's globals. Looking that up per event
// costs a dict lookup and reference traffic; instead the name text of each
// exact-dict globals is remembered in a small process-wide table (under the
// interpreter lock) and dropped by a dictionary watcher when the dict's
// "__name__" is set or deleted, or the dict is cleared, cloned or freed.
// Globals that are not exact dicts, and names that are not exact str (whose
// str() could run the program's code), are never cached.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/frame_layout.h"
#include "support/pyref.h"

namespace vemo {

// The module name text of `frame`'s globals: the "__name__" as is when it
// is exactly a str, its str() otherwise, "<unknown>" when absent. Null with
// an exception set when reading the globals or str() fails.
PyRef qualname_module_text(PyObject* frame);

// The same for a running interpreter frame (RunningFrame::running).
PyRef qualname_module_text_running(void* running);

namespace module_names_detail {

struct Entry {
    PyObject* globals = nullptr;  // identity only; watched while cached
    PyObject* name = nullptr;     // strong reference, exactly a str
};

// Direct-mapped by the globals' address. Never destroyed: entries hold
// references that may only be released under the interpreter lock.
inline constexpr std::size_t TABLE_SIZE = 64;
inline Entry TABLE[TABLE_SIZE];

inline Entry& slot_of(PyObject* globals) noexcept {
    auto address = reinterpret_cast<std::uintptr_t>(globals);
    return TABLE[((address >> 4) ^ (address >> 12)) % TABLE_SIZE];
}

}  // namespace module_names_detail

// The cached module name of a running interpreter frame's globals
// (borrowed: valid while the interpreter lock is held and no Python code
// runs), or null when none is cached. Sets no exception. Inline: the steady
// event checks its frame's module so.
inline PyObject* cached_module_name_running([[maybe_unused]] void* running) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    PyObject* globals = static_cast<frame_layout::WalkFrame*>(running)->f_globals;
    if (globals != nullptr) [[likely]] {
        const module_names_detail::Entry& entry = module_names_detail::slot_of(globals);
        if (entry.globals == globals) {
            return entry.name;
        }
    }
#endif
    return nullptr;
}

// The same, given the globals.
PyRef qualname_module_text_of_globals(PyObject* globals);

}  // namespace vemo
