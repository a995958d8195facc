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
// Moves on whenever an entry is dropped or replaced (never 0).
inline std::uint64_t GENERATION = 1;

inline Entry& slot_of(PyObject* globals) noexcept {
    auto address = reinterpret_cast<std::uintptr_t>(globals);
    return TABLE[((address >> 4) ^ (address >> 12)) % TABLE_SIZE];
}

}  // namespace module_names_detail

// The globals whose cached module name was last found to be a given name,
// and the table's generation then: while neither changed, it still is.
struct ModuleNameSeen {
    PyObject* globals = nullptr;
    std::uint64_t generation = 0;  // 0: none found
};

// Whether the cached module name of a running interpreter frame's
// (RunningFrame::running) globals is `module`, a name `seen` remembers
// having found for the same globals (and then remembers). False when none
// is cached. Sets no exception. Inline: the steady event checks its frame's
// module so.
inline bool cached_module_name_is([[maybe_unused]] void* running, [[maybe_unused]] PyObject* module,
                                  [[maybe_unused]] ModuleNameSeen& seen) noexcept {
#ifdef VEMO_RUNNING_FRAMES
    PyObject* globals = static_cast<frame_layout::WalkFrame*>(running)->f_globals;
    if (globals == seen.globals && seen.generation == module_names_detail::GENERATION) [[likely]] {
        return true;
    }
    const module_names_detail::Entry& entry = module_names_detail::slot_of(globals);
    if (globals != nullptr && entry.globals == globals && entry.name == module) {
        seen = ModuleNameSeen{globals, module_names_detail::GENERATION};
        return true;
    }
#endif
    return false;
}

// The same, given the globals.
PyRef qualname_module_text_of_globals(PyObject* globals);

}  // namespace vemo
