/*
 * Reads a function frame's local variables without disturbing the frame. visit_fast_locals walks
 * the interpreter frame's fast-locals slots directly, using a layout chosen at build time.
 * fast_locals_dict, FastLocals::read_from and write_visited_inert_locals each give it a callback:
 * one builds a dict, one fills fixed arrays, one appends a map to a ByteBuffer. LocalKeys::make
 * encodes a code object's slot names once, so FastLocals::read_running_as can copy running-frame
 * slots without looking at names again. frame_locals_snapshot is the fallback through f_locals,
 * py_frame_local reads one variable through PyFrame_GetVar, and all of it runs under the
 * interpreter lock.
 */
#include "recording/frame_locals.h"
#include "recording/keyed_locals.h"

#include <cstring>
#include <new>

#include "support/args.h"
#include "support/frame_layout.h"
#include "values/default_text.h"
#include "values/inert_value.h"

namespace vemo {

namespace {

using namespace frame_slots;

// Whether `co` is function code whose slot names and kinds describe each of
// its slots, so that its locals can be read slot by slot.
[[maybe_unused]] bool slots_described(PyCodeObject* co) noexcept {
    PyObject* names = co->co_localsplusnames;
    PyObject* kinds = co->co_localspluskinds;
    // All three sizes must agree with co_nlocalsplus because the walks below index both the names
    // tuple and the kinds bytes with every slot index up to it, without further bounds checks.
    return (co->co_flags & CO_OPTIMIZED) != 0 && names != nullptr && kinds != nullptr && PyTuple_Check(names) &&
           PyBytes_Check(kinds) && PyTuple_GET_SIZE(names) == co->co_nlocalsplus &&
           PyBytes_GET_SIZE(kinds) == co->co_nlocalsplus;
}

// Whether `name` may be ".0" (a comprehension's implicit iterable) or
// "__builtins__": the names the frame writer treats apart. A length test
// rules out nearly every name without comparing text.
[[maybe_unused, gnu::always_inline]] inline bool may_be_special_name(PyObject* name) noexcept {
    // Anything but an exact str is answered conservatively as possibly special, since its text is
    // not examined here.
    if (!PyUnicode_CheckExact(name)) {
        return true;
    }
    // Example: "x" has length 1 and falls to the default, so only names of length 2 (".0") or 12
    // ("__builtins__") cost a text comparison.
    switch (PyUnicode_GET_LENGTH(name)) {
        case 2:
            return PyUnicode_CompareWithASCIIString(name, ".0") == 0;
        case 12:
            return PyUnicode_CompareWithASCIIString(name, "__builtins__") == 0;
        default:
            return false;
    }
}

}  // namespace

PyRef frame_locals_snapshot(PyFrameObject* frame, bool& detached) {
    // Cleared first so every return path, including the fallback, reports whether the caller took
    // ownership of the dict.
    detached = false;
#ifdef VEMO_FRAME_KEEPS_LOCALS_DICT
    // The 3.12 path: a dict is detached only when the frame had none before this call, so one the
    // program already asked for is never taken away.
    if (frame_layout::layout_usable()) {
        frame_layout::FrameObject* object = frame_layout::frame_object(frame);
        auto* interpreter_frame = reinterpret_cast<frame_layout::InterpreterFrameHeader*>(object->f_frame);
        if (interpreter_frame != nullptr && interpreter_frame->f_locals == nullptr) {
            // The flag is saved before PyFrame_GetLocals and put back after the new dict is
            // cleared, so the frame object ends with the flag it had.
            const char fast_as_locals = object->f_fast_as_locals;
            PyRef locals = PyRef::steal(PyFrame_GetLocals(frame));
            // Only when the frame now holds exactly the dict returned is its reference dropped;
            // the returned PyRef keeps the dict alive for the caller.
            if (locals && interpreter_frame->f_locals == locals.get()) {
                Py_CLEAR(interpreter_frame->f_locals);
                object->f_fast_as_locals = fast_as_locals;
                detached = true;
            }
            return locals;
        }
    }
#endif
    // Other builds, unusable layouts, and frames that already had a dict all take plain f_locals.
    return PyRef::steal(PyFrame_GetLocals(frame));
}

bool layout_supported() noexcept {
    // Evaluated once on first call through a function-local static; later calls only read the
    // stored answer.
    static const bool supported = [] {
        // Py_Version keeps the major version in its top byte and the minor in the next; for 3.13
        // these give major 3 and minor 13.
        unsigned long major = (Py_Version >> 24) & 0xff;
        unsigned long minor = (Py_Version >> 16) & 0xff;
#ifdef VEMO_FRAME_KEEPS_LOCALS_DICT
        // A 3.12 build accepts only a 3.12 interpreter; any other build accepts 3.13 to 3.15, and
        // then only when an interpreter-frame layout was declared for it.
        return major == 3 && minor == 12 && frame_layout::layout_usable();
#else
        return major == 3 && minor >= 13 && minor <= 15 && frame_layout::HAS_INTERPRETER_FRAME &&
               frame_layout::layout_usable();
#endif
    }();
    return supported;
}

std::optional<PyRef> fast_locals_dict(PyObject* frame) {
    bool special_names = false;
    // Convenience overload that discards the special-names flag.
    return fast_locals_dict(frame, special_names);
}

namespace {

// Calls visit(name, value) for each bound local of a function frame read
// straight from its interpreter frame, in slot order: cells replaced by
// their contents, unbound slots and empty cells left out. `visit` returns
// false to stop the walk. False when the frame cannot be read this way
// (unsupported interpreter, module-level code, extra locals written by a
// debugger, unexpected layout). Without `frame`, the frame is the running
// interpreter frame `running`, when it has no frame object. The frame's
// code object is stored in `code_out` (when given) before the walk.
template <class Visit>
bool visit_fast_locals([[maybe_unused]] PyObject* frame, [[maybe_unused]] void* running,
                       [[maybe_unused]] Visit&& visit, [[maybe_unused]] PyObject** code_out = nullptr) {
#if defined(VEMO_FRAME_KEEPS_LOCALS_DICT)
    // 3.12: what f_locals would put into a fresh dict. A frame that already
    // has its locals dict (the program or a debugger asked for it, and may
    // have written names into it) and code with hidden locals (inlined
    // comprehensions, which f_locals adds after the others) take the
    // f_locals path instead.
    if (!layout_supported()) {
        // Unsupported interpreters give false, so callers fall back to f_locals.
        return false;
    }
    frame_layout::InterpreterFrameHeader* interpreter_frame = nullptr;
    if (frame == nullptr) {
        // With no frame object given, the running interpreter frame is used only when no frame
        // object or locals dict exists, since either could carry names outside the slots.
        interpreter_frame = static_cast<frame_layout::InterpreterFrameHeader*>(running);
        if (interpreter_frame == nullptr || interpreter_frame->frame_obj != nullptr ||
            interpreter_frame->f_locals != nullptr) {
            return false;
        }
    } else {
        if (!PyFrame_Check(frame)) {
            return false;
        }
        auto* frame_object = frame_layout::frame_object(reinterpret_cast<PyFrameObject*>(frame));
        interpreter_frame = reinterpret_cast<frame_layout::InterpreterFrameHeader*>(frame_object->f_frame);
        // The frame object must still own this interpreter frame and have no locals dict yet.
        if (interpreter_frame == nullptr || reinterpret_cast<PyObject*>(interpreter_frame->frame_obj) != frame ||
            interpreter_frame->f_locals != nullptr) {
            return false;
        }
    }
    PyObject* code = interpreter_frame->f_code;
    // f_code on this layout is a plain object pointer; anything that is not a code object is
    // refused.
    if (code == nullptr || !PyCode_Check(code)) {
        return false;
    }
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    if (!slots_described(co)) {
        return false;
    }
    PyObject* names = co->co_localsplusnames;
    PyObject* kinds = co->co_localspluskinds;
    const auto* kind_bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(kinds));
    // Any hidden slot refuses the whole frame before a single value is visited, so the callback
    // never sees a partial walk of such code.
    for (Py_ssize_t i = 0; i < co->co_nlocalsplus; ++i) {
        if ((kind_bytes[i] & KIND_HIDDEN) != 0) {
            return false;
        }
    }
    // Set before the walk, so a caller whose callback stops early still learns which code it read.
    if (code_out != nullptr) {
        *code_out = code;
    }
    for (Py_ssize_t i = 0; i < co->co_nlocalsplus; ++i) {
        PyObject* value = interpreter_frame->localsplus[i];
        // A null slot is an unbound local and is skipped.
        if (value == nullptr) {
            continue;
        }
        // Cells hold the value (made before the code's first RESUME, so
        // before any event of the frame).
        if ((kind_bytes[i] & (KIND_FREE | KIND_CELL)) != 0 && PyCell_Check(value)) {
            value = PyCell_GET(value);
            if (value == nullptr) {
                continue;
            }
        }
        // A false from visit stops the walk, yet the function still returns true; callers tell a
        // stopped walk apart through their own flags.
        if (!visit(PyTuple_GET_ITEM(names, i), value)) {
            break;
        }
    }
    return true;
#elif !defined(VEMO_HAS_INTERPRETER_FRAME)
    // Builds without an interpreter-frame layout never read slots directly.
    return false;
#else
    if (!layout_supported()) {
        return false;
    }
    frame_layout::InterpreterFrame* interpreter_frame = nullptr;
    if (frame == nullptr) {
        // A running frame without a frame object: nobody wrote extra locals.
        interpreter_frame = static_cast<frame_layout::InterpreterFrame*>(running);
        if (interpreter_frame == nullptr || interpreter_frame->frame_obj != nullptr) {
            return false;
        }
    } else {
        if (!PyFrame_Check(frame)) {
            return false;
        }
        auto* frame_object = frame_layout::frame_object(reinterpret_cast<PyFrameObject*>(frame));
        interpreter_frame = frame_object->f_frame;
        if (interpreter_frame == nullptr || reinterpret_cast<PyObject*>(interpreter_frame->frame_obj) != frame ||
            !empty_extra_locals(frame_object->f_extra_locals)) {
            return false;
        }
    }
    // f_executable is a tagged reference on these versions; untag yields the object pointer before
    // the type check.
    PyObject* code = frame_layout::untag(interpreter_frame->f_executable);
    if (code == nullptr || !PyCode_Check(code)) {
        return false;
    }
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    if (!slots_described(co)) {
        return false;
    }
    PyObject* names = co->co_localsplusnames;
    PyObject* kinds = co->co_localspluskinds;
    const auto* kind_bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(kinds));
    if (code_out != nullptr) {
        *code_out = code;
    }
    for (Py_ssize_t i = 0; i < co->co_nlocalsplus; ++i) {
        // Each slot is likewise untagged before it is tested for null.
        PyObject* value = frame_layout::untag(interpreter_frame->localsplus[i]);
        if (value == nullptr) {
            continue;
        }
        unsigned char kind = kind_bytes[i];
        // Here a free slot is matched by its exact kind byte and a cell slot by its bit, unlike
        // the 3.12 test, which accepts either bit.
        if ((kind == KIND_FREE || (kind & KIND_CELL) != 0) && PyCell_Check(value)) {
            value = PyCell_GET(value);
            if (value == nullptr) {
                continue;
            }
        }
        if (!visit(PyTuple_GET_ITEM(names, i), value)) {
            break;
        }
    }
    return true;
#endif
}

}  // namespace

