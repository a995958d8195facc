// The reprs of plain objects (iterators among them), classes, functions,
// built-in functions, generators, coroutines and ranges, produced natively
// so that the commonest objects are described without creating Python
// strings or running Python code. Each text is exactly what
// the interpreter's own repr returns for the object.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/byte_buffer.h"
#include "base/initial_exec.h"
#include "support/pyref.h"

namespace vemo::values {

namespace detail {
// The 16 hex digits of `value`, most significant first, stored at `out`;
// `letter_step` is 'a' - '0' - 10, or 'A' - '0' - 10. Each half's nibbles
// are spread to the bytes of a word, then turned into digits.
inline void hex16_words(std::uint64_t value, char letter_step, char* out) noexcept {
    for (int half = 0; half < 2; ++half) {
        std::uint64_t x = static_cast<std::uint32_t>(value >> (32 - 32 * half));
        x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
        x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
        x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;  // byte i holds nibble i
        const std::uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
        x += 0x3030303030303030ull + letters * static_cast<std::uint64_t>(letter_step);
        if constexpr (std::endian::native == std::endian::little) {
            x = __builtin_bswap64(x);  // the most significant digit first
        }
        std::memcpy(out + 8 * half, &x, 8);
    }
}

// The same, with 16-byte vector operations where there are.
inline void hex16(std::uint64_t value, char letter_step, char* out) noexcept {
#if defined(__SSE2__)
    // The bytes most significant first, each split into its two nibbles.
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap64(value)));
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    const __m128i nibbles = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble),
                                              _mm_and_si128(bytes, low_nibble));
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8(letter_step));
    const __m128i text = _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
#else
    hex16_words(value, letter_step, out);
#endif
}
}  // namespace detail

// How the interpreter prints a pointer with "%p": "0x", then hex digits
// in one case, zero-padded on the left to at least `min_digits`.
struct PointerFormat {
    const char* digits;
    unsigned min_digits;
    // What turns a nibble past 9 from '0' + nibble into its letter.
    char letter_step;

    constexpr PointerFormat(const char* digits_, unsigned min_digits_) noexcept
        : digits(digits_), min_digits(min_digits_), letter_step(digits_[10] == 'a' ? 'a' - '0' - 10 : 'A' - '0' - 10) {}

    // Formats sample addresses with the interpreter and picks the candidate
    // that reproduces all of them; nullopt when none does (then the native
    // reprs are not used). Clears any error it causes.
    static std::optional<PointerFormat> probe();

    // The longest text of one address; write() stores this many bytes.
    static constexpr std::size_t MAX_SIZE = 2 + 2 * sizeof(std::uintptr_t);

    void push(std::uintptr_t value, ByteBuffer& out) const;
    // The number of digits of the text of `value` (its size less "0x").
    std::size_t digit_count(std::uintptr_t value) const noexcept {
        const std::size_t significant = (static_cast<std::size_t>(std::bit_width(value | 1)) + 3) / 4;
        return significant < min_digits ? min_digits : significant;
    }

    // Writes the text of `value` to `out` and returns its size; all
    // MAX_SIZE bytes of `out` are written, those past the text with
    // padding.
    std::size_t write(std::uintptr_t value, char* out) const noexcept {
        const std::size_t n = digit_count(value);
        write_digits(value, n, out);
        return 2 + n;
    }
    // write() for a caller that has the digit count `n` of `value` already.
    void write_digits(std::uintptr_t value, std::size_t n, char* out) const noexcept {
        static_assert(sizeof(std::uintptr_t) == 8);
        // The digits moved to the top, so that they come first.
        const std::uint64_t top = static_cast<std::uint64_t>(value) << (4 * (16 - n));
        out[0] = '0';
        out[1] = 'x';
        detail::hex16(top, letter_step, out + 2);
    }
};

