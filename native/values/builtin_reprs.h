// The reprs of plain objects, classes, functions and built-in functions,
// produced natively so that the commonest objects are described without
// creating Python strings or running Python code. Each text is exactly what
// the interpreter's own repr returns for the object.
#pragma once

#include <cstdint>
#include <optional>

#include "base/byte_buffer.h"
#include "support/pyref.h"

namespace vemo::values {

// How the interpreter prints a pointer with "%p": "0x", then hex digits
// in one case, zero-padded on the left to at least `min_digits`.
struct PointerFormat {
    const char* digits;
    unsigned min_digits;

    // Formats sample addresses with the interpreter and picks the candidate
    // that reproduces all of them; nullopt when none does (then the native
    // reprs are not used). Clears any error it causes.
    static std::optional<PointerFormat> probe();

    // The longest text of one address.
    static constexpr std::size_t MAX_SIZE = 2 + 2 * sizeof(std::uintptr_t);

    void push(std::uintptr_t value, ByteBuffer& out) const;
    // Writes the text of `value` to `out` (at least MAX_SIZE bytes): its size.
    std::size_t write(std::uintptr_t value, char* out) const noexcept;
};

// The longest class text ("<module.Name object at ") kept per thread for
// default reprs, and the longest text cached_object_repr writes.
inline constexpr std::size_t OBJECT_REPR_PREFIX_CAPACITY = 240;
inline constexpr std::size_t CACHED_OBJECT_REPR_MAX = OBJECT_REPR_PREFIX_CAPACITY + PointerFormat::MAX_SIZE + 1;

struct BuiltinReprs {
    std::optional<PointerFormat> pointer_format;
    reprfunc object_repr = nullptr;
    reprfunc type_repr = nullptr;
    reprfunc function_repr = nullptr;
    reprfunc builtin_function_repr = nullptr;

    static BuiltinReprs create();

    // Whether `type`'s repr is one of the four reproduced here.
    bool covers(PyTypeObject* type) const noexcept {
        reprfunc r = type->tp_repr;
        return pointer_format.has_value() &&
               (r == object_repr || r == type_repr || r == function_repr || r == builtin_function_repr);
    }
};

enum class BuiltinRepr {
    NotHandled,  // the caller takes the interpreter's repr
    InBuffer,    // the text was appended to the buffer
};

// Appends the repr of `value` to `buffer` when its type's repr is one of the
// four. A name that is not valid UTF-8 (which only a C type's name or a
// module name with lone surrogates can be) leaves the text to the
// interpreter's own repr, which then produces exactly the same text the
// interpreter would. Never raises; runs no Python code.
BuiltinRepr builtin_repr(const BuiltinReprs& reprs, PyObject* value, ByteBuffer& buffer);

// The default repr of `value`, whose type's repr is object's, written to
// `out` (at least CACHED_OBJECT_REPR_MAX bytes) from the calling thread's
// kept class texts, keeping its class's text when missing: its size, or 0
// when the class's text is not kept (a static type, no version tag, no
// module shown, a name without UTF-8 form, too long); builtin_repr then
// gives the text. The same text builtin_repr gives; runs no Python code.
std::size_t cached_object_repr(const PointerFormat& format, PyObject* value, char* out);

}  // namespace vemo::values