std::optional<PyRef> fast_locals_dict(PyObject* frame, bool& special_names) {
    special_names = false;
    PyRef dict;
    bool failed = false;
    const bool read = visit_fast_locals(frame, nullptr, [&](PyObject* name, PyObject* value) {
        // The dict is made lazily on the first bound local; a frame with none gets a fresh empty
        // dict at the end.
        if (!dict && !(dict = PyRef::steal(PyDict_New()))) {
            failed = true;
            return false;
        }
        // The check stops running once one name has tripped it.
        if (!special_names && may_be_special_name(name)) {
            special_names = true;
        }
        // PyDict_SetDefault keeps the first value stored for a repeated name, matching the
        // first-slot-wins rule of the other readers.
        if (PyDict_SetDefault(dict.get(), name, value) == nullptr) {
            failed = true;
            return false;
        }
        return true;
    });
    // Three outcomes: nullopt when the frame could not be read, a null PyRef with an exception
    // when a dict call failed, and otherwise the dict.
    if (!read) {
        return std::nullopt;
    }
    if (failed) {
        return PyRef();
    }
    return dict ? std::move(dict) : PyRef::steal(PyDict_New());
}

std::unique_ptr<LocalKeys> LocalKeys::make([[maybe_unused]] PyObject* code) noexcept {
#ifdef VEMO_KEYED_LOCALS
    if (!layout_supported() || !PyCode_Check(code)) {
        return nullptr;
    }
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    if (!slots_described(co)) {
        return nullptr;
    }
    PyObject* names = co->co_localsplusnames;
    PyObject* kinds = co->co_localspluskinds;
    const Py_ssize_t count = co->co_nlocalsplus;
    try {
        // A bad_alloc from make_unique, assign, reserve or append is caught below and answered
        // with null, keeping make noexcept.
        auto keys = std::make_unique<LocalKeys>();
        keys->code_ = code;
        keys->kinds_.assign(PyBytes_AS_STRING(kinds), static_cast<std::size_t>(count));
        // One offset per slot plus a final end offset, so key_size(slot) is the difference of
        // neighbouring offsets.
        keys->offsets_.reserve(static_cast<std::size_t>(count) + 1);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* name = PyTuple_GET_ITEM(names, i);
            // Each key must fit a one-byte fixstr header, so names are exact ASCII strs shorter
            // than 32 characters, whose length fits the header's five bits.
            if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_COMPACT_ASCII(name) || PyUnicode_GET_LENGTH(name) >= 32) {
                return nullptr;
            }
            if (may_be_special_name(name)) {
                if (PyUnicode_GET_LENGTH(name) != 2) {
                    return nullptr;  // "__builtins__"
                }
                keys->dot_zero_slot_ = i;
            }
            // Quadratic check against every earlier name; code objects have few slots, and one
            // duplicate makes the whole set unusable.
            for (Py_ssize_t j = 0; j < i; ++j) {
                if (PyUnicode_Compare(PyTuple_GET_ITEM(names, j), name) == 0) {
                    return nullptr;  // the first slot of a name wins: the walk decides
                }
            }
            // A single uninterned name clears the flag for the whole set, sending read_running_as
            // to its per-slot path.
            if (!PyUnicode_CHECK_INTERNED(name)) {
                keys->names_interned_ = false;
            }
            const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(name));
            keys->offsets_.push_back(static_cast<std::uint32_t>(keys->bytes_.size()));
            // Example: the name "x" is encoded as the byte 0xa1 followed by 'x', and the next
            // offset lies two bytes further on.
            keys->bytes_.push_back(static_cast<char>(0xa0 | size));
            keys->bytes_.append(static_cast<const char*>(PyUnicode_DATA(name)), size);
        }
        // The closing offset marks the end of the last key, so slots() is offsets_.size() - 1.
        keys->offsets_.push_back(static_cast<std::uint32_t>(keys->bytes_.size()));
        return keys;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
