// The reprs of plain objects, classes, functions and built-in functions,
// produced natively so that the commonest objects are described without
// creating Python strings or running Python code. Each text is exactly what
// the interpreter's own repr returns for the object.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/byte_buffer.h"
#include "support/pyref.h"

namespace vemo::values {

namespace detail {
// "00" to "ff" (or "FF"): the two digits of each byte value.
struct HexPairs {
    char pairs[512];
    constexpr explicit HexPairs(const char* hex) : pairs() {
        for (int i = 0; i < 256; ++i) {
            pairs[2 * i] = hex[i >> 4];
            pairs[2 * i + 1] = hex[i & 0xf];
        }
    }
};
inline constexpr HexPairs LOWER_HEX_PAIRS{"0123456789abcdef"};
inline constexpr HexPairs UPPER_HEX_PAIRS{"0123456789ABCDEF"};
}  // namespace detail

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
    // The number of digits of the text of `value` (its size less "0x").
    std::size_t digit_count(std::uintptr_t value) const noexcept {
        const std::size_t significant = (static_cast<std::size_t>(std::bit_width(value | 1)) + 3) / 4;
        return significant < min_digits ? min_digits : significant;
    }

    // Writes the text of `value` to `out` (at least MAX_SIZE bytes): its size.
    std::size_t write(std::uintptr_t value, char* out) const noexcept {
        const std::size_t n = digit_count(value);
        const char* pairs = digits[10] == 'a' ? detail::LOWER_HEX_PAIRS.pairs : detail::UPPER_HEX_PAIRS.pairs;
        out[0] = '0';
        out[1] = 'x';
        // Digits from the last, two per byte; the padding zeros come from
        // the value's zero high bytes, and an odd count leaves one digit for
        // the front.
        char* at = out + 2 + n;
        std::uintptr_t rest = value;
        std::size_t left = n;
        while (left >= 2) {
            at -= 2;
            std::memcpy(at, pairs + 2 * (rest & 0xff), 2);
            rest >>= 8;
            left -= 2;
        }
        if (left != 0) {
            *--at = pairs[2 * (rest & 0xf) + 1];
        }
        return 2 + n;
    }
};

// The text before the address in the default repr of an instance of a heap
// type ("<module.Name object at "), kept per thread in a small table indexed
// by the type's address while the type's version tag is unchanged (assigning
// "__module__" gives the class a new tag, and tags are not reused by other
// types) and its qualified name reads the same (assigning "__qualname__"
// leaves the tag as it was). Classes without a tag (0), whose text does not
// show a module, or does not fit, are not kept.
struct ObjectReprPrefix {
    static constexpr std::size_t CAPACITY = 240;
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    // The caller's own stamp for this class as it is now: 0 whenever the
    // text is made anew.
    std::uint64_t stamp = 0;
    std::size_t size = 0;
    std::size_t qualname_at = 0;  // where the qualified name is in `text`
    std::size_t qualname_size = 0;
    char text[CAPACITY] = {};
};

// The calling thread's kept text for `type` (made now when missing), or
// null when the class's text is not kept (a static type, no version tag, no
// module shown, a name without UTF-8 form, too long) or the thread is
// exiting. Runs no Python code; valid until the next call on this thread.
ObjectReprPrefix* kept_object_prefix(PyTypeObject* type);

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

}  // namespace vemo::values
