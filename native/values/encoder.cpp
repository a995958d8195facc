// Values and containers: the exact-type dispatch, the containers with
// their inert prefix and snapshot, the byte budget, the shared-reference
// rule, extension payloads and the leaves delegated to the host library.

#include "values/encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/internal_error.h"
#include "base/msgpack_write.h"
#include "values/careful.h"
#include "values/inert_value.h"
#include "values/names.h"
#include "base/initial_exec.h"

namespace vemo::values {

constinit VEMO_INITIAL_EXEC thread_local std::uint64_t NATIVE_ENCODES = 0;

namespace {

// The container count at which a value starts tracking shared references.
constexpr std::uint32_t TRACKING_STARTS_AT = 1024;
// Inside containers the budget is tested once per this many items.
constexpr std::size_t BUDGET_CHECK_EVERY = 256;
// Room reserved for an extension header while its payload is written: an
// ext 8 header, the one payloads of 3 to 255 bytes get, so that most of them
// stay where they were written.
constexpr std::size_t EXT_RESERVE = 3;
// Lengths from here on have no MessagePack header.
constexpr std::uint64_t TOO_LARGE = std::uint64_t{1} << 32;

// Encodes (on any thread) that hold the host flag "IN_VEMO_PROFILER", and
// whether the flag was already True when the first of them set it. Only
// touched with the interpreter lock held.
std::uint64_t FLAG_HOLDERS = 0;
bool FLAG_WAS_TRUE = false;


// The value of a compact (one-digit) int, without a call.
inline bool compact_int(PyObject* obj, std::int64_t& out) noexcept {
    auto* number = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(number)) {
        out = PyUnstable_Long_CompactValue(number);
        return true;
    }
    return false;
}

// An exact int as signed 64 bits; `overflow` is its sign when it does not fit.
inline bool int64_value(PyObject* obj, std::int64_t& out, int& overflow) noexcept {
    if (compact_int(obj, out)) [[likely]] {
        return true;
    }
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

namespace {

void append_decimal(ByteBuffer& text, std::uint64_t number) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (n > 0) {
        text.push(static_cast<std::uint8_t>(digits[--n]));
    }
}

// A marker in place of a value that was cut: the type's qualified name (at
// most 200 characters), then `reason`, then `limit`, then `advice`.
void write_cut_marker(PyTypeObject* type, const char* reason, std::uint64_t limit, const char* advice,
                      ByteBuffer& out) {
    // Runs after the value's own error was taken; keep whatever is set.
    PyObject* pending = PyErr_GetRaisedException();
    ByteBuffer text;
    PyRef name = PyRef::steal(PyType_GetQualName(type));
    if (name && PyUnicode_Check(name.get()) && PyUnicode_GET_LENGTH(name.get()) > 200) {
        name = PyRef::steal(PyUnicode_Substring(name.get(), 0, 200));
    }
    PyRef encoded;
    if (name && PyUnicode_Check(name.get())) {
        encoded = PyRef::steal(PyUnicode_AsEncodedString(name.get(), "utf-8", "backslashreplace"));
    }
    if (encoded && PyBytes_Check(encoded.get())) {
        text.append(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    } else {
        PyErr_Clear();
        text.append("object");
    }
    text.append(reason);
    append_decimal(text, limit);
    text.append(advice);
    msgpack::write_ext_header(out, ext::TRUNCATED, static_cast<std::uint32_t>(text.size()));
    out.append(text.bytes());
    PyErr_SetRaisedException(pending);
}

}  // namespace

void write_truncation_marker(PyTypeObject* type, std::optional<std::uint64_t> budget, ByteBuffer& out) {
    write_cut_marker(type, " exceeded max_value_mb (", budget.value_or(UINT64_MAX),
                     " bytes); raise max_value_mb in .vemo/config.toml or set it to false", out);
}

void write_depth_marker(PyTypeObject* type, std::uint32_t depth_limit, ByteBuffer& out) {
    write_cut_marker(type, " nested deeper than ", depth_limit, " levels; only the levels above it were recorded",
                     out);
}

PyRef dump_msgpack(const SerializerState& state, PyObject* value, bool lightweight) {
    ByteBuffer buffer;
    EncodeResult result;
    {
        NativeMsgpackEncoder encoder(state, lightweight);
        result = encoder.encode_value(value, buffer);
    }
    if (!result.ok()) {
        std::move(*result.error).raise();
        return {};
    }
    return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                  static_cast<Py_ssize_t>(buffer.size())));
}

NativeMsgpackEncoder::NativeMsgpackEncoder(const SerializerState& state, bool lightweight) noexcept
    : state_(state), depth_limit_(state.depth_limit), lightweight_(lightweight) {}

NativeMsgpackEncoder::NativeMsgpackEncoder(const SerializerState& state, bool lightweight,
                                           const ValueInterningContext& interning) noexcept
    : state_(state), interning_(interning), depth_limit_(state.depth_limit), lightweight_(lightweight) {}


NativeMsgpackEncoder::~NativeMsgpackEncoder() = default;

void NativeMsgpackEncoder::end_record() noexcept {
    if (!default_reprs_.objects.empty()) {
        for (PyObject* object : default_reprs_.objects) {
            Py_DECREF(object);
        }
        default_reprs_.objects.clear();
    }
    if (memo_) [[unlikely]] {
        memo_.reset();
    }
    if (construction_.answer.capacity() != 0) [[unlikely]] {
        construction::give_back_answer(construction_.answer);
        construction_.answer = construction::Answer();
    }
    construction_.ready = false;
    before_host_ = nullptr;  // the caller's context ends with the record
    host_seen_ = false;
    unsupported_leaf_seen_ = false;
    // A thread may change its thread state between two records.
    tstate_ = nullptr;
    // The rest is as one encode leaves it, or as abandon_top left it when an
    // internal error cut one short.
}