#else
    return nullptr;
#endif
}

namespace {

// The walk of put_visited_inert_locals, through the buffer.
[[gnu::noinline]] InertLocals write_visited_inert_locals(ByteBuffer& out, PyObject* frame, void* running) {
#ifdef VEMO_RUNNING_FRAMES
    // A running frame that already has a frame object is read through that object, so its extra
    // locals are checked.
    if (running != nullptr) {
        if (auto* frame_object = static_cast<frame_layout::WalkFrame*>(running)->frame_obj) {
            frame = reinterpret_cast<PyObject*>(frame_object);
            running = nullptr;
        }
    }
#endif
    constexpr std::size_t MOST = 15;  // a fixmap, as the encoder writes it
    // Holds name pointers only; since names must be interned, pointer equality is name equality.
    PyObject* seen[MOST];
    std::size_t count = 0;
    // Marks where the map begins, so each failure truncates the buffer back to exactly this point.
    const std::size_t start = out.size();
    // A fixmap header with count 0 as a placeholder, patched at the end once the number of written
    // locals is known.
    out.push(0x80);
    bool inert = true;
    const bool read = visit_fast_locals(frame, running, [&](PyObject* name, PyObject* value) {
        // A sixteenth distinct local, a name that is not an interned exact str, or a possibly
        // special name ends the attempt as not inert.
        if (count == MOST || !PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name) ||
            may_be_special_name(name)) {
            inert = false;
            return false;
        }
        for (std::size_t j = 0; j < count; ++j) {
            if (seen[j] == name) {  // a name seen before: the first slot wins
                return true;
            }
        }
        seen[count++] = name;
        // A false from either writer means the name or value needs the general writer, and it
        // stops the walk.
        inert = values::write_inert_key(out, name) && values::write_inert_value(out, value);
        return inert;
    });
    if (!read) {
        out.truncate(start);
        return InertLocals::unreadable;
    }
    if (!inert) {
        out.truncate(start);
        return InertLocals::not_inert;
    }
    // Example: three written locals make the header 0x83.
    out.data()[start] = static_cast<std::uint8_t>(0x80 | count);
    return InertLocals::written;
}

}  // namespace

