// Reading a function frame's local variables without changing the frame:
// on interpreters whose frame layout this module declares (3.12 to 3.14),
// straight from the interpreter frame's fast-locals array; elsewhere (and
// on 3.12 for a frame that already has its locals dict) the caller falls
// back to `f_locals`. Also the module function `_frame_local`.
//
// Offers:
//   layout_supported()         whether fast_locals_dict can ever answer
//   fast_locals_dict(frame)    a fresh dict of the frame's bound locals
//   py_frame_local             the module function _frame_local(frame, name)
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "support/pyref.h"

namespace vemo::values {
struct SerializerState;
}

namespace vemo {

// True when the running interpreter is 3.12 to 3.15 and its frame layout is
// the one declared for the version this module was built for. Computed
// once.
bool layout_supported() noexcept;

// A new dict of the frame's bound local variables (cells replaced by their
// contents; empty cells left out), nullopt when the frame cannot be read
// this way (unsupported interpreter, module-level code, extra locals
// written by a debugger, unexpected layout), or a null PyRef with a Python
// exception set when the interpreter's own calls fail. Needs the
// interpreter lock, on the thread that runs the frame.
std::optional<PyRef> fast_locals_dict(PyObject* frame);

// The same; `special_names` tells whether a key of the dict may be ".0" or
// "__builtins__" (false: it certainly is neither).
std::optional<PyRef> fast_locals_dict(PyObject* frame, bool& special_names);

// frame.f_locals, leaving the frame as it was. Where a function frame keeps
// the dict that f_locals fills (3.12), that dict would hold every local it
// saw until the frame ends or the dict is refreshed, keeping the program's
// objects alive longer than without recording (a weakly referenced
// argument the function let go of would not die): a dict made for this read
// is taken off the frame again and `detached` is set, so the caller owns it.
// A dict the frame already had (the program asked for its locals) stays.
PyRef frame_locals_snapshot(PyFrameObject* frame, bool& detached);

// The first of `code`'s `co_varnames` (borrowed from the code object), read
// from its locals layout without building the tuple; null when it has none.
// `code` is the code object of a frame FastLocals read.
PyObject* code_first_varname(PyObject* code) noexcept;

// A code object's local names encoded once as a record's locals map keys,
// for writing the locals of its running frames without looking at the
// names again. Usable only when every name is an exact str of fewer than 32
// ASCII characters other than "__builtins__", the names are distinct, and
// the code is a function's (CO_OPTIMIZED). A comprehension's ".0" is kept
// as `dot_zero_slot`: its frames' locals are never written as inert.
class LocalKeys {
public:
    // The keys of `code`, or null when they cannot be used for it (or
    // could not be made). Sets no exception.
    static std::unique_ptr<LocalKeys> make(PyObject* code) noexcept;

    PyObject* code() const noexcept { return code_; }  // borrowed (the holder keeps it)
    std::size_t slots() const noexcept { return offsets_.size() - 1; }
    unsigned char kind(std::size_t slot) const noexcept { return kinds_[slot]; }
    // The encoded key of `slot` (fixstr header and text).
    const char* key(std::size_t slot) const noexcept { return bytes_.data() + offsets_[slot]; }
    // The slot of the local named ".0", or -1 when there is none.
    std::ptrdiff_t dot_zero_slot() const noexcept { return dot_zero_slot_; }
    std::size_t key_size(std::size_t slot) const noexcept { return offsets_[slot + 1] - offsets_[slot]; }
    const unsigned char* kinds() const noexcept { return reinterpret_cast<const unsigned char*>(kinds_.data()); }
    // Whether every name was an interned str when the keys were made (a
    // name stays interned while the code holds it).
    bool names_interned() const noexcept { return names_interned_; }
    // How many more records of the code's frames go straight to the general
    // writer after a one-pass attempt (write_kept_one_pass_frame_record)
    // failed (set to SKIPPED_AFTER_FAILURE): a hint shared by the code's
    // threads, counted down by each record that skips the attempt, so that a
    // code whose values it cannot write pays for a failed attempt once in
    // many records.
    static constexpr std::uint8_t SKIPPED_AFTER_FAILURE = 64;
    std::atomic<std::uint8_t>& skipped_attempts() const noexcept { return skipped_attempts_; }

private:
    PyObject* code_ = nullptr;
    std::string kinds_;
    std::vector<std::uint32_t> offsets_;  // slots() + 1 entries
    std::string bytes_;
    std::ptrdiff_t dot_zero_slot_ = -1;
    bool names_interned_ = true;
    mutable std::atomic<std::uint8_t> skipped_attempts_{0};
};

// What put_inert_fast_locals did.
enum class InertLocals : std::uint8_t {
    written,     // the locals' map was appended
    not_inert,   // nothing appended: a name or value needs the general path
    unreadable,  // nothing appended: FastLocals cannot read this frame either
};

// The room put_inert_fast_locals needs for a frame of `keys`' code (null:
// none): the map header, every key, and a scalar value (at most 9 bytes)
// for each of at most 15 locals.
inline std::size_t inert_locals_room(const LocalKeys* keys) noexcept {
    if (keys == nullptr) {
        return 0;
    }
    const std::size_t slots = keys->slots();
    const auto key_bytes = static_cast<std::size_t>(keys->key(slots) - keys->key(0));
    return 1 + key_bytes + 9 * std::min<std::size_t>(slots, 15);
}

// A frame's bound locals as read by fast_locals_dict, without the dict:
// (name, value) pairs in slot order, each value held by a strong reference
// (the names belong to the frame's code object, which the frame keeps
// alive).
class FastLocals {
public:
    static constexpr std::size_t CAPACITY = 32;