constinit VEMO_INITIAL_EXEC thread_local NativeMsgpackEncoder* RecordEncoder::KEPT = nullptr;
constinit VEMO_INITIAL_EXEC thread_local bool RecordEncoder::KEPT_BUSY = false;

namespace {

// Set once the thread's exit destroyed its kept encoder.
constinit VEMO_INITIAL_EXEC thread_local bool KEPT_GONE = false;

}  // namespace

struct RecordEncoder::KeptOwner {
    std::optional<NativeMsgpackEncoder> encoder;
    ~KeptOwner() {
        KEPT = nullptr;
        KEPT_GONE = true;
    }
};

void RecordEncoder::start_slow(const SerializerState& state, bool lightweight,
                               const std::optional<ValueInterningContext>& interning) {
    if (!KEPT_BUSY && !KEPT_GONE) {
        // The thread's first record, or one of another session (whose
        // state the kept encoder does not describe): a new kept encoder.
        thread_local KeptOwner owner;
        owner.encoder.reset();
        KEPT = nullptr;
        owner.encoder.emplace(state, lightweight);
        KEPT = &*owner.encoder;
        start_kept(lightweight, interning);
        return;
    }
    // Another record is being encoded with the kept encoder on this thread
    // (or the thread is exiting): an encoder of this record's own.
    if (interning) {
        own_.emplace(state, lightweight, *interning);
    } else {
        own_.emplace(state, lightweight);
    }
    encoder_ = &*own_;
}

EncodeResult NativeMsgpackEncoder::encode_unbudgeted(PyObject* value, ByteBuffer& out) {
    std::optional<std::uint64_t> saved = budget_;
    budget_.reset();
    EncodeResult result;
    try {
        result = encode_value(value, out);
    } catch (...) {
        budget_ = saved;
        throw;
    }
    budget_ = saved;
    return result;
}

EncodeResult NativeMsgpackEncoder::encode_value(PyObject* value, ByteBuffer& out) {
    return encode_top(value, nullptr, out);
}

EncodeResult NativeMsgpackEncoder::encode_pairs(PyObject* const* keys, PyObject* const* values, std::size_t count,
                                                ByteBuffer& out) {
    const Pairs pairs{keys, values, count};
    pairs_inert_ = false;
    return encode_top(nullptr, &pairs, out);
}

EncodeResult NativeMsgpackEncoder::encode_pairs(PyObject* const* keys, const char* const* encoded_keys,
                                                PyObject* const* values, std::size_t count, ByteBuffer& out) {
    const Pairs pairs{keys, values, count, encoded_keys};
    pairs_inert_ = false;
    return encode_top(nullptr, &pairs, out);
}

// One top-level value, or (`pairs` given) a new dict of the pairs, which
// is only made if the careful attempt needs it.
EncodeResult NativeMsgpackEncoder::encode_top(PyObject* value, const Pairs* pairs, ByteBuffer& out) {
    out_ = &out;
    const std::size_t start = out.size();
    limit_ = budget_ ? saturating_add(start, *budget_) : UINT64_MAX;
    set_credit(0);
    containers_started_ = 0;
    bool ok;
    try {
        const auto depth = static_cast<std::int32_t>(depth_limit_);
        ok = pairs != nullptr ? pack_pairs(*pairs, depth) : pack(value, depth);
    } catch (...) {
        abandon_top(start);
        throw;
    }
    containers_started_ = 0;
    if (ok && out.size() <= limit_ && !shared_ && !profiler_flag_set_ && !interrupt_taken_) [[likely]] {
        return {};  // nothing to undo
    }
    return finish_top(value, pairs, start, ok);
}

// The rest of encode_top once the first attempt failed or left something
// to undo: the careful attempt, the budget, the profiler flag.
EncodeResult NativeMsgpackEncoder::finish_top(PyObject* value, const Pairs* pairs, std::size_t start, bool ok) {
    ByteBuffer& out = *out_;
    call_before_host();
    PyRef made;  // the dict of `pairs`, for the careful attempt
    try {
        if (!ok && retry_carefully() && pairs != nullptr) {
            made = pairs_dict(*pairs);
            value = made.get();
            if (value == nullptr) {
                fail_python();
            }
        }
        if (!ok && !error_) {  // retry_carefully() took the error
            out.truncate(start);
            shared_.reset();
            set_credit(0);
            containers_started_ = 0;
            careful_ = true;
            ok = pack(value, static_cast<std::int32_t>(depth_limit_));
            careful_ = false;
            in_progress_.clear();
        }
    } catch (...) {
        abandon_top(start);
        throw;
    }
    containers_started_ = 0;
    if (ok && out.size() > limit_) {
        ok = fail_over_budget();
    }
    shared_.reset();
    PyRef reset_error;
    if (!reset_profiler_flag()) {
        reset_error = PyRef::steal(PyErr_GetRaisedException());
    }
    release_interrupt();
    EncodeResult result;
    if (ok) {
        if (reset_error) {
            out.truncate(start);
            result.error.emplace(EncodeError::python(std::move(reset_error)));
        }
        return result;
    }
    ensure(error_.has_value(), "a failed encode records its error");
    EncodeError error = std::move(*error_);
    error_.reset();
    out.truncate(start);
    if (error.kind() == EncodeError::Kind::OverBudget) {
        if (reset_error) {
            result.error.emplace(EncodeError::python(std::move(reset_error)));
            return result;
        }
        write_truncation_marker(value != nullptr ? Py_TYPE(value) : &PyDict_Type, out);
        result.truncated = true;
        return result;
    }
    result.error.emplace(std::move(error));
    return result;
}

