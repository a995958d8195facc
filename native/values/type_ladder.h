// Which types are plain: their values have no structural encoding and no
// typed payload, and asking whether they are instances of the classes the
// encoder cares about runs no Python code, so they go straight to the repr.
//
// The answer depends on the type and on the globals of the host module
// (which name the date and decimal classes and the queryset class). It is
// cached per thread in 256 slots and invalidated by a generation counter
// that a dictionary watcher on the host module's globals raises on every
// change except to the key "IN_VEMO_PROFILER", which the encoder itself
// writes, and by a watcher on the module table when Django's query module
// is added or removed (until then the queryset class is unknown but cannot
// exist yet).
#pragma once

#include <atomic>
#include <cstdint>

#include "values/serializer_state.h"

namespace vemo::values::type_ladder {

// Raised (release order) on every change of the watched globals except to
// "IN_VEMO_PROFILER".
extern std::atomic<std::uint64_t> GLOBALS_GENERATION;

// Watches `globals` for changes. False (with the error cleared) when the
// watcher cannot be installed; then nothing is ever cached and every type
// counts as not plain.
bool watch_globals(PyObject* globals) noexcept;

// Whether values of `type` go straight to the repr path. Never raises.
bool is_plain(const SerializerState& state, PyTypeObject* type, bool lightweight) noexcept;

// Watches the module table `modules` for Django's query module coming or
// going, which raises GLOBALS_GENERATION too. False (with the error cleared)
// when the watcher cannot be installed.
bool watch_modules(PyObject* modules) noexcept;

// Whether Django's query module may be loaded: true unless the watched
// module table holds no "django.db.models.query". While it is absent the
// host's queryset getter answers None, and no queryset class exists, so
// asking the host is not needed. Never raises.
bool queryset_module_loaded(const SerializerState& state) noexcept;

// The classification itself, uncached (exposed for tests).
bool classify(const SerializerState& state, PyTypeObject* type, bool lightweight) noexcept;

}  // namespace vemo::values::type_ladder
