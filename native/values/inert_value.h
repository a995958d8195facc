// Values whose encoding needs no encoder: None, bools, exact ints that fit
// in signed 64 bits, exact floats, and exact str and bytes too short to be
// interned. For these the encoder runs no code and keeps no state, so a
// writer may append their bytes directly, exactly as `encode_value` would
// (a budget is the caller's to check: the encoder replaces a value whose
// bytes exceed it).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/byte_buffer.h"
#include "base/msgpack_write.h"
#include "support/python.h"
#include "values/value_interning.h"

namespace vemo::values {

// The most bytes put_inert_scalar stores.
inline constexpr std::size_t INERT_SCALAR_MOST = 9;

// An exact int that is not compact: its encoding stored at `at` (room for
// INERT_SCALAR_MOST bytes) when it fits in signed 64 bits, and the end of
// it; null, with nothing stored and no exception set, otherwise.
[[gnu::noinline]] inline std::uint8_t* put_inert_wide_int(std::uint8_t* at, PyObject* value) {
    int overflow = 0;
    long long wide = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (wide == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return nullptr;  // 2**63 and beyond: the encoder's own steps
    }
    return msgpack::put_int(at, wide);
}

// Stores the encoding of `value` at `at` (room for INERT_SCALAR_MOST bytes)
// when it is None, a bool, an exact int within signed 64 bits or an exact
// float, and returns the end of it; null, with nothing stored and no
// exception set, otherwise. The encoder writes these the same way in every
// state. Inline: the common values take a few instructions.
[[gnu::always_inline]] inline std::uint8_t* put_inert_scalar(std::uint8_t* at, PyObject* value) {
    // Ints first: the usual value costs one type test.
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) {
        auto* number = reinterpret_cast<PyLongObject*>(value);
        if (PyUnstable_Long_IsCompact(number)) [[likely]] {
            const std::int64_t compact = PyUnstable_Long_CompactValue(number);
            if (compact >= -32 && compact < 128) [[likely]] {
                *at = static_cast<std::uint8_t>(compact);  // a fixint, as put_int stores it
                return at + 1;
            }
            return msgpack::put_int(at, compact);
        }
        return put_inert_wide_int(at, value);
    }
    if (value == Py_None) {
        *at = 0xc0;
        return at + 1;
    }
    if (type == &PyBool_Type) {
        *at = value == Py_True ? 0xc3 : 0xc2;
        return at + 1;
    }
    if (type == &PyFloat_Type) {
        at[0] = 0xcb;
        msgpack::put_be64(at + 1, std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(value)));
        return at + 9;
    }
    return nullptr;
}

// Appends the encoding of `value` when it is an inert scalar (as
// put_inert_scalar stores it); false, with nothing appended and no
// exception set, otherwise.
[[gnu::always_inline]] inline bool write_inert_scalar(ByteBuffer& out, PyObject* value) {
    std::uint8_t* end = put_inert_scalar(out.room(INERT_SCALAR_MOST), value);
    if (end == nullptr) {
        return false;
    }
    out.commit(end);
    return true;
}

// The str and bytes cases of write_inert_value.
[[gnu::noinline]] inline bool write_inert_text(ByteBuffer& out, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        Py_ssize_t size = 0;
        const char* data = compat::str_utf8(value, &size);
        if (data == nullptr) [[unlikely]] {
            PyErr_Clear();  // lone surrogates: the encoder's careful path
            return false;
        }
        if (static_cast<std::uint64_t>(size) >= INTERN_MIN_BYTES) {
            return false;
        }
        msgpack::write_str_header(out, static_cast<std::uint32_t>(size));
        out.append(data, static_cast<std::size_t>(size));
        return true;
    }
    if (type == &PyBytes_Type) {
        Py_ssize_t size = PyBytes_GET_SIZE(value);
        if (static_cast<std::uint64_t>(size) >= INTERN_MIN_BYTES) {
            return false;
        }
        msgpack::write_bin_header(out, static_cast<std::uint32_t>(size));
        out.append(PyBytes_AS_STRING(value), static_cast<std::size_t>(size));
        return true;
    }
    return false;
}

// Appends the encoding of `value` when it is inert; false, with nothing
// appended and no exception set, otherwise (the encoder's bytes for it may
// then depend on its state, or on code the value runs).
[[gnu::always_inline]] inline bool write_inert_value(ByteBuffer& out, PyObject* value) {
    return write_inert_scalar(out, value) || write_inert_text(out, value);
}

// A dict key that is exactly a str: its encoding, as write_inert_value
// gives it, in one step for the short ASCII names locals have.
inline bool write_inert_key(ByteBuffer& out, PyObject* key) {
    if (PyUnicode_IS_COMPACT_ASCII(key)) [[likely]] {
        const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
        if (size < 32) [[likely]] {
            std::uint8_t* at = out.extend(1 + size);
            at[0] = static_cast<std::uint8_t>(0xa0 | size);
            const auto* text = static_cast<const std::uint8_t*>(PyUnicode_DATA(key));
            for (std::size_t i = 0; i < size; ++i) {
                at[1 + i] = text[i];
            }
            return true;
        }
    }
    return write_inert_value(out, key);
}

}  // namespace vemo::values
