// Keeping a pending Ctrl-C where the program would meet it.
//
// When the recorder runs the program's own code for a value (a __repr__,
// msgpack's default hook, a plugin's process()), the eval loop would handle
// a SIGINT that is already pending inside that code, and the
// KeyboardInterrupt would reach the program from the recorder's callback
// instead of at the program's own next check for signals. Before such code
// runs the recorder takes the pending SIGINT (`take_pending_interrupt`), and
// when it is done it trips the signal again (`retrip_interrupt`), so the
// program's handler runs once, where it would have run without recording.
//
// Only the main thread handles signals; elsewhere nothing is ever taken.
// A SIGINT that arrives while the program's code runs is handled there as
// usual; only one that was already pending is deferred.
#pragma once

#include "support/python.h"

namespace vemo {

// Takes a pending SIGINT; true when there was one. Cheap when none is.
inline bool take_pending_interrupt() noexcept { return PyOS_InterruptOccurred() != 0; }

// Trips SIGINT again for one that was taken. Keeps a pending exception. The
// signal wakeup fd (an event loop's signal handlers) was written when the
// signal arrived and is left out of the second trip.
void retrip_interrupt() noexcept;

// Defers a pending SIGINT for the lifetime of the scope.
class DeferredInterrupt {
public:
    DeferredInterrupt() noexcept : taken_(take_pending_interrupt()) {}
    ~DeferredInterrupt() {
        if (taken_) {
            retrip_interrupt();
        }
    }
    DeferredInterrupt(const DeferredInterrupt&) = delete;
    DeferredInterrupt& operator=(const DeferredInterrupt&) = delete;

private:
    bool taken_;
};

}  // namespace vemo
