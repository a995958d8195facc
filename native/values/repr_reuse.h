// Reuse of repr texts across events.
//
// The same object is often recorded in event after event while its state
// does not change, and running its Python `__repr__` each time is the main
// cost of recording it. Each tracer keeps, per thread, the text a repr
// produced together with guards (values/repr_certify.h) over every piece of
// state that repr read; while all guards hold, the text is served again
// without calling `__repr__`. Only reprs the audit certified are cached; a
// text is served only after a second recording confirmed it.
//
// Switches: VEMO_REPR_REUSE=0 turns reuse off for the process (it cannot be
// turned on later), VEMO_REPR_REUSE_VERIFY recomputes every reused text and
// reports a mismatch instead of writing it, VEMO_REPR_REUSE_STATS keeps
// per-type figures and reasons.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "recording/thread_slots.h"
#include "support/python.h"

namespace vemo::values {

struct ReprCache;

// The caches of one tracer: one per thread, created on first use.
class ReprReuseCaches {
public:
    ReprReuseCaches();
    ~ReprReuseCaches();  // needs the interpreter lock
    ReprReuseCaches(const ReprReuseCaches&) = delete;
    ReprReuseCaches& operator=(const ReprReuseCaches&) = delete;

    // Empties the calling thread's cache now and every other thread's cache
    // on its next use.
    void release();

    ReprCache& current();
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

private:
    ThreadSlots<ReprCache> slots_;
    std::atomic<std::uint64_t> generation_{0};
};

// `PyObject_Repr(value)`, or a reused text: a new reference, or null with
// the real repr's error set.
PyObject* reuse_repr(ReprReuseCaches& caches, PyObject* value);

// Import step: reads the switches and builds the calibration when reuse is
// on. False with an exception set when the import must fail.
bool repr_reuse_preload();

// _repr_reuse_configure(enabled=None, verify=None, stats=None)
PyObject* py_repr_reuse_configure(PyObject* module, PyObject* args, PyObject* kwargs);
// _repr_reuse_stats(reset=False)
PyObject* py_repr_reuse_stats(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vemo::values
