// Internal errors: broken invariants inside the native core (a poisoned
// mutex, an impossible state, an over-long text). They travel as a C++
// exception and are caught at every entry point from the interpreter, where
// they become a Python exception (or, inside a tracer callback, stop the
// tracer). Nothing else in the tree throws.
#pragma once

#include <exception>
#include <string>

namespace vemo {

class InternalError : public std::exception {
public:
    explicit InternalError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] inline void fail_internal(std::string message) { throw InternalError(std::move(message)); }

// Checks an invariant; a failure is an internal error with `message`.
inline void ensure(bool condition, const char* message) {
    if (!condition) [[unlikely]] {
        fail_internal(message);
    }
}

}  // namespace vemo