// Ties the 9 bytes per value counted by inert_locals_room to the value writer's own maximum.
static_assert(values::INERT_SCALAR_MOST == 9, "inert_locals_room counts 9 bytes a value");

std::uint8_t* put_visited_inert_locals(ByteBuffer& out, std::uint8_t* at, std::size_t after, PyObject* frame,
                                       void* running, InertLocals& result) {
    // The raw position `at` is committed before the buffer's own writes append to it; on success
    // room(after) is returned for the caller's next raw writes, else null.
    out.commit(at);
    result = write_visited_inert_locals(out, frame, running);
    return result == InertLocals::written ? out.room(after) : nullptr;
}

// Does no type check: `code` must be a code object whose names and kinds cover the same slots. It
// returns the first slot whose kind has the local bit, borrowed from the names tuple.
PyObject* code_first_varname(PyObject* code) noexcept {
    auto* co = reinterpret_cast<PyCodeObject*>(code);
    PyObject* names = co->co_localsplusnames;
    PyObject* kinds = co->co_localspluskinds;
    const auto* kind_bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(kinds));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        if ((kind_bytes[i] & KIND_LOCAL) != 0) {
            return PyTuple_GET_ITEM(names, i);
        }
    }
    return nullptr;
}

void FastLocals::drop_values() noexcept {
    // Drops one reference per held value; callers skip this when the values are borrowed from the
    // frame.
    for (std::size_t i = 0; i < count_; ++i) {
        Py_DECREF(values_[i]);
    }
}