// An internal error or an allocation failure escaped an attempt: leave the
// encoder and the interpreter's recursion guard as they were (the caller
// then lets it go on).
void NativeMsgpackEncoder::abandon_top(std::size_t start) {
    PyObject* pending = PyErr_GetRaisedException();
    for (std::size_t i = pending_.size(); i > 0; --i) {
        Py_DECREF(pending_[i - 1]);
    }
    pending_.clear();
    for (; container_depth_ > 0; --container_depth_) {
        Py_LeaveRecursiveCall();
    }
    in_progress_.clear();
    shared_.reset();
    error_.reset();
    careful_ = false;
    ext_depth_ = 0;
    copy_depth_ = 0;
    set_credit(0);
    if (!reset_profiler_flag()) {
        PyErr_Clear();
    }
    release_interrupt();
    PyErr_SetRaisedException(pending);
    out_->truncate(start);
}

// ---- errors and budget

bool NativeMsgpackEncoder::fail_python() {
    PyObject* raised = PyErr_GetRaisedException();
    ensure(raised != nullptr, "a failing step raises an exception");
    error_.emplace(EncodeError::python(PyRef::steal(raised)));
    return false;
}

bool NativeMsgpackEncoder::fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return fail_python();
}

bool NativeMsgpackEncoder::fail_over_budget() {
    error_.emplace(EncodeError::over_budget());
    return false;
}

std::uint64_t NativeMsgpackEncoder::remaining_budget() const noexcept {
    if (limit_ == UINT64_MAX) {
        return UINT64_MAX;
    }
    std::uint64_t cap = saturating_add(limit_, credit_);
    std::uint64_t position = out_->size();
    return cap > position ? cap - position : 0;
}

// ---- the profiler flag

bool NativeMsgpackEncoder::set_profiler_flag() {
    if (profiler_flag_set_) {
        return true;
    }
    if (!host_seen_) {
        call_before_host();
        host_seen_ = true;
        if (!default_reprs_.objects.empty()) {
            remember_default_reprs();
        }
    }
    if (!lightweight_) {
        PyObject* globals = state_.globals.get();
        if (FLAG_HOLDERS == 0) {
            PyObject* current = nullptr;
            if (PyDict_GetItemRef(globals, names::IN_VEMO_PROFILER, &current) < 0) {
                return fail_python();
            }
            FLAG_WAS_TRUE = current == Py_True;
            Py_XDECREF(current);
        }
        if (PyDict_SetItem(globals, names::IN_VEMO_PROFILER, Py_True) < 0) {
            return fail_python();
        }
        ++FLAG_HOLDERS;
    }
    profiler_flag_set_ = true;
    ++NATIVE_ENCODES;
    return true;
}

void NativeMsgpackEncoder::release_interrupt() noexcept {
    if (interrupt_taken_) {
        interrupt_taken_ = false;
        retrip_interrupt();
    }
}

bool NativeMsgpackEncoder::reset_profiler_flag() {
    if (!profiler_flag_set_) {
        return true;
    }
    profiler_flag_set_ = false;
    --NATIVE_ENCODES;
    if (lightweight_) {
        return true;
    }
    if (--FLAG_HOLDERS != 0) {
        return true;
    }
    return PyDict_SetItem(state_.globals.get(), names::IN_VEMO_PROFILER, FLAG_WAS_TRUE ? Py_True : Py_False) == 0;
}

// ---- values

namespace {

// Copies `n` bytes, n at most 32, with a few fixed-size moves instead of a
// call: the moves overlap in the middle and read nothing outside the text.
[[gnu::always_inline]] inline void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
    if (n >= 8) {
        if (n >= 16) {
            std::memcpy(to, from, 16);
            std::memcpy(to + n - 16, from + n - 16, 16);
        } else {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        }
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

static_assert(INTERN_MIN_BYTES > 31, "a fixstr is never interned");

// Writes the leading items of `items` that are compact ints or exact
// floats, as write_inert writes them (neither tests the budget), into room
// made for the longest of a run at once, and returns how many it wrote.
// Sequences of numbers take a few stores per item.
std::size_t write_number_run(ByteBuffer& out, PyObject* const* items, std::size_t n) {
    constexpr std::size_t RUN = 32;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t end = n - i > RUN ? i + RUN : n;
        const std::size_t base = out.size();
        std::uint8_t* const first = out.extend(9 * (end - i));
        std::uint8_t* at = first;
        for (; i < end; ++i) {
            PyObject* item = items[i];
            PyTypeObject* type = Py_TYPE(item);
            if (type == &PyLong_Type) {
                auto* number = reinterpret_cast<PyLongObject*>(item);
                if (!PyUnstable_Long_IsCompact(number)) {
                    break;
                }
                const Py_ssize_t value = PyUnstable_Long_CompactValue(number);
                if (static_cast<std::uint64_t>(value + 32) < 160) [[likely]] {
                    *at++ = static_cast<std::uint8_t>(value);  // a fixint
                } else {
                    at = msgpack::put_int(at, value);
                }
            } else if (type == &PyFloat_Type) {
                at[0] = 0xcb;
                msgpack::put_be64(at + 1, std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(item)));
                at += 9;
            } else {
                break;
            }
        }
        out.truncate(base + static_cast<std::size_t>(at - first));
        if (i < end) {
            break;
        }
    }
    return i;
}

}  // namespace

