#include "base/named_mutex.h"

namespace vemo {

void NamedMutex::fail_poisoned() const { fail_internal(std::string(name_) + " mutex poisoned"); }

}  // namespace vemo