void FastLocals::release() noexcept {
    // Owned references are dropped before the counters reset, and every field returns to its
    // default so the next read starts empty.
    if (!borrowed_) {
        drop_values();
    }
    borrowed_ = false;
    keyed_ = false;
    count_ = 0;
    code_ = nullptr;
    dot_zero_index_ = -1;
    special_names_ = false;
    may_hold_builtins_ = false;
}

bool FastLocals::read(PyObject* frame) noexcept { return read_from(frame, nullptr); }

bool FastLocals::read_running(void* running, const LocalKeys* keys) noexcept {
    return read_running_as<false>(running, keys);
}

bool FastLocals::read_running_borrowed(void* running, const LocalKeys* keys) noexcept {
    return read_running_as<true>(running, keys);
}

template <bool BORROW>
bool FastLocals::read_running_as(void* running, [[maybe_unused]] const LocalKeys* keys) noexcept {
#ifdef VEMO_KEYED_LOCALS
    // The keyed read: the code's names are distinct exact strs, none of
    // them special, and its layout was checked when its keys were made.
    auto* walk = static_cast<frame_layout::WalkFrame*>(running);
    // When keyed_readable refuses this frame, or keyed reading is not built in, the general path
    // further down is used.
    if (keyed_readable(walk, keys)) [[likely]] {
        // A previous read's values are released before new ones are stored.
        if (count_ != 0 || code_ != nullptr) [[unlikely]] {
            release();  // read before
        }
        // BORROW is fixed at compile time: a borrowed read takes no references, and pin() takes
        // them later.
        borrowed_ = BORROW;
        PyObject* names = reinterpret_cast<PyCodeObject*>(keys->code())->co_localsplusnames;
        const std::size_t slots = keys->slots();
        // Fast path: with at most CAPACITY slots the bound count cannot exceed it, and with
        // interned names no per-name check is needed.
        if (slots <= CAPACITY && keys->names_interned()) [[likely]] {
            // No bound local can pass the capacity, and every name is interned.
            const unsigned char* kinds = keys->kinds();
            const std::ptrdiff_t dot_zero = keys->dot_zero_slot();
            std::size_t count = 0;
            for (std::size_t i = 0; i < slots; ++i) {
                PyObject* value = frame_layout::untag(walk->localsplus[i]);
                if (value == nullptr) {
                    continue;
                }
                const unsigned char kind = kinds[i];
                if ((kind == KIND_FREE || (kind & KIND_CELL) != 0) && PyCell_Check(value)) [[unlikely]] {
                    value = PyCell_GET(value);
                    if (value == nullptr) {
                        continue;
                    }
                }
                // The slot of ".0" becomes its position among bound locals; if slot 2 holds ".0"
                // and slot 1 is unbound, dot_zero_index_ is 1.
                if (static_cast<std::ptrdiff_t>(i) == dot_zero) [[unlikely]] {
                    special_names_ = true;
                    dot_zero_index_ = static_cast<std::ptrdiff_t>(count);
                }
                names_[count] = PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(i));
                values_[count] = BORROW ? value : Py_NewRef(value);
                // These pointers point into the LocalKeys' bytes, so encoded_keys() is usable only
                // while those keys exist.
                keys_[count] = keys->key(i);
                ++count;
            }
            count_ = count;
            code_ = keys->code();
            keyed_ = true;
            return true;
        }
        // Slow path: too many slots or an uninterned name. The read fails only when a bound local
        // would pass CAPACITY or has an uninterned name.
        for (std::size_t i = 0; i < slots; ++i) {
            PyObject* value = keyed_local(walk, keys, i);
            if (value == nullptr) {
                continue;
            }
            PyObject* name = PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(i));
            if (count_ == CAPACITY || !PyUnicode_CHECK_INTERNED(name)) {
                // release undoes whatever was taken so far, and drops references only when they
                // were not borrowed.
                release();
                return false;
            }
            if (static_cast<std::ptrdiff_t>(i) == keys->dot_zero_slot()) {
                special_names_ = true;
                dot_zero_index_ = static_cast<std::ptrdiff_t>(count_);
            }
            names_[count_] = name;
            values_[count_] = BORROW ? value : Py_NewRef(value);
            ++count_;
        }
        // keyed_ stays false on this path, so encoded_keys() answers null.
        code_ = keys->code();
        return true;
    }