// The inert values (None, bools, exact ints within signed 64 bits, exact
// floats, exact str and bytes) written in place: Written, or Stop with
// nothing written and no exception set (the value needs pack's other steps),
// or Failed with the error recorded (over budget, an interning failure).
// Short ASCII texts (names, keys) take the inline path.
[[gnu::always_inline]] inline NativeMsgpackEncoder::Inert NativeMsgpackEncoder::write_inert(PyObject* item) {
    ByteBuffer& out = *out_;
    PyTypeObject* type = Py_TYPE(item);
    if (type == &PyUnicode_Type) {
        if (PyUnicode_IS_COMPACT_ASCII(item)) [[likely]] {
            const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
            if (n < 32) [[likely]] {
                if (over_budget(n)) [[unlikely]] {
                    fail_over_budget();
                    return Inert::Failed;
                }
                std::uint8_t* at = out.extend(1 + n);
                at[0] = static_cast<std::uint8_t>(0xa0 | n);
                copy_short(at + 1, static_cast<const std::uint8_t*>(PyUnicode_DATA(item)), n);
                return Inert::Written;
            }
        }
        return write_inert_str(item);
    }
    if (type == &PyFloat_Type) {
        msgpack::write_float64(out, PyFloat_AS_DOUBLE(item));
        return Inert::Written;
    }
    if (type == &PyLong_Type) {
        auto* number = reinterpret_cast<PyLongObject*>(item);
        if (PyUnstable_Long_IsCompact(number)) [[likely]] {
            const Py_ssize_t value = PyUnstable_Long_CompactValue(number);
            // -32 to 127 are one byte (a positive or negative fixint), the
            // commonest ints by far: no call.
            if (static_cast<std::uint64_t>(value + 32) < 160) [[likely]] {
                out.push(static_cast<std::uint8_t>(value));
            } else {
                msgpack::write_int(out, value);
            }
            return Inert::Written;
        }
        return write_inert_long(item);
    }
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return Inert::Stop;  // instances of classes: none of the above
    }
    if (item == Py_None) {
        out.push(0xc0);
        return Inert::Written;
    }
    if (item == Py_True || item == Py_False) {
        out.push(item == Py_True ? 0xc3 : 0xc2);
        return Inert::Written;
    }
    if (type == &PyBytes_Type) {
        return write_inert_bytes(item);
    }
    return Inert::Stop;
}

NativeMsgpackEncoder::Inert NativeMsgpackEncoder::write_inert_long(PyObject* item) {
    std::int64_t value;
    int overflow = 0;
    if (!int64_value(item, value, overflow)) {
        return Inert::Stop;  // 2**63 and beyond: pack's own steps
    }
    msgpack::write_int(*out_, value);
    return Inert::Written;
}


// pack with its first steps inline, for the loops over items.
[[gnu::always_inline]] inline bool NativeMsgpackEncoder::pack_inline(PyObject* obj, std::int32_t depth) {
    if (depth < 0) [[unlikely]] {
        return pack_too_deep(obj);
    }
    const Inert inert = write_inert(obj);
    if (inert != Inert::Stop) [[likely]] {
        return inert == Inert::Written;
    }
    // An object whose type's repr is object's, before any host code ran:
    // its text straight from the type's kept text, as pack_other would have
    // write_unsupported_leaf write it (no type pack_other handles itself has
    // object's repr but the host library's classes, which go to it).
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_repr == state_.builtin_reprs.object_repr && !host_seen_ && !lightweight_ &&
        reinterpret_cast<PyObject*>(type) != state_.ext_type.get() &&
        reinterpret_cast<PyObject*>(type) != state_.timestamp.get()) {
        const Shortcut shortcut = write_default_repr(obj);
        if (shortcut != Shortcut::NotTaken) [[likely]] {
            return shortcut == Shortcut::Written;
        }
    }
    return pack_other(obj, depth);
}

bool NativeMsgpackEncoder::pack(PyObject* obj, std::int32_t depth) {
    return pack_inline(obj, depth);
}

bool NativeMsgpackEncoder::pack_too_deep(PyObject* obj) {
    // The careful attempt keeps the levels above and cuts the rest.
    if (careful_) {
        write_depth_marker(Py_TYPE(obj), depth_limit_, *out_);
        return true;
    }
    return fail(PyExc_ValueError, "recursion limit exceeded.");
}

// pack for what write_inert leaves: containers, ints beyond signed 64 bits,
// str and bytes it could not write as they are, and everything else.
bool NativeMsgpackEncoder::pack_other(PyObject* obj, std::int32_t depth) {
    PyTypeObject* type = Py_TYPE(obj);
    auto* as_object = reinterpret_cast<PyObject*>(type);
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        // Instances of classes: of the types below only the host library's
        // ExtType and Timestamp are classes.
        if (as_object == state_.ext_type.get() || as_object == state_.timestamp.get()) [[unlikely]] {
            return pack_with_msgpack(obj);
        }
        return write_unsupported_leaf(obj, depth);
    }
    if (type == &PyDict_Type) {
        return pack_dict(obj, depth);
    }
    if (type == &PyList_Type) {
        return pack_list(obj, depth);
    }
    if (type == &PyLong_Type) {
        std::int64_t value;
        int overflow = 0;
        if (int64_value(obj, value, overflow)) {
            msgpack::write_int(*out_, value);
            return true;
        }
        return pack_int_overflow(obj, overflow, depth);
    }
    if (type == &PyUnicode_Type) {
        return pack_str(obj);
    }
    if (type == &PyBytes_Type) {
        return pack_bytes(obj);
    }
    if (type == &PyByteArray_Type) {
        return pack_bytearray(obj);
    }
    if (as_object == state_.ext_type.get() || type == &PyMemoryView_Type || as_object == state_.timestamp.get()) {
        return pack_with_msgpack(obj);
    }
    return write_unsupported_leaf(obj, depth);
}

// An exact int outside signed 64 bits: uint 64 up to 2^64 - 1, else a leaf.
bool NativeMsgpackEncoder::pack_int_overflow(PyObject* obj, int sign, std::int32_t depth) {
    if (sign > 0) {
        unsigned long long value = PyLong_AsUnsignedLongLong(obj);
        if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            msgpack::write_uint(*out_, value);
            return true;
        }
        PyErr_Clear();
    }
    return write_unsupported_leaf(obj, depth);
}

