// The default text of an instance ("<module.Name object at 0x...>") as the
// encoder writes it, the repr extension, when the instance's class has
// object's repr, no typed leaf claims it (a plain type) and its text is
// kept for this thread (values/builtin_reprs.h): the text is the class
// text and the address, and making it runs no Python code. The encoder
// writes it this way until host code first runs during a record; a writer
// without an encoder may write it the same way while no Python code runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_buffer.h"
#include "base/msgpack_write.h"
#include "values/builtin_reprs.h"
#include "values/inert_value.h"
#include "values/serializer_state.h"
#include "values/type_ladder.h"

namespace vemo::values {

// The class text kept for an instance of `type` (whose repr is object's)
// when its default text may be written from it: the pointer format is
// known, the text is kept, and the class is plain at the current globals
// generation; else null. Runs no Python code; valid until the next kept
// text is taken on this thread.
inline ObjectReprPrefix* default_text_prefix(const SerializerState& state, PyTypeObject* type) {
    if (!state.builtin_reprs.pointer_format) {
        return nullptr;
    }
    ObjectReprPrefix* prefix = kept_object_prefix(type);
    if (prefix == nullptr) {
        return nullptr;
    }
    // The stamp is the globals generation at which the class was last found
    // plain (with this same tag, as the kept text is).
    const std::uint64_t generation = type_ladder::GLOBALS_GENERATION.load(std::memory_order_acquire);
    if (prefix->stamp != generation) {
        if (!type_ladder::is_plain(state, type, false)) {
            return nullptr;
        }
        prefix->stamp = generation;
    }
    return prefix;
}

// The size of the default text of `obj` made with `prefix`.
inline std::size_t default_text_size(const ObjectReprPrefix& prefix, const PointerFormat& format, PyObject* obj) {
    return prefix.size + 2 + format.digit_count(reinterpret_cast<std::uintptr_t>(obj)) + 1;
}

// Appends the repr extension holding the default text of `obj`, `size`
// bytes (default_text_size).
inline void put_default_text(ByteBuffer& out, const ObjectReprPrefix& prefix, const PointerFormat& format,
                             PyObject* obj, std::size_t size) {
    constexpr std::int8_t REPR_CODE = 0;  // ext::REPR
    const auto address = reinterpret_cast<std::uintptr_t>(obj);
    const std::size_t text_size = prefix.size;
    // Written with fixed-size stores into room beyond the extension, which
    // is then given back: the header, the class text (its first 64 bytes
    // at once), the address (PointerFormat::MAX_SIZE bytes) and ">".
    constexpr std::size_t HEADER_MAX = 6;
    constexpr std::size_t SLACK = 64 + PointerFormat::MAX_SIZE;
    const std::size_t start = out.size();
    std::uint8_t* head = out.extend(HEADER_MAX + size + SLACK);
    const std::size_t header = msgpack::ext_header_bytes(head, REPR_CODE, static_cast<std::uint32_t>(size));
    char* at = reinterpret_cast<char*>(head + header);
    static_assert(ObjectReprPrefix::CAPACITY >= 64);
    if (text_size <= 64) [[likely]] {
        std::memcpy(at, prefix.text, 64);
    } else {
        std::memcpy(at, prefix.text, text_size);
    }
    format.write_digits(address, size - text_size - 3, at + text_size);
    at[size - 1] = '>';
    out.truncate(start + header + size);
}

// Appends the repr extension of `obj` when the encoder of a record in which
// no host code has run yet would write its default text: its class's repr
// is object's, the class is not one the host library packs itself, and
// default_text_prefix gives a text. False, with nothing appended, otherwise.
// Runs no Python code and sets no exception. (The budget, and the
// interpreter's recursion guard that the encoder checks before taking the
// shortcut, are the caller's.)
[[gnu::always_inline]] inline bool write_default_text(ByteBuffer& out, const SerializerState& state, PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_repr != state.builtin_reprs.object_repr || reinterpret_cast<PyObject*>(type) == state.ext_type.get() ||
        reinterpret_cast<PyObject*>(type) == state.timestamp.get()) {
        return false;
    }
    const ObjectReprPrefix* prefix = default_text_prefix(state, type);
    if (prefix == nullptr) {
        return false;
    }
    const PointerFormat& format = *state.builtin_reprs.pointer_format;
    put_default_text(out, *prefix, format, obj, default_text_size(*prefix, format, obj));
    return true;
}

// A value of a record written without an encoder that is not an inert
// scalar, for a writer holding a raw position `at` in `out`'s room: an
// inert text (write_inert_text), or with `state`, an object write_default_text
// writes (then `objects` is set), appended through the buffer (which may
// move), and then room made for `after` more bytes. The end of the value;
// null otherwise (the length of `out` is then `at`'s offset).
[[gnu::noinline]] inline std::uint8_t* put_text_or_default_text(ByteBuffer& out, std::uint8_t* at, PyObject* value,
                                                               const SerializerState* state, bool& objects,
                                                               std::size_t after) {
    out.commit(at);
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type || type == &PyBytes_Type) {
        if (!write_inert_text(out, value)) {
            return nullptr;
        }
    } else if (state != nullptr && write_default_text(out, *state, value)) {
        objects = true;
    } else {
        return nullptr;
    }
    return out.room(after);
}

}  // namespace vemo::values