#endif
#ifdef VEMO_RUNNING_FRAMES
    // A running frame with a frame object is read through that object so its extra locals are
    // seen.
    if (running != nullptr) {
        auto* frame_object = static_cast<frame_layout::WalkFrame*>(running)->frame_obj;
        if (frame_object != nullptr) {
            return read_from(reinterpret_cast<PyObject*>(frame_object), nullptr);
        }
    }
#endif
    return read_from(nullptr, running);
}

bool FastLocals::read_from(PyObject* frame, void* running) noexcept {
    // Clears any earlier read first, so a failed read leaves the object empty.
    release();
    bool fits = true;
    PyObject* code = nullptr;
    const bool read = visit_fast_locals(
        frame, running,
        [&](PyObject* name, PyObject* value) {
        // More than CAPACITY distinct locals, or a name that is not an interned exact str, refuses
        // the read; interning makes the pointer comparison below a name comparison.
        if (count_ == CAPACITY || !PyUnicode_CheckExact(name) || !PyUnicode_CHECK_INTERNED(name)) {
            fits = false;
            return false;
        }
        for (std::size_t j = 0; j < count_; ++j) {
            if (names_[j] == name) {  // a name seen before: the first slot wins
                return true;
            }
        }
        // Only exact strs reach this check, so length 2 means ".0", recorded by position, and any
        // other hit may be "__builtins__".
        if (may_be_special_name(name)) [[unlikely]] {
            special_names_ = true;
            if (PyUnicode_GET_LENGTH(name) == 2) {
                dot_zero_index_ = static_cast<std::ptrdiff_t>(count_);
            } else {
                may_hold_builtins_ = true;
            }
        }
        names_[count_] = name;
        values_[count_] = Py_NewRef(value);
        ++count_;
        return true;
        },
        &code);
    // Any refusal leaves the object empty with no references held.
    if (!read || !fits) {
        release();
        return false;
    }
    code_ = code;
    return true;
}

PyRef FastLocals::to_dict() const {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return dict;
    }
    // The names are distinct here (read_from skips repeats and LocalKeys refuses them), so SetItem
    // gives the same dict as fast_locals_dict's SetDefault.
    for (std::size_t i = 0; i < count_; ++i) {
        if (PyDict_SetItem(dict.get(), names_[i], values_[i]) != 0) {
            return PyRef();
        }
    }
    return dict;
}

PyObject* py_frame_local(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"frame", "name", nullptr};
    PyObject* frame = nullptr;
    PyObject* name = nullptr;
    // Format "OU": frame is any object and name must be a str.
    if (!parse_args(args, kwargs, "OU:_frame_local", keywords, &frame, &name)) {
        return nullptr;
    }
    if (!Py_IS_TYPE(frame, &PyFrame_Type)) {
        PyErr_SetString(PyExc_TypeError, "expected a frame");
        return nullptr;
    }
    // PyFrame_GetVar raises NameError for an unbound name; that case becomes None, and other
    // errors propagate.
    PyRef value = PyRef::steal(PyFrame_GetVar(reinterpret_cast<PyFrameObject*>(frame), name));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_NameError)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
    // Wrapped in a 1-tuple so a local whose value is None differs from the None answer for an
    // unbound name.
    return PyTuple_Pack(1, value.get());
}

}  // namespace vemo