bool NativeMsgpackEncoder::pack_str(PyObject* obj) {
    Py_ssize_t size = 0;
    const char* data = compat::str_utf8(obj, &size);
    if (data == nullptr) [[unlikely]] {
        return pack_unencodable_str(obj);
    }
    auto n = static_cast<std::uint64_t>(size);
    if (n >= TOO_LARGE) [[unlikely]] {
        return fail(PyExc_ValueError, "unicode string is too large");
    }
    if (interns(n)) [[unlikely]] {
        return pack_interned(obj, ValueKind::Str, data, n);
    }
    if (over_budget(n)) [[unlikely]] {
        return fail_over_budget();
    }
    msgpack::write_str_header(*out_, static_cast<std::uint32_t>(n));
    out_->append(data, n);
    return true;
}

bool NativeMsgpackEncoder::pack_bytes(PyObject* obj) {
    auto n = static_cast<std::uint64_t>(PyBytes_GET_SIZE(obj));
    if (n >= TOO_LARGE) [[unlikely]] {
        return fail(PyExc_ValueError, "bytes object is too large");
    }
    if (interns(n)) [[unlikely]] {
        return pack_interned(obj, ValueKind::Bytes, PyBytes_AS_STRING(obj), n);
    }
    if (over_budget(n)) [[unlikely]] {
        return fail_over_budget();
    }
    msgpack::write_bin_header(*out_, static_cast<std::uint32_t>(n));
    out_->append(PyBytes_AS_STRING(obj), n);
    return true;
}

// A large exact str or bytes: a reference to its published copy, or the
// value in full (and, met again, a cached copy of its encoded bytes).
bool NativeMsgpackEncoder::pack_interned(PyObject* obj, ValueKind kind, const char* data, std::uint64_t n) {
    std::string message;
    const auto* payload = reinterpret_cast<const std::uint8_t*>(data);
    const Lookup answer = interning_->lookup_value(obj, kind, {payload, n}, *out_, message);
    if (answer == Lookup::Referenced) {
        return true;
    }
    if (answer == Lookup::Failed) {
        error_.emplace(EncodeError::key_error(std::move(message)));
        return false;
    }
    if (over_budget(n)) {
        return fail_over_budget();
    }
    const std::size_t at = out_->size();
    if (kind == ValueKind::Str) {
        msgpack::write_str_header(*out_, static_cast<std::uint32_t>(n));
    } else {
        msgpack::write_bin_header(*out_, static_cast<std::uint32_t>(n));
    }
    out_->append(data, n);
    if (answer == Lookup::InlineAndCache) {
        interning_->cache_current_value(obj, kind, n, {out_->data() + at, out_->size() - at});
    }
    return true;
}

bool NativeMsgpackEncoder::pack_bytearray(PyObject* obj) {
    auto n = static_cast<std::uint64_t>(PyByteArray_GET_SIZE(obj));
    if (n >= TOO_LARGE) {
        return fail(PyExc_ValueError, "bytearray object is too large");
    }
    if (over_budget(n)) {
        return fail_over_budget();
    }
    msgpack::write_bin_header(*out_, static_cast<std::uint32_t>(n));
    out_->append(PyByteArray_AS_STRING(obj), n);
    return true;
}

bool NativeMsgpackEncoder::pack_with_msgpack(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    std::uint64_t announced = 0;
    if (reinterpret_cast<PyObject*>(type) == state_.ext_type.get() && PyTuple_GET_SIZE(obj) >= 2) {
        PyObject* data = PyTuple_GET_ITEM(obj, 1);
        if (PyBytes_CheckExact(data)) {
            announced = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data));
        }
    } else if (type == &PyMemoryView_Type) {
        Py_ssize_t len = PyMemoryView_GET_BUFFER(obj)->len;
        announced = len > 0 ? static_cast<std::uint64_t>(len) : 0;
    }
    if (over_budget(announced)) {
        return fail_over_budget();
    }
    if (!set_profiler_flag()) {
        return false;
    }
    defer_interrupt();
    PyObject* args[] = {obj, Py_True};
    PyRef packed = PyRef::steal(PyObject_Vectorcall(state_.packb.get(), args, 1, names::STRICT_TYPES_KWNAMES));
    if (!packed) {
        if (careful_ && type == &PyMemoryView_Type && released_memoryview_error()) {
            PyErr_Clear();
            return pack_released_memoryview(obj);
        }
        return fail_python();
    }
    if (!PyBytes_Check(packed.get())) {
        return fail(PyExc_TypeError, "msgpack.packb returned an object that is not bytes");
    }
    auto n = static_cast<std::uint64_t>(PyBytes_GET_SIZE(packed.get()));
    if (over_budget(n)) {
        return fail_over_budget();
    }
    out_->append(PyBytes_AS_STRING(packed.get()), n);
    return true;
}

// ---- containers

NativeMsgpackEncoder::Inert NativeMsgpackEncoder::write_inert_str(PyObject* item) {
    Py_ssize_t size = 0;
    const char* data = compat::str_utf8(item, &size);
    if (data == nullptr) [[unlikely]] {
        // Lone surrogates: the ordinary path reports or handles it.
        PyErr_Clear();
        return Inert::Stop;
    }
    auto n = static_cast<std::uint64_t>(size);
    if (n >= TOO_LARGE) [[unlikely]] {
        return Inert::Stop;
    }
    if (interns(n)) [[unlikely]] {
        return pack_interned(item, ValueKind::Str, data, n) ? Inert::Written : Inert::Failed;
    }
    if (over_budget(n)) [[unlikely]] {
        fail_over_budget();
        return Inert::Failed;
    }
    msgpack::write_str_header(*out_, static_cast<std::uint32_t>(n));
    out_->append(data, n);
    return Inert::Written;
}

