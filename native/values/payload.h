// Extension payloads held by Python objects, and the text helpers that
// produce them. Every function that can fail returns false (or null) with
// a Python exception set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "support/pyref.h"
#include "values/serializer_state.h"

namespace vemo::values {

// The bytes of an extension payload: a str's UTF-8 text or a bytes
// object's buffer (kept alive by `owner`), or a range of the repr memo's
// buffer (`in_memo`).
struct Payload {
    PyRef owner;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool in_memo = false;
    std::size_t memo_offset = 0;
    // Memo bytes from this offset on are scratch, dropped once written.
    std::optional<std::size_t> memo_scratch_from;
};

// The UTF-8 text of `text` when it has one; otherwise `text.encode("utf-8")`
// (which raises for lone surrogates) taken as bytes.
bool utf8_payload(PyObject* text, Payload& out);

// The same, with `text.encode("utf-8", "backslashreplace")` as the
// fallback, so lone surrogates are escaped instead of failing.
bool escaped_utf8_payload(PyObject* text, Payload& out);

// A bytes object (or subclass instance) as payload: anything else raises
// TypeError("data must be bytes"); a subclass whose len() exceeds its
// buffer raises ValueError("EXT data length exceeds its buffer").
bool bytes_payload(PyRef object, Payload& out);

// An exact str as is, anything else formatted with format(object, "").
PyRef format_field(PyObject* object);

// The parts joined (each must be a str).
PyRef concat_text(std::initializer_list<PyObject*> parts);

// A global of the host module, read as the host module's own code would:
// a missing one raises NameError("name '<name>' is not defined") with its
// `name` attribute set.
bool host_global(const SerializerState& state, PyObject* name, PyRef& out);

}  // namespace vemo::values
