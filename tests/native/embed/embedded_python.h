// Helpers for tests that run against an embedded interpreter. The test
// binary's main starts the interpreter once; tests run on the main thread
// holding the interpreter lock.
#pragma once

#include <string>

#include "support/pyref.h"

namespace vemo::testing {

// Evaluates a Python expression in a fresh namespace that already imported
// `sys`; fails the test (and returns null) when it raises.
PyRef eval(const std::string& expression);

// Runs Python statements in the shared test namespace `__vemo_test__`.
void exec(const std::string& statements);

// The current exception's type name and message as "Type: message", and
// clears it; "" when no exception is set.
std::string take_error();

}  // namespace vemo::testing
