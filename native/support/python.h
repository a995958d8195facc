// The one place that includes the interpreter's headers, followed by the
// version compatibility layer. Every interpreter-facing file includes this
// instead of <Python.h>.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/compat.h"
