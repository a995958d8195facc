// The keyed walk over a running frame's fast locals: the slots of a frame
// whose code's LocalKeys were made, read one by one with their keys copied
// as they are. Inline, so that the record writer writes the locals of the
// steady event in the same pass as the rest of its record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_buffer.h"
#include "recording/frame_locals.h"
#include "support/frame_layout.h"
#include "support/python.h"
#include "values/default_text.h"
#include "values/inert_value.h"

#if defined(VEMO_HAS_INTERPRETER_FRAME) && defined(VEMO_RUNNING_FRAMES) && !defined(VEMO_FRAME_KEEPS_LOCALS_DICT)
#define VEMO_KEYED_LOCALS 1
#endif

namespace vemo {

namespace frame_slots {

// The kinds of a code's slots (co_localspluskinds).
inline constexpr unsigned char KIND_HIDDEN = 0x10;
inline constexpr unsigned char KIND_LOCAL = 0x20;
inline constexpr unsigned char KIND_CELL = 0x40;
inline constexpr unsigned char KIND_FREE = 0x80;

[[maybe_unused]] inline bool empty_extra_locals(PyObject* extra) noexcept {
    return extra == nullptr || (PyDict_Check(extra) && PyDict_GET_SIZE(extra) == 0);
}

#ifdef VEMO_KEYED_LOCALS
// Whether the running frame `walk` can be read slot by slot with `keys`: it
// runs their code, and when it has a frame object, nobody wrote extra locals
// through it (what visit_fast_locals checks of a frame object).
inline bool keyed_readable(const frame_layout::WalkFrame* walk, const LocalKeys* keys) noexcept {
    if (keys == nullptr || walk == nullptr || frame_layout::frame_executable(walk) != keys->code()) {
        return false;
    }
    PyFrameObject* object = walk->frame_obj;
    if (object == nullptr) [[likely]] {
        return true;
    }
    const frame_layout::FrameObject* frame = frame_layout::frame_object(object);
    return frame->f_frame == walk && empty_extra_locals(frame->f_extra_locals);
}

// The value bound in slot `i` of a frame read with `keys`, a cell's content
// for cell and free slots; null when the slot or its cell is empty.
inline PyObject* keyed_local(const frame_layout::WalkFrame* walk, const LocalKeys* keys, std::size_t i) noexcept {
    PyObject* value = frame_layout::untag(walk->localsplus[i]);
    if (value == nullptr) {
        return nullptr;
    }
    const unsigned char kind = keys->kind(i);
    if ((kind == KIND_FREE || (kind & KIND_CELL) != 0) && PyCell_Check(value)) {
        return PyCell_GET(value);
    }
    return value;
}
#endif

}  // namespace frame_slots

// put_inert_fast_locals for the frames the keyed walk does not read.
std::uint8_t* put_visited_inert_locals(ByteBuffer& out, std::uint8_t* at, std::size_t after, PyObject* frame,
                                       void* running, InertLocals& result);

// The map the encoder writes for the dict fast_locals_dict makes of the
// frame (`running` is RunningFrame::running, or null for the frame object
// `frame`), straight from the frame's fast locals, when every name is an
// exact interned str other than ".0" and "__builtins__", they are fewer
// than 16 and every value is inert (values/inert_value.h); a running frame
// is read slot by slot with `keys` (of the frame's code, or null), the keys
// copied as they are. Runs no Python code and sets no exception. For a
// writer holding a raw position: `at` is in `out`'s room, which holds
// inert_locals_room(keys) + `after` bytes from it. With `objects_state`, a
// local of the keyed walk may also be an object shown as its default text
// (values/default_text.h; `objects` is then set). With `result` written,
// the end of the map, with room for `after` more bytes; else null (the
// length of `out` is then at most `at`'s offset).
[[gnu::always_inline]] inline std::uint8_t* put_inert_fast_locals(
    ByteBuffer& out, std::uint8_t* at, std::size_t after, PyObject* frame, void* running,
    [[maybe_unused]] const LocalKeys* keys, [[maybe_unused]] const values::SerializerState* objects_state,
    [[maybe_unused]] bool& objects, InertLocals& result) {
#ifdef VEMO_KEYED_LOCALS
    // The keyed walk: the code's layout was checked when its keys were made.
    auto* walk = static_cast<frame_layout::WalkFrame*>(running);
    if (frame_slots::keyed_readable(walk, keys)) [[likely]] {
        std::uint8_t* map = at++;
        std::size_t count = 0;
        const std::size_t slots = keys->slots();
        const std::ptrdiff_t dot_zero = keys->dot_zero_slot();
        for (std::size_t i = 0; i < slots; ++i) {
            PyObject* value = frame_slots::keyed_local(walk, keys, i);
            if (value == nullptr) {
                continue;
            }
            // ".0" is shown apart; a fixmap holds 15.
            if (static_cast<std::ptrdiff_t>(i) == dot_zero || ++count == 16) [[unlikely]] {
                result = InertLocals::not_inert;
                return nullptr;
            }
            const std::size_t size = keys->key_size(i);
            if (size <= 16) [[likely]] {
                ByteBuffer::copy_short(at, keys->key(i), size);
            } else {
                std::memcpy(at, keys->key(i), size);
            }
            at += size;
            if (std::uint8_t* end = values::put_inert_scalar(at, value)) [[likely]] {
                at = end;
                continue;
            }
            // The buffer may move: the map header is written at its offset.
            const auto map_at = static_cast<std::size_t>(map - out.data());
            at = values::put_text_or_default_text(out, at, value, objects_state, objects,
                                                  inert_locals_room(keys) + after);
            if (at == nullptr) {
                result = InertLocals::not_inert;
                return nullptr;
            }
            map = out.data() + map_at;
        }
        *map = static_cast<std::uint8_t>(0x80 | count);
        result = InertLocals::written;
        return at;
    }
#endif
    return put_visited_inert_locals(out, at, after, frame, running, result);
}

}  // namespace vemo