    FastLocals() = default;
    FastLocals(const FastLocals&) = delete;
    FastLocals& operator=(const FastLocals&) = delete;
    ~FastLocals() {  // needs the interpreter lock
        if (!borrowed_) {
            drop_values();
        }
    }

    std::size_t count() const noexcept { return count_; }
    PyObject* const* names() const noexcept { return names_; }
    PyObject* const* values() const noexcept { return values_; }
    // The names encoded as map keys (fixstr header and text), one per
    // local, when the frame was read with the code's LocalKeys; else null.
    const char* const* encoded_keys() const noexcept { return keyed_ ? keys_ : nullptr; }
    // Whether a name may be ".0" or "__builtins__" (false: certainly not).
    bool special_names() const noexcept { return special_names_; }
    // Whether a name may be "__builtins__" (false: certainly not).
    bool may_hold_builtins() const noexcept { return may_hold_builtins_; }
    // The index of the local named ".0", or -1 when there is none.
    std::ptrdiff_t dot_zero_index() const noexcept { return dot_zero_index_; }
    // The code object of the frame read (borrowed: the frame keeps it), or
    // null before a successful read.
    PyObject* code() const noexcept { return code_; }
    // Replaces the value of local `index` (< count()).
    void replace_value(std::size_t index, PyRef value) noexcept {
        pin();
        PyObject* old = values_[index];
        values_[index] = value.release();
        Py_DECREF(old);
    }

    // Reads the frame's locals; false (and empty) when the frame cannot be
    // read as fast_locals_dict reads it, holds more than CAPACITY locals, or
    // has a name that is not an interned str (so that distinct names are
    // distinct objects). Never fails otherwise.
    bool read(PyObject* frame) noexcept;
    // The same for a running interpreter frame (RunningFrame::running), read
    // through its frame object when it has one. With `keys` (of the frame's
    // code, or null), it is read slot by slot without looking at its names
    // again.
    bool read_running(void* running, const LocalKeys* keys = nullptr) noexcept;
    // read_running, except that a frame read slot by slot with `keys` has
    // its values borrowed from the frame, no reference taken: they stay
    // valid only while no Python code runs, and pin() must be called
    // before any does.
    bool read_running_borrowed(void* running, const LocalKeys* keys) noexcept;
    // Takes the references of values read borrowed (nothing otherwise).
    void pin() noexcept {
        if (borrowed_) [[unlikely]] {
            for (std::size_t i = 0; i < count_; ++i) {
                Py_INCREF(values_[i]);
            }
            borrowed_ = false;
        }
    }

    // The dict fast_locals_dict would have made of the same locals; null
    // with an exception set on failure.
    PyRef to_dict() const;

private:
    void release() noexcept;
    void drop_values() noexcept;
    bool read_from(PyObject* frame, void* running) noexcept;
    template <bool BORROW>
    bool read_running_as(void* running, const LocalKeys* keys) noexcept;

    PyObject* names_[CAPACITY];
    PyObject* values_[CAPACITY];
    const char* keys_[CAPACITY];
    std::size_t count_ = 0;
    PyObject* code_ = nullptr;
    std::ptrdiff_t dot_zero_index_ = -1;
    bool special_names_ = false;
    bool may_hold_builtins_ = false;
    bool borrowed_ = false;  // the values are the frame's, not held
    bool keyed_ = false;     // keys_ holds the encoded names
};

// _frame_local(frame, name): (frame.f_locals[name],), or None when `name`
// is unbound, without building the frame's locals dict.
PyObject* py_frame_local(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vemo
