// What a failed value encode reports, and the result of encoding one value.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "support/pyref.h"

namespace vemo::values {

class EncodeError {
public:
    enum class Kind {
        Python,      // a Python exception, as raised
        KeyError,    // a message to raise as KeyError (value interning)
        OverBudget,  // the value exceeded its byte budget
    };

    static EncodeError python(PyRef exception) noexcept { return EncodeError(Kind::Python, std::move(exception), {}); }
    static EncodeError key_error(std::string message) { return EncodeError(Kind::KeyError, {}, std::move(message)); }
    static EncodeError over_budget() noexcept { return EncodeError(Kind::OverBudget, {}, {}); }

    // Takes the exception currently raised.
    static EncodeError from_raised() noexcept { return python(PyRef::steal(PyErr_GetRaisedException())); }

    Kind kind() const noexcept { return kind_; }
    // The exception of a Python error (borrowed), else null.
    PyObject* exception() const noexcept { return exception_.get(); }
    const std::string& message() const noexcept { return message_; }

    // The error as a Python exception: itself, KeyError(message), or
    // ValueError("value exceeds max_value_mb"). Null only when creating
    // the exception failed (that error is then raised).
    PyRef into_exception() &&;

    // Raises the error as the current Python exception; returns nullptr so
    // that callers can `return error.raise()`.
    PyObject* raise() &&;

private:
    EncodeError(Kind kind, PyRef exception, std::string message) noexcept
        : kind_(kind), exception_(std::move(exception)), message_(std::move(message)) {}

    Kind kind_;
    PyRef exception_;
    std::string message_;
};

struct EncodeResult {
    std::optional<EncodeError> error;
    // The value exceeded the budget and a truncation marker stands in its place.
    bool truncated = false;

    bool ok() const noexcept { return !error.has_value(); }
};

}  // namespace vemo::values
