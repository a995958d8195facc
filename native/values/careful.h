// The tests behind the careful retry: which failures of a first encoding
// attempt are worth a second, careful one.
#pragma once

#include "support/python.h"

namespace vemo::values {

// Exactly a ValueError whose args are one exact str equal to `text`.
bool exact_value_error_is(PyObject* error, const char* text) noexcept;

// A RecursionError; a ValueError of the nesting limit ("recursion limit
// exceeded." or "recursion limit exceeded") or of a released memoryview;
// or a UnicodeEncodeError whose reason is "surrogates not allowed". Only
// exact types count. Never raises.
bool needs_careful(PyObject* error) noexcept;

// Whether the exception currently raised is the one a released memoryview
// gives. Leaves it raised.
bool released_memoryview_error() noexcept;

}  // namespace vemo::values