NativeMsgpackEncoder::Inert NativeMsgpackEncoder::write_inert_bytes(PyObject* item) {
    auto n = static_cast<std::uint64_t>(PyBytes_GET_SIZE(item));
    if (n >= TOO_LARGE) [[unlikely]] {
        return Inert::Stop;
    }
    if (interns(n)) [[unlikely]] {
        return pack_interned(item, ValueKind::Bytes, PyBytes_AS_STRING(item), n) ? Inert::Written : Inert::Failed;
    }
    if (over_budget(n)) [[unlikely]] {
        fail_over_budget();
        return Inert::Failed;
    }
    msgpack::write_bin_header(*out_, static_cast<std::uint32_t>(n));
    out_->append(PyBytes_AS_STRING(item), n);
    return Inert::Written;
}

bool NativeMsgpackEncoder::write_shared_reference_or_count(PyObject* container) {
    if (shared_) {
        if (auto distance = shared_->distance_to(container)) {
            std::uint8_t* at = out_->extend(6);
            at[0] = 0xd6;
            at[1] = ext::SHARED_CONTAINER;
            msgpack::put_be32(at + 2, *distance);
            return true;
        }
        return false;
    }
    if (++containers_started_ >= TRACKING_STARTS_AT) {
        shared_.emplace();
    }
    return false;
}

void NativeMsgpackEncoder::record_completed_container(PyObject* container, bool eligible) {
    shared_->record(container, eligible);
}

// write_shared_reference_or_count where it applies, with the common case
// (no tracking yet, far from its start) inline.
[[gnu::always_inline]] inline bool NativeMsgpackEncoder::shared_reference_written(PyObject* container) {
    if (copy_depth_ != 0 || ext_depth_ != 0) {
        return false;
    }
    if (!shared_ && containers_started_ + 1 < TRACKING_STARTS_AT) [[likely]] {
        ++containers_started_;
        return false;
    }
    return write_shared_reference_or_count(container);
}

bool NativeMsgpackEncoder::pack_list(PyObject* list, std::int32_t depth) {
    if (shared_reference_written(list)) {
        return true;
    }
    if (over_budget(static_cast<std::uint64_t>(PyList_GET_SIZE(list)))) {
        return fail_over_budget();
    }
    return pack_list_body(list, depth);
}

bool NativeMsgpackEncoder::pack_dict(PyObject* dict, std::int32_t depth) {
    if (shared_reference_written(dict)) {
        return true;
    }
    if (over_budget(2 * static_cast<std::uint64_t>(PyDict_GET_SIZE(dict)))) {
        return fail_over_budget();
    }
    return pack_dict_body(dict, depth);
}

bool NativeMsgpackEncoder::pack_list_body(PyObject* list, std::int32_t depth) {
    if (careful_) {
        return pack_list_carefully(list, depth);
    }
    if (!enter_guard()) {
        return fail_python();
    }
    ++container_depth_;
    auto n = static_cast<std::size_t>(PyList_GET_SIZE(list));
    bool ok = write_list_items(list, depth);
    --container_depth_;
    leave_guard();
    if (ok && ext_depth_ == 0 && shared_) {
        record_completed_container(list, n > 1 && copy_depth_ == 0);
    }
    return ok;
}

bool NativeMsgpackEncoder::pack_dict_body(PyObject* dict, std::int32_t depth) {
    if (careful_) {
        return pack_dict_carefully(dict, depth);
    }
    if (!enter_guard()) {
        return fail_python();
    }
    ++container_depth_;
    auto n = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
    bool ok = write_dict_items(dict, depth);
    --container_depth_;
    leave_guard();
    if (ok && ext_depth_ == 0 && shared_) {
        record_completed_container(dict, n > 1 && copy_depth_ == 0);
    }
    return ok;
}

// pack_dict for a new dict of `pairs` that is not made: the dict is met
// nowhere else (no reference to it can be written), and it is the last
// container of the top-level value, so its completion is not counted.
bool NativeMsgpackEncoder::pack_pairs(const Pairs& pairs, std::int32_t depth) {
    if (!shared_ && ++containers_started_ >= TRACKING_STARTS_AT) {
        shared_.emplace();
    }
    if (over_budget(2 * static_cast<std::uint64_t>(pairs.count))) {
        return fail_over_budget();
    }
    if (!enter_guard()) {
        return fail_python();
    }
    ++container_depth_;
    bool ok = write_pair_items(pairs, depth);
    --container_depth_;
    leave_guard();
    return ok;
}

// write_dict_items over the pairs, in their order, in one pass: the inert
// prefix written in place, then the rest packed one by one. The caller
// holds the keys and values for the call, so the rest needs no snapshot;
// the budget is tested where the dict path tests it (after every 256 items
// of the prefix, then after every 256 packed ones).
// A key given as its encoding, a fixstr: what write_inert writes for the
// str, budget test included.
[[gnu::always_inline]] inline bool NativeMsgpackEncoder::write_encoded_key(const char* key) {
    const std::size_t n = static_cast<std::uint8_t>(key[0]) & 0x1f;
    if (over_budget(n)) [[unlikely]] {
        return fail_over_budget();
    }
    copy_short(out_->extend(1 + n), reinterpret_cast<const std::uint8_t*>(key), 1 + n);
    return true;
}

