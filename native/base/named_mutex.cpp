/*
 * Raises a poisoned mutex's internal error, preferring the construction-time message over the
 * name.
 */
#include "base/named_mutex.h"

namespace vemo {

void NamedMutexState::fail_poisoned() const {
    if (poisoned_message_ != nullptr) {
        fail_internal(poisoned_message_);
    }
    fail_internal(std::string(name_) + " mutex poisoned");
}

}  // namespace vemo