// The text before the address in the default repr of an instance
// ("<module.Name object at "), kept per thread in a small table indexed by
// the type's address while the type's version tag is unchanged (assigning
// "__module__" gives the class a new tag, and tags are not reused by other
// types) and, for a heap type, its qualified name is the same str object
// (assigning "__qualname__" leaves the tag as it was but sets a new str; the
// slot holds the one its text was made with, so no other str can take its
// address). A static type's text is its C name's, which never changes.
// Classes without a tag (0), whose text does not fit, or whose names have no
// UTF-8 form are not kept.
struct ObjectReprPrefix {
    static constexpr std::size_t CAPACITY = 240;
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    // A heap type's qualified name, a strong reference (left alone when the
    // thread exits); null for a static type.
    PyObject* qualname = nullptr;
    // The caller's own stamp for this class as it is now: 0 whenever the
    // text is made anew.
    std::uint64_t stamp = 0;
    std::size_t size = 0;
    char text[CAPACITY] = {};
};

namespace detail {
inline constexpr std::size_t OBJECT_PREFIX_SLOTS = 16;
// The calling thread's table of OBJECT_PREFIX_SLOTS kept texts: null until
// the thread's first text is made, and again once the thread is exiting.
extern constinit VEMO_INITIAL_EXEC thread_local ObjectReprPrefix* OBJECT_PREFIXES;
// Makes the slot for `type` hold its text (making the table first when
// needed): the slot, or null when the class's text is not kept or the
// thread is exiting.
ObjectReprPrefix* refill_object_prefix(PyTypeObject* type);
}  // namespace detail

// The calling thread's kept text for `type` (made now when missing), or
// null when the class's text is not kept (no version tag, a name without
// UTF-8 form, too long) or the thread is exiting. Runs no Python code;
// valid until the next call on this thread.
inline ObjectReprPrefix* kept_object_prefix(PyTypeObject* type) {
    ObjectReprPrefix* table = detail::OBJECT_PREFIXES;
    if (table == nullptr) [[unlikely]] {
        return detail::refill_object_prefix(type);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(type);
    ObjectReprPrefix& slot = table[((address >> 4) ^ (address >> 10)) & (detail::OBJECT_PREFIX_SLOTS - 1)];
    // A static type's slot holds no name; a heap type's qualified name is
    // never null.
    const unsigned int version = type->tp_version_tag;
    PyObject* qualname = PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)
                             ? reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname
                             : nullptr;
    if (slot.type == type && slot.version == version && version != 0 && slot.qualname == qualname) [[likely]] {
        return &slot;
    }
    return detail::refill_object_prefix(type);
}

// Where a range object keeps its start, stop and step (exact ints), as its
// type's member table gives them.
struct RangeFields {
    Py_ssize_t start;
    Py_ssize_t stop;
    Py_ssize_t step;
};

struct BuiltinReprs {
    std::optional<PointerFormat> pointer_format;
    reprfunc object_repr = nullptr;
    reprfunc type_repr = nullptr;
    reprfunc function_repr = nullptr;
    reprfunc builtin_function_repr = nullptr;
    // Whether generator, coroutine and async generator objects can be read
    // for their qualified name.
    bool generators = false;
    std::optional<RangeFields> range_fields;

    static BuiltinReprs create();

    // Whether the repr of `type`'s instances is reproduced here: the four
    // reprs above (by slot, as subclasses inherit them), and those of
    // generators, coroutines, async generators and ranges (by type, as
    // these cannot be subclassed).
    bool covers(PyTypeObject* type) const noexcept {
        if (!pointer_format.has_value()) {
            return false;
        }
        reprfunc r = type->tp_repr;
        return r == object_repr || r == type_repr || r == function_repr || r == builtin_function_repr ||
               (generators && (type == &PyGen_Type || type == &PyCoro_Type || type == &PyAsyncGen_Type)) ||
               (type == &PyRange_Type && range_fields.has_value());
    }
};

enum class BuiltinRepr {
    NotHandled,  // the caller takes the interpreter's repr
    InBuffer,    // the text was appended to the buffer
};

// Appends the repr of `value` to `buffer` when covers() holds for its type.
// A name that is not valid UTF-8 (which only a C type's name or a module
// name with lone surrogates can be), a generator's qualified name that is
// not exactly a str (its own __str__ would be called) and a range bound that
// does not fit 64 bits leave the text to the interpreter's own repr, which
// then produces exactly the same text the interpreter would. Never raises;
// runs no Python code.
BuiltinRepr builtin_repr(const BuiltinReprs& reprs, PyObject* value, ByteBuffer& buffer);

}  // namespace vemo::values