bool NativeMsgpackEncoder::write_pair_items(const Pairs& pairs, std::int32_t depth) {
    const std::size_t n = pairs.count;
    if (static_cast<std::uint64_t>(n) >= TOO_LARGE) {
        return fail(PyExc_ValueError, "dict is too large");
    }
    msgpack::write_map_header(*out_, static_cast<std::uint32_t>(n));
    PyObject* const* keys = pairs.keys;
    PyObject* const* values = pairs.values;
    const char* const* encoded = pairs.encoded_keys;
    std::size_t i = 0;
    bool at_value = false;  // the prefix stopped at the value of pair i
    if (depth >= 1) {
        for (; i < n; ++i) {
            Inert inert;
            if (encoded != nullptr) {
                if (!write_encoded_key(encoded[i])) [[unlikely]] {
                    return false;
                }
            } else if (inert = write_inert(keys[i]); inert != Inert::Written) [[unlikely]] {
                if (inert == Inert::Failed) {
                    return false;
                }
                break;
            }
            inert = write_inert(values[i]);
            if (inert != Inert::Written) {
                if (inert == Inert::Failed) {
                    return false;
                }
                at_value = true;
                break;
            }
            if (((2 * (i + 1)) % BUDGET_CHECK_EVERY) == 0 && over_budget(0)) [[unlikely]] {
                return fail_over_budget();
            }
        }
        if (i == n) {
            pairs_inert_ = true;
            return true;
        }
    }
    const std::int32_t child = depth - 1;
    std::size_t packed = 0;
    if (at_value) {
        if (!pack_inline(values[i], child)) {
            return false;
        }
        packed = 1;
        ++i;
    }
    if (child < 0) {
        encoded = nullptr;  // too deep: pack_inline's own marker
    }
    for (; i < n; ++i) {
        if (encoded != nullptr ? !write_encoded_key(encoded[i]) : !pack_inline(keys[i], child)) {
            return false;
        }
        if ((++packed % BUDGET_CHECK_EVERY) == 0 && over_budget(0)) [[unlikely]] {
            return fail_over_budget();
        }
        if (!pack_inline(values[i], child)) {
            return false;
        }
        if ((++packed % BUDGET_CHECK_EVERY) == 0 && over_budget(0)) [[unlikely]] {
            return fail_over_budget();
        }
    }
    return true;
}

// The dict the pairs stand for.
PyRef NativeMsgpackEncoder::pairs_dict(const Pairs& pairs) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return dict;
    }
    for (std::size_t i = 0; i < pairs.count; ++i) {
        if (PyDict_SetItem(dict.get(), pairs.keys[i], pairs.values[i]) != 0) {
            return PyRef();
        }
    }
    return dict;
}

// Header, then the inert prefix written in place, then a snapshot of the
// rest (strong references on the pending stack) packed one by one. Nothing
// before the snapshot runs Python code, so the list cannot change under it.
bool NativeMsgpackEncoder::write_list_items(PyObject* list, std::int32_t depth) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (static_cast<std::uint64_t>(n) >= TOO_LARGE) {
        return fail(PyExc_ValueError, "list is too large");
    }
    msgpack::write_array_header(*out_, static_cast<std::uint32_t>(n));
    Py_ssize_t i = 0;
    if (depth >= 1) {
        // The first budget test comes after BUDGET_CHECK_EVERY items.
        i = static_cast<Py_ssize_t>(write_number_run(*out_, reinterpret_cast<PyListObject*>(list)->ob_item,
                                                     std::min(static_cast<std::size_t>(n), BUDGET_CHECK_EVERY)));
        for (; i < n; ++i) {
            if (i != 0 && (static_cast<std::size_t>(i) % BUDGET_CHECK_EVERY) == 0 && over_budget(0)) {
                return fail_over_budget();
            }
            Inert inert = write_inert(PyList_GET_ITEM(list, i));
            if (inert == Inert::Stop) {
                break;
            }
            if (inert == Inert::Failed) {
                return false;
            }
        }
    }
    if (i == n) {
        return true;
    }
    std::size_t base = pending_.size();
    for (Py_ssize_t j = i; j < n; ++j) {
        pending_.push(Py_NewRef(PyList_GET_ITEM(list, j)));
    }
    return pack_pending(base, depth - 1);
}

bool NativeMsgpackEncoder::write_dict_items(PyObject* dict, std::int32_t depth) {
    Py_ssize_t n = PyDict_GET_SIZE(dict);
    if (static_cast<std::uint64_t>(n) >= TOO_LARGE) {
        return fail(PyExc_ValueError, "dict is too large");
    }
    msgpack::write_map_header(*out_, static_cast<std::uint32_t>(n));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    std::size_t base = pending_.size();
    if (depth >= 1) {
        std::size_t written = 0;
        bool stopped = false;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            Inert inert = write_inert(key);
            if (inert == Inert::Failed) {
                return false;
            }
            if (inert == Inert::Stop) {
                pending_.push(Py_NewRef(key));
                pending_.push(Py_NewRef(value));
                stopped = true;
                break;
            }
            inert = write_inert(value);
            if (inert == Inert::Failed) {
                return false;
            }
            if (inert == Inert::Stop) {
                pending_.push(Py_NewRef(value));
                stopped = true;
                break;
            }
            written += 2;
            if ((written % BUDGET_CHECK_EVERY) == 0 && over_budget(0)) {
                return fail_over_budget();
            }
        }
        if (!stopped) {
            return true;
        }
    }
    while (PyDict_Next(dict, &pos, &key, &value)) {
        pending_.push(Py_NewRef(key));
        pending_.push(Py_NewRef(value));
    }
    return pack_pending(base, depth - 1);
}

