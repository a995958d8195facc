// Helpers for tests that run against an embedded interpreter. The test
// binary's main starts the interpreter once; tests run on the main thread
// holding the interpreter lock.
#pragma once

#include <string>

#include "support/pyref.h"

namespace vemo::testing {

// The shared test namespace starts with `sys` imported; `exec` runs in it
// and `eval` in a copy of it, so expressions see what statements defined.

// Evaluates a Python expression in a copy of the shared test namespace;
// fails the test (and returns null) when it raises.
PyRef eval(const std::string& expression);

// Runs Python statements in the shared test namespace; fails the test when
// they raise.
void exec(const std::string& statements);

// The current exception's type name and message as "Type: message", and
// clears it; "" when no exception is set.
std::string take_error();

}  // namespace vemo::testing
