// Errors of the storage layer: a kind and a message, as plain values. They
// become BrokenPipeError, TimeoutError or OSError only at the Python
// boundary (support/storage_error_py.h).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace vemo {

enum class StorageErrorKind {
    BrokenPipe,
    TimedOut,
    InvalidData,
    InvalidInput,
    UnexpectedEof,
    Os,  // an operating-system error; `os_errno` holds the errno
    Other,
};

struct StorageError {
    StorageErrorKind kind = StorageErrorKind::Other;
    std::string message;
    int os_errno = 0;

    static StorageError make(StorageErrorKind kind, std::string message) { return {kind, std::move(message), 0}; }
    // An operating-system error: "<context>: <strerror(errno)>".
    static StorageError from_errno(int err, const std::string& context) {
        return {StorageErrorKind::Os, context + ": " + std::strerror(err), err};
    }
};

// A value or a StorageError.
template <class T>
class StorageResult {
public:
    StorageResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    StorageResult(StorageError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& value() const& { return std::get<0>(state_); }
    T* operator->() { return &value(); }
    T& operator*() & { return value(); }

    const StorageError& error() const& { return std::get<1>(state_); }
    StorageError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, StorageError> state_;
};

template <>
class StorageResult<void> {
public:
    StorageResult() = default;
    StorageResult(StorageError error) : error_(std::move(error)), ok_(false) {}

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const StorageError& error() const& { return error_; }
    StorageError&& error() && { return std::move(error_); }

private:
    StorageError error_;
    bool ok_ = true;
};

}  // namespace vemo