// The items of an exact tuple as one array. The tuple is immutable and kept
// alive by whoever handed it over, so its items need no snapshot.
bool NativeMsgpackEncoder::write_tuple_items(PyObject* tuple, std::int32_t depth) {
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (over_budget(static_cast<std::uint64_t>(n))) {
        return fail_over_budget();
    }
    if (static_cast<std::uint64_t>(n) >= TOO_LARGE) {
        return fail(PyExc_ValueError, "list is too large");
    }
    if (!enter_guard()) {
        return fail_python();
    }
    ++container_depth_;
    msgpack::write_array_header(*out_, static_cast<std::uint32_t>(n));
    bool ok = true;
    Py_ssize_t i = 0;
    if (depth >= 1) {
        i = static_cast<Py_ssize_t>(
            write_number_run(*out_, reinterpret_cast<PyTupleObject*>(tuple)->ob_item, static_cast<std::size_t>(n)));
        for (; i < n; ++i) {
            Inert inert = write_inert(PyTuple_GET_ITEM(tuple, i));
            if (inert == Inert::Stop) {
                break;
            }
            if (inert == Inert::Failed) {
                ok = false;
                break;
            }
        }
    }
    for (; ok && i < n; ++i) {
        ok = pack_inline(PyTuple_GET_ITEM(tuple, i), depth - 1);
        if (ok && ((static_cast<std::size_t>(i) + 1) % BUDGET_CHECK_EVERY) == 0 && over_budget(0)) {
            ok = fail_over_budget();
        }
    }
    --container_depth_;
    leave_guard();
    return ok;
}

bool NativeMsgpackEncoder::pack_pending(std::size_t base, std::int32_t depth) {
    bool ok = true;
    std::size_t count = pending_.size() - base;
    for (std::size_t k = 0; k < count; ++k) {
        if (!pack_inline(pending_[base + k], depth)) {
            ok = false;
            break;
        }
        if (((k + 1) % BUDGET_CHECK_EVERY) == 0 && over_budget(0)) {
            ok = fail_over_budget();
            break;
        }
    }
    while (pending_.size() > base) {
        Py_DECREF(pending_.pop());
    }
    return ok;
}

// ---- extension payloads

bool NativeMsgpackEncoder::write_ext(std::uint8_t code, const std::uint8_t* data, std::size_t size) {
    if (static_cast<std::uint64_t>(size) >= TOO_LARGE) {
        return fail(PyExc_ValueError, "EXT data is too large");
    }
    if (over_budget(size)) {
        return fail_over_budget();
    }
    msgpack::write_ext_header(*out_, static_cast<std::int8_t>(code), static_cast<std::uint32_t>(size));
    out_->append(data, size);
    return true;
}

bool NativeMsgpackEncoder::write_payload(std::uint8_t code, Payload& payload) {
    bool ok;
    if (payload.in_memo) {
        ok = write_ext(code, memo().buffer().data() + payload.memo_offset, payload.size);
    } else {
        ok = write_ext(code, payload.data, payload.size);
    }
    if (payload.memo_scratch_from) {
        memo().buffer().truncate(*payload.memo_scratch_from);
    }
    return ok;
}

// A tuple, set or frozenset as an extension whose payload is one array of
// its items. The header is reserved as EXT_RESERVE bytes and written once
// the payload length is known: in place for an ext 8 header, the payload
// moved down for a fixext one and up for ext 16 and 32. The reserve is
// credited to the budget, so its size does not change what fits. The host serializer packs the payload with a fresh
// `packb` call from inside its default hook, so the payload gets a fresh
// nesting limit, and nested payloads cost it interpreter frames: the
// recursion limit is emulated from that.
bool NativeMsgpackEncoder::pack_extension(PyObject* obj, std::uint8_t code) {
    if (ext_depth_ >= 16) {
        int divisor = 3 + static_cast<int>(careful_) + static_cast<int>(lightweight_);
        if (ext_depth_ >= static_cast<std::uint32_t>(Py_GetRecursionLimit() / divisor)) {
            return fail(PyExc_RecursionError, "maximum recursion depth exceeded");
        }
    }
    bool pushed = false;
    if (ext_depth_ > 7 || careful_) {
        if (!careful_ && in_progress_.contains(obj)) {
            return fail(PyExc_RecursionError, "maximum recursion depth exceeded");
        }
        in_progress_.push(obj);
        pushed = true;
    }
    std::size_t at = out_->size();
    std::memset(out_->extend(EXT_RESERVE), 0, EXT_RESERVE);
    set_credit(credit_ + EXT_RESERVE);
    ++ext_depth_;
    const auto depth = static_cast<std::int32_t>(state_.depth_limit);
    bool ok;
    if (Py_TYPE(obj) == &PyTuple_Type) {
        ok = write_tuple_items(obj, depth);
    } else if (!enter_guard()) {
        ok = fail_python();
    } else {
        ++container_depth_;
        ok = true;
        defer_interrupt();
        if (code != ext::TUPLE) {
            Py_ssize_t len = PyObject_Size(obj);
            if (len < 0) {
                ok = fail_python();
            } else if (over_budget(static_cast<std::uint64_t>(len))) {
                ok = fail_over_budget();
            }
        }
        if (ok) {
            PyRef items = PyRef::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyList_Type), obj));
            ok = items ? pack(items.get(), depth) : fail_python();
        }
        --container_depth_;
        leave_guard();
    }
    --ext_depth_;
    if (pushed) {
        in_progress_.pop();
    }
    set_credit(credit_ >= EXT_RESERVE ? credit_ - EXT_RESERVE : 0);
    if (!ok) {
        return false;
    }
    std::size_t n = out_->size() - at - EXT_RESERVE;
    if (static_cast<std::uint64_t>(n) >= TOO_LARGE) {
        return fail(PyExc_ValueError, "EXT data is too large");
    }
    std::uint8_t head[6];
    std::size_t header = msgpack::ext_header_bytes(head, static_cast<std::int8_t>(code), static_cast<std::uint32_t>(n));
    if (header < EXT_RESERVE) {
        out_->erase(at + header, EXT_RESERVE - header);
    } else if (header > EXT_RESERVE) {
        out_->extend(header - EXT_RESERVE);
        std::memmove(out_->data() + at + header, out_->data() + at + EXT_RESERVE, n);
    }
    std::memcpy(out_->data() + at, head, header);
    return true;
}

}  // namespace vemo::values
