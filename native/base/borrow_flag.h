// A one-user-at-a-time flag for per-thread structures: taking a Borrow
// while another Borrow of the same flag is alive (re-entry on the same
// thread) is an internal error.
#pragma once

#include <string>

#include "base/internal_error.h"

namespace vemo {

class BorrowFlag {
public:
    bool in_use() const noexcept { return in_use_; }

private:
    friend class Borrow;
    bool in_use_ = false;
};

class Borrow {
public:
    // `what` names the structure in the internal error's message.
    // Inline: borrows are taken on every event.
    Borrow(BorrowFlag& flag, const char* what) : flag_(flag) {
        if (flag_.in_use_) [[unlikely]] {
            already_borrowed(what);
        }
        flag_.in_use_ = true;
    }
    ~Borrow() { flag_.in_use_ = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    [[noreturn, gnu::cold, gnu::noinline]] static void already_borrowed(const char* what) {
        fail_internal(std::string(what) + " already borrowed");
    }

    BorrowFlag& flag_;
};

}  // namespace vemo
