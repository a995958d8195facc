#include "recording/frame_writer.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "base/internal_error.h"
#include "base/msgpack_write.h"
#include "base/wall_clock.h"
#include "diagnostics/error_reporting.h"
#include "recording/frame_lines.h"
#include "recording/frame_locals.h"
#include "recording/keyed_locals.h"
#include "recording/module_names.h"
#include "values/careful.h"
#include "values/default_text.h"
#include "values/encoder.h"
#include "values/inert_value.h"

namespace vemo {

namespace {

using msgpack::write_key;

// Interned names, made on first use and kept for the life of the process.
struct WriterNames {
    PyObject* f_locals = nullptr;
    PyObject* f_code = nullptr;
    PyObject* co_varnames = nullptr;
    PyObject* co_name = nullptr;
    PyObject* dot_zero = nullptr;  // ".0"
    PyObject* builtins = nullptr;  // "__builtins__"
};

const WriterNames* writer_names() {
    static WriterNames names;
    static bool ready = false;
    if (!ready) {
        struct Entry {
            PyObject** slot;
            const char* text;
        };
        const Entry entries[] = {
            {&names.f_locals, "f_locals"},       {&names.f_code, "f_code"},     {&names.co_varnames, "co_varnames"},
            {&names.co_name, "co_name"},         {&names.dot_zero, ".0"},       {&names.builtins, "__builtins__"},
        };
        for (const Entry& entry : entries) {
            if (*entry.slot == nullptr) {
                *entry.slot = PyUnicode_InternFromString(entry.text);
                if (*entry.slot == nullptr) {
                    return nullptr;
                }
            }
        }
        ready = true;
    }
    return &names;
}

// Literal record bytes (keys with their fixstr headers, fixed values),
// copied with a length known at compile time.
template <std::size_t N>
inline void put(ByteBuffer& out, const char (&bytes)[N]) {
    std::memcpy(out.extend(N - 1), bytes, N - 1);
}

constexpr std::uint64_t STR_LIMIT = std::uint64_t{1} << 32;

// One str value: header and text.
inline void put_str(ByteBuffer& out, std::string_view text, const char* too_long) {
    ensure(text.size() < STR_LIMIT, too_long);
    msgpack::write_str_header(out, static_cast<std::uint32_t>(text.size()));
    std::uint8_t* at = out.extend(text.size());
    std::memcpy(at, text.data(), text.size());
}

// One str value made of `first`, `separator` and `second`.
inline void put_joined_str(ByteBuffer& out, std::string_view first, char separator, std::string_view second,
                           const char* too_long) {
    const std::uint64_t length = std::uint64_t{first.size()} + 1 + second.size();
    ensure(length < STR_LIMIT, too_long);
    msgpack::write_str_header(out, static_cast<std::uint32_t>(length));
    std::uint8_t* at = out.extend(static_cast<std::size_t>(length));
    std::memcpy(at, first.data(), first.size());
    at[first.size()] = static_cast<std::uint8_t>(separator);
    std::memcpy(at + first.size() + 1, second.data(), second.size());
}

// "event" and its text, then "frame_id" and the str header of its 30-byte
// id, each padded to 24 bytes, so that it is copied with a fixed length
// (the id then overwrites the padding).
struct EventLiteral {
    char bytes[24];
    std::size_t size;
};

constexpr EventLiteral EVENT_LITERALS[] = {
    {"\xa5" "event" "\xa4" "call" "\xa8" "frame_id" "\xbe", 21},
    {"\xa5" "event" "\xa6" "return" "\xa8" "frame_id" "\xbe", 23},
    {"\xa5" "event" "\xa6" "unwind" "\xa8" "frame_id" "\xbe", 23},
    {"\xa5" "event" "\xa6" "resume" "\xa8" "frame_id" "\xbe", 23},
    {"\xa5" "event" "\xa5" "yield" "\xa8" "frame_id" "\xbe", 22},
    {"\xa5" "event" "\xa5" "throw" "\xa8" "frame_id" "\xbe", 22},
};

// The most bytes put_event_and_id stores.
constexpr std::size_t EVENT_AND_ID_MOST = sizeof(EventLiteral::bytes) + ID_TEXT_LENGTH;

// "event" and its text, then "frame_id" and the 30-byte id, stored at `at`
// (room for EVENT_AND_ID_MOST bytes); returns the end.
[[gnu::always_inline]] inline std::uint8_t* put_event_and_id(std::uint8_t* at, EventKind event, std::string_view id) {
    const auto index = static_cast<std::size_t>(event);
    if (index >= std::size(EVENT_LITERALS)) [[unlikely]] {
        fail_internal("event code out of range");
    }
    if (id.size() != ID_TEXT_LENGTH) [[unlikely]] {
        fail_internal("frame id should be 30 bytes");
    }
    const EventLiteral& literal = EVENT_LITERALS[index];
    std::memcpy(at, literal.bytes, sizeof literal.bytes);
    std::memcpy(at + literal.size, id.data(), ID_TEXT_LENGTH);
    return at + literal.size + ID_TEXT_LENGTH;
}

// `prefix` (the record's entries so far, or nothing), then the event and
// the id, in one step.
void put_event_and_id(ByteBuffer& out, EventKind event, std::string_view id, std::string_view prefix) {
    std::uint8_t* at = out.room(prefix.size() + EVENT_AND_ID_MOST);
    if (!prefix.empty()) {
        std::memcpy(at, prefix.data(), prefix.size());
    }
    out.commit(put_event_and_id(at + prefix.size(), event, id));
}

// "path" and its str: `path`, ":" and the line's digits (or "None"),
// written at `at`, which has room for path.size() + PATH_ENTRY_EXTRA bytes;
// returns the bytes written.
constexpr std::size_t PATH_ENTRY_EXTRA = 5 + 5 + 1 + 16;

std::size_t put_path_entry(std::uint8_t* at, std::string_view path, std::optional<std::int32_t> line) {
    char digits[16];
    std::size_t digit_count = 4;
    if (line) {
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *line);
        (void)ec;  // 16 bytes hold any 32-bit integer
        digit_count = static_cast<std::size_t>(end - digits);
    } else {
        std::memcpy(digits, "None", 4);
    }
    const std::uint64_t length = std::uint64_t{path.size()} + 1 + digit_count;
    ensure(length < STR_LIMIT, "frame path length should fit in u32");
    std::uint8_t* const first = at;
    std::memcpy(at, "\xa4" "path", 5);
    at += 5;
    if (length < 32) {
        *at++ = static_cast<std::uint8_t>(0xa0 | length);
    } else if (length <= 0xff) {
        *at++ = 0xd9;
        *at++ = static_cast<std::uint8_t>(length);
    } else if (length <= 0xffff) {
        *at++ = 0xda;
        msgpack::put_be16(at, static_cast<std::uint16_t>(length));
        at += 2;
    } else {
        *at++ = 0xdb;
        msgpack::put_be32(at, static_cast<std::uint32_t>(length));
        at += 4;
    }
    std::memcpy(at, path.data(), path.size());
    at[path.size()] = ':';
    std::memcpy(at + path.size() + 1, digits, digit_count);
    return static_cast<std::size_t>(at - first) + static_cast<std::size_t>(length);
}

inline void put_path_with_line(ByteBuffer& out, std::string_view path, std::optional<std::int32_t> line) {
    // One reservation for the longest form; the unused bytes are given back.
    const std::size_t start = out.size();
    std::size_t written = put_path_entry(out.extend(path.size() + PATH_ENTRY_EXTRA), path, line);
    out.truncate(start + written);
}

// Entries 1 to 5: path, co_name, qualname, event, frame_id.
void write_names(ByteBuffer& out, const FrameNames& names, EventKind event, std::string_view co_name,
                 std::string_view frame_id) {
    if (!names.encoded_head.empty()) [[likely]] {
        put_event_and_id(out, event, frame_id, names.encoded_head);
        return;
    }
    if (names.line_included) {
        put(out, "\xa4" "path");
        put_str(out, names.path, "frame path length should fit in u32");
    } else {
        put_path_with_line(out, names.path, names.line);
    }
    if (!names.encoded_names.empty()) {
        out.append(names.encoded_names);
    } else {
        put(out, "\xa7" "co_name");
        put_str(out, co_name, "str value length should fit in u32");
        put(out, "\xa8" "qualname");
        if (names.qualname && names.qualname_module) {
            put_joined_str(out, *names.qualname_module, '.', *names.qualname,
                           "frame qualname length should fit in u32");
        } else if (names.qualname) {
            put_str(out, *names.qualname, "frame qualname length should fit in u32");
        } else {
            msgpack::write_nil(out);
        }
    }
    put_event_and_id(out, event, frame_id, {});
}

}  // namespace

void encode_path_entry(std::string& out, std::string_view path, std::optional<std::int32_t> line) {
    const std::size_t start = out.size();
    out.resize(start + path.size() + PATH_ENTRY_EXTRA);
    std::size_t written = put_path_entry(reinterpret_cast<std::uint8_t*>(out.data() + start), path, line);
    out.resize(start + written);
}

void encode_names_block(ByteBuffer& out, std::string_view co_name, std::string_view module,
                        std::string_view co_qualname) {
    put(out, "\xa7" "co_name");
    put_str(out, co_name, "str value length should fit in u32");
    put(out, "\xa8" "qualname");
    put_joined_str(out, module, '.', co_qualname, "frame qualname length should fit in u32");
}

namespace {

// Entries 8 to 10: timestamp (`now`), type, call site, stored at `at`
// (room for TAIL_MOST bytes); returns the end.
constexpr char TIMESTAMP_KEY[] = "\xa9" "timestamp" "\xcb";
constexpr char TYPE_AND_SITE_KEY[] = "\xa4" "type" "\xa5" "frame" "\xb3" "user_code_call_site";
constexpr char SITE_HEAD[] = "\x82" "\xad" "call_frame_id" "\xbe";
constexpr char LINE_KEY[] = "\xab" "line_number";
constexpr std::size_t TAIL_MOST = (sizeof TIMESTAMP_KEY - 1) + 8 + (sizeof TYPE_AND_SITE_KEY - 1) +
                                  (sizeof SITE_HEAD - 1) + ID_TEXT_LENGTH + (sizeof LINE_KEY - 1) + 9;

[[gnu::always_inline]] inline std::uint8_t* put_tail(std::uint8_t* at,
                                                     const std::optional<msgpack::CallSite>& call_site, double now) {
    if (call_site && call_site->call_frame_id.size() != ID_TEXT_LENGTH) [[unlikely]] {
        fail_internal("call site frame id should be 30 bytes");
    }
    auto literal = [&at](const char* bytes, std::size_t n) __attribute__((always_inline)) {
        std::memcpy(at, bytes, n);
        at += n;
    };
    literal(TIMESTAMP_KEY, sizeof TIMESTAMP_KEY - 1);
    msgpack::put_be64(at, std::bit_cast<std::uint64_t>(now));
    at += 8;
    literal(TYPE_AND_SITE_KEY, sizeof TYPE_AND_SITE_KEY - 1);
    if (!call_site) {
        *at = 0xc0;
        return at + 1;
    }
    literal(SITE_HEAD, sizeof SITE_HEAD - 1);
    literal(call_site->call_frame_id.data(), ID_TEXT_LENGTH);
    literal(LINE_KEY, sizeof LINE_KEY - 1);
    if (!call_site->line_number) {
        *at = 0xc0;
        return at + 1;
    }
    return msgpack::put_int(at, *call_site->line_number);
}

// The same, appended to `out`.
[[gnu::always_inline]] inline void write_tail(ByteBuffer& out, const std::optional<msgpack::CallSite>& call_site,
                                              double now) {
    out.commit(put_tail(out.room(TAIL_MOST), call_site, now));
}

// The same, timestamped now.
[[gnu::always_inline]] inline void write_tail(ByteBuffer& out, const std::optional<msgpack::CallSite>& call_site) {
    write_tail(out, call_site, timestamp());
}

// The frame's locals as a dict, and whether the writer owns it (a dict it
// does not own is the frame's, or the module's, own mapping and is copied
// before it is changed). `special_names` is false when the dict certainly
// has neither a ".0" nor a "__builtins__" key. Null with an exception set
// on failure.
PyRef frame_locals_dict(PyObject* frame, const WriterNames& names, bool& owned, bool& special_names) {
    if (std::optional<PyRef> fast = fast_locals_dict(frame, special_names)) {
        owned = true;
        return std::move(*fast);
    }
    special_names = true;
    // `frame.f_locals` of a frame object, through its getter, without the
    // attribute lookup.
    bool detached = false;
    PyRef f_locals = PyFrame_Check(frame) ? frame_locals_snapshot(reinterpret_cast<PyFrameObject*>(frame), detached)
                                          : PyRef::steal(PyObject_GetAttr(frame, names.f_locals));
    if (!f_locals) {
        return {};
    }
    if (PyDict_Check(f_locals.get())) {
        owned = detached;
        return f_locals;
    }
    owned = true;
    return PyRef::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), f_locals.get()));
}

bool is_comprehension_name(PyObject* co_name) {
    static const char* const comprehensions[] = {"<genexpr>", "<setcomp>", "<listcomp>", "<dictcomp>"};
    for (const char* name : comprehensions) {
        if (PyUnicode_CompareWithASCIIString(co_name, name) == 0) {
            return true;
        }
    }
    return false;
}

// A comprehension's ".0" that is recorded as it is: an iterator, or an
// asynchronous iterator that is neither iterable nor a sequence.
bool iterable_shown_as_is(PyObject* v) {
    return PyIter_Check(v) || (PyAIter_Check(v) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v));
}

// Makes `locals` a dict the writer owns, copying it when needed.
bool own_locals(PyRef& locals, bool& owned) {
    if (!owned) {
        PyRef copy = PyRef::steal(PyDict_Copy(locals.get()));
        if (!copy) {
            return false;
        }
        locals = std::move(copy);
        owned = true;
    }
    return true;
}

// A comprehension's implicit iterable ".0" is recorded as what the
// comprehension iterates: an iterator stays as it is; anything else (the
// sequence it was made from) is replaced by the default object text, so
// that recording it runs none of its code.
bool hide_implicit_iterable(PyObject* frame, const WriterNames& names, PyRef& locals, bool& owned) {
    PyObject* found = nullptr;
    int present = PyDict_GetItemRef(locals.get(), names.dot_zero, &found);
    if (present <= 0) {
        return present == 0;
    }
    PyRef value = PyRef::steal(found);
    PyRef code = PyRef::steal(PyObject_GetAttr(frame, names.f_code));
    if (!code) {
        return false;
    }
    PyRef varnames = PyRef::steal(PyObject_GetAttr(code.get(), names.co_varnames));
    if (!varnames) {
        return false;
    }
    if (!PyTuple_Check(varnames.get())) {
        PyErr_Format(PyExc_TypeError, "co_varnames must be a tuple, not %.200s", Py_TYPE(varnames.get())->tp_name);
        return false;
    }
    PyRef co_name = PyRef::steal(PyObject_GetAttr(code.get(), names.co_name));
    if (!co_name) {
        return false;
    }
    if (!PyUnicode_Check(co_name.get())) {
        PyErr_Format(PyExc_TypeError, "co_name must be a str, not %.200s", Py_TYPE(co_name.get())->tp_name);
        return false;
    }
    if (!is_comprehension_name(co_name.get()) || PyTuple_GET_SIZE(varnames.get()) == 0) {
        return true;
    }
    PyObject* first = PyTuple_GET_ITEM(varnames.get(), 0);
    if (!PyUnicode_Check(first) || PyUnicode_Compare(first, names.dot_zero) != 0) {
        return !PyErr_Occurred();
    }
    PyObject* v = value.get();
    if (iterable_shown_as_is(v)) {
        return true;
    }
    PyRef text = PyRef::steal(PyBaseObject_Type.tp_repr(v));
    if (!text || !own_locals(locals, owned)) {
        return false;
    }
    return PyDict_SetItem(locals.get(), names.dot_zero, text.get()) == 0;
}

// The same rule for locals read straight from the frame: the ".0" local of a
// comprehension's frame, when it is not an iterator, becomes the default
// object text. False with an exception set on failure.
bool hide_implicit_iterable(FastLocals& fast) {
    const std::ptrdiff_t index = fast.dot_zero_index();
    if (index < 0) {
        return true;
    }
    // An iterator is shown as it is whatever the code (the usual case, so
    // the value is looked at before the code's names).
    PyObject* v = fast.values()[index];
    if (iterable_shown_as_is(v)) {
        return true;
    }
    PyObject* code = fast.code();
    if (!is_comprehension_name(reinterpret_cast<PyCodeObject*>(code)->co_name)) {
        return true;
    }
    PyObject* first = code_first_varname(code);
    PyObject* name = fast.names()[index];  // ".0", an exact str
    if (first == nullptr || (first != name && (!PyUnicode_Check(first) || PyUnicode_Compare(first, name) != 0))) {
        return true;
    }
    PyRef text = PyRef::steal(PyBaseObject_Type.tp_repr(v));
    if (!text) {
        return false;
    }
    fast.replace_value(static_cast<std::size_t>(index), std::move(text));
    return true;
}

// The builtins of a module-level frame are the interpreter's, not the
// program's: they are left out, without touching the frame's mapping.
void drop_builtins(const WriterNames& names, PyRef& locals, bool& owned) {
    int present = PyDict_Contains(locals.get(), names.builtins);
    if (present < 0) {
        PyErr_Clear();
        fail_internal("locals.get(\"__builtins__\") should not raise.");
    }
    if (present == 0) {
        return;
    }
    if (!own_locals(locals, owned)) {
        PyErr_Clear();
        fail_internal("copying the locals without __builtins__ should not fail");
    }
    if (PyDict_DelItem(locals.get(), names.builtins) != 0) {
        PyErr_Clear();
        fail_internal("deleting __builtins__ from a copy of the locals should not fail");
    }
}

// The record's locals object: None for a return with `omit_return_locals`,
// else the frame's locals prepared for recording. Null with an exception
// set on failure.
PyRef record_locals(const FrameEvent& event, const RecordSettings& settings) {
    if (event.event == EventKind::RETURN && settings.omit_return_locals) {
        return PyRef::borrow(Py_None);
    }
    const WriterNames* names = writer_names();
    if (names == nullptr) {
        return {};
    }
    bool owned = false;
    bool special_names = true;
    PyObject* frame = event_frame_object(event);
    if (frame == nullptr) {
        return PyRef();
    }
    PyRef locals = frame_locals_dict(frame, *names, owned, special_names);
    if (!locals) {
        return {};
    }
    if (special_names) {
        if (!hide_implicit_iterable(frame, *names, locals, owned)) {
            return {};
        }
        drop_builtins(*names, locals, owned);
    }
    return locals;
}

// The locals of an exact dict whose whole encoding went over the budget,
// written again with a budget for each value (keys have none), from one
// snapshot of the items.
values::EncodeResult encode_locals_per_entry(values::NativeMsgpackEncoder& encoder, PyObject* locals,
                                             ByteBuffer& out) {
    PyRef items = PyRef::steal(PyDict_Items(locals));
    if (!items) {
        return values::EncodeResult{values::EncodeError::from_raised()};
    }
    Py_ssize_t count = PyList_GET_SIZE(items.get());
    if (static_cast<std::uint64_t>(count) >= (std::uint64_t{1} << 32)) {
        PyErr_SetString(PyExc_ValueError, "dict is too large");
        return values::EncodeResult{values::EncodeError::from_raised()};
    }
    msgpack::write_map_header(out, static_cast<std::uint32_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        values::EncodeResult key = encoder.encode_unbudgeted(PyTuple_GET_ITEM(item, 0), out);
        if (!key.ok()) {
            return key;
        }
        values::EncodeResult value = encoder.encode_value(PyTuple_GET_ITEM(item, 1), out);
        if (!value.ok()) {
            return value;
        }
    }
    return {};
}

// A RecursionError, or the encoder's own depth limit.
bool is_recursion_error(PyObject* exception) {
    return exception != nullptr &&
           (PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_RecursionError)) ||
            values::exact_value_error_is(exception, "recursion limit exceeded."));
}

// compat::recursion_guard_passes, with the thread state read without the
// checks of PyThreadState_Get (the writer runs on a thread that has one).
inline bool recursion_guard_passes() {
#if PY_VERSION_HEX < 0x030E0000
    if (compat::this_thread_state()->c_recursion_remaining > 0) [[likely]] {
        return true;
    }
#endif
    return compat::recursion_guard_passes();
}

constexpr char ARG_KEY[] = "\xa3" "arg";
constexpr char LOCALS_KEY[] = "\xa6" "locals";

// The offset of `at`, a position in `out`'s room.
inline std::size_t offset_in(const ByteBuffer& out, const std::uint8_t* at) noexcept {
    return static_cast<std::size_t>(at - out.data());
}

// The record's argument value, stored without an encoder at `at` (room for
// INERT_SCALAR_MOST + `after` bytes) when it is inert, or with
// `objects_state` an object shown as its default text (`objects` is then
// set), and within the budget: the end, with room for `after` more bytes;
// else null (the length of `out` is then at most `at`'s offset).
[[gnu::always_inline]] inline std::uint8_t* put_arg_value(ByteBuffer& out, std::uint8_t* at, const FrameEvent& event,
                                                         std::uint64_t budget,
                                                         const values::SerializerState* objects_state, bool& objects,
                                                         std::size_t after) {
    PyObject* arg = event.arg_kind == FrameArgKind::None || event.arg == nullptr ? Py_None : event.arg;
    if (std::uint8_t* end = values::put_inert_scalar(at, arg)) [[likely]] {
        return static_cast<std::size_t>(end - at) <= budget ? end : nullptr;
    }
    // Written through the buffer (which may move).
    const std::size_t value_at = offset_in(out, at);
    at = values::put_text_or_default_text(out, at, arg, objects_state, objects, after);
    if (at == nullptr || offset_in(out, at) - value_at > budget) {
        return nullptr;
    }
    return at;
}

// The record's argument entry, written without an encoder when the
// argument is inert and within the budget. False, with `out` as on entry,
// otherwise.
[[gnu::always_inline]] inline bool write_inert_arg(ByteBuffer& out, const FrameEvent& event, std::uint64_t budget) {
    if (event.arg_kind == FrameArgKind::Exception) {
        return false;  // never inert
    }
    const std::size_t start = out.size();
    std::uint8_t* at = out.room((sizeof ARG_KEY - 1) + values::INERT_SCALAR_MOST);
    std::memcpy(at, ARG_KEY, sizeof ARG_KEY - 1);
    bool objects = false;
    at = put_arg_value(out, at + (sizeof ARG_KEY - 1), event, budget, nullptr, objects, 0);
    if (at == nullptr) {
        out.truncate(start);
        return false;
    }
    out.commit(at);
    return true;
}

// The record's argument and locals entries, written without an encoder when
// every value is inert and within the budget: the bytes the encoder writes
// then depend on nothing else. `fast` holds the frame's locals, or is null
// when the record has none. False, with `out` as on entry, otherwise.
bool write_inert_values(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings,
                        const FastLocals* fast) {
    const std::size_t start = out.size();
    const std::uint64_t budget = settings.max_value_bytes.value_or(UINT64_MAX);
    if (!write_inert_arg(out, event, budget)) {
        return false;
    }
    put(out, "\xa6" "locals");
    const std::size_t at = out.size();
    if (fast == nullptr) {
        msgpack::write_nil(out);
    } else {
        // A fixmap, as the encoder writes the dict of these pairs.
        const std::size_t count = fast->count();
        bool inert = count < 16;
        if (inert) {
            out.push(static_cast<std::uint8_t>(0x80 | count));
        }
        for (std::size_t i = 0; i < count && inert; ++i) {
            inert = values::write_inert_key(out, fast->names()[i]) && values::write_inert_value(out, fast->values()[i]);
        }
        if (!inert || !recursion_guard_passes()) {
            out.truncate(start);
            return false;
        }
    }
    if (out.size() - at > budget) {
        out.truncate(start);
        return false;
    }
    return true;
}

// Whether write_inert_values could write these locals: fewer than 16, each
// value of a type write_inert_value writes. A value of any other type makes
// it fail, so frames whose locals hold objects skip it outright.
bool locals_may_be_inert(const FastLocals& fast) noexcept {
    const std::size_t count = fast.count();
    if (count >= 16) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* value = fast.values()[i];
        PyTypeObject* type = Py_TYPE(value);
        if (value != Py_None && type != &PyBool_Type && type != &PyLong_Type && type != &PyFloat_Type &&
            type != &PyUnicode_Type && type != &PyBytes_Type) {
            return false;
        }
    }
    return true;
}

// The room put_inert_values needs beyond the locals' own
// (inert_locals_room) and `after`: the keys, the argument, and the nil of
// omitted locals.
constexpr std::size_t INERT_VALUES_MOST =
    (sizeof ARG_KEY - 1) + values::INERT_SCALAR_MOST + (sizeof LOCALS_KEY - 1) + 1;

// The record's "arg" and "locals" entries, stored without an encoder at
// `at` (room for INERT_VALUES_MOST + `locals_room` + `after` bytes, where
// `locals_room` is inert_locals_room(keys)) when the argument and the
// frame's fast locals (nil when `omitted`) are inert, or with
// `objects_state` objects shown as their default text (`objects` is then
// set), and within the budget (read straight from the frame: no references
// taken, nothing collected first): the end, with room for `after` more
// bytes. Else null (the length of `out` is then at most `at`'s offset),
// with `written` telling why when the locals were tried, and `not_inert`
// (may be null) set when a local was not written.
[[gnu::always_inline]] inline std::uint8_t* put_inert_values(ByteBuffer& out, std::uint8_t* at, const FrameEvent& event,
                                                            std::uint64_t budget, bool omitted, const LocalKeys* keys,
                                                            std::size_t locals_room, std::size_t after,
                                                            const values::SerializerState* objects_state,
                                                            bool& objects, InertLocals& written,
                                                            std::atomic<bool>* not_inert) {
    written = InertLocals::not_inert;
    if (event.arg_kind == FrameArgKind::Exception) {
        return nullptr;  // never inert
    }
    std::memcpy(at, ARG_KEY, sizeof ARG_KEY - 1);
    at = put_arg_value(out, at + (sizeof ARG_KEY - 1), event, budget, objects_state, objects,
                       (sizeof LOCALS_KEY - 1) + 1 + locals_room + after);
    if (at == nullptr) [[unlikely]] {
        return nullptr;
    }
    std::memcpy(at, LOCALS_KEY, sizeof LOCALS_KEY - 1);
    at += sizeof LOCALS_KEY - 1;
    const std::size_t locals_at = offset_in(out, at);
    if (omitted) [[unlikely]] {
        *at++ = 0xc0;
        written = InertLocals::written;
    } else {
        at = put_inert_fast_locals(out, at, after, event.frame, event.running, keys, objects_state, objects, written);
    }
    // The encoder checks the interpreter's recursion guard for the locals
    // map and for each object's text: where it would not pass, the encoder
    // decides what is written.
    if (at != nullptr && offset_in(out, at) - locals_at <= budget && recursion_guard_passes()) [[likely]] {
        return at;
    }
    if (written == InertLocals::not_inert && not_inert != nullptr) {
        not_inert->store(true, std::memory_order_relaxed);
    }
    return nullptr;
}

// The record's "arg" and "locals" entries as put_inert_values stores them,
// appended to `out`. False, with `out` as on entry, otherwise: `readable`
// is then cleared when the frame's fast locals cannot be read at all.
[[gnu::always_inline]] inline bool write_inert_values_from_frame(ByteBuffer& out, const FrameEvent& event,
                                                                 const RecordSettings& settings, bool& readable,
                                                                 std::atomic<bool>* not_inert, const LocalKeys* keys) {
    const std::size_t start = out.size();
    const std::size_t locals_room = inert_locals_room(keys);
    InertLocals written = InertLocals::not_inert;
    bool objects = false;
    std::uint8_t* end = put_inert_values(out, out.room(INERT_VALUES_MOST + locals_room), event,
                                         settings.max_value_bytes.value_or(UINT64_MAX), false, keys, locals_room, 0,
                                         nullptr, objects, written, not_inert);
    if (end == nullptr) {
        readable = written != InertLocals::unreadable;
        out.truncate(start);
        return false;
    }
    out.commit(end);
    return true;
}

// find_kept_head, inlined into the steady record's writer: the head kept
// for the frame's instruction position, else the one kept for its line
// (which then keeps that position too).
[[gnu::always_inline]] inline bool kept_head_of(const FrameEvent& event, const CodeMetadataView& view,
                                                KeptHead& kept) {
    EncodedNames* names = view.names;
    if (event.running == nullptr || names == nullptr || view.lines == nullptr) {
        return false;
    }
    PyObject* code = view.lines->code();
    const void* position = running_frame_table_position(event.running, code);
    if (position == nullptr) {
        return false;
    }
    if (!cached_module_name_is(event.running, names->module.get(), names->module_seen)) {
        return false;
    }
    // A position in the code's bytecode is only ever met in frames running
    // the code, and its line never changes.
    EncodedNames::Head* head = names->head_at(position);
    if (head == nullptr) [[unlikely]] {
        std::int32_t line = 0;
        if (!view.co_qualname || names->bytes.empty() ||
            frame_layout::frame_executable(static_cast<frame_layout::WalkFrame*>(event.running)) != code ||
            !table_line_at(position, view.lines, line)) {
            return false;
        }
        head = names->head_for(line);
        if (head == nullptr) {
            return false;
        }
        names->keep_position(position);
    }
    kept = KeptHead{names, head};
    return true;
}

// The whole record for `event` whose "path", "co_name" and "qualname"
// entries are `head`, when its argument and its frame's fast locals are
// inert, or with `objects_state` objects shown as their default text
// (`objects` is then set), and within the budget (the bytes
// write_frame_record writes then), in one pass: one reservation for the
// record with scalar values (a text value makes more room as it is
// written). False, with `out` as on entry, otherwise: `not_inert` is then
// set when a local was not written.
[[gnu::always_inline]] inline bool write_one_pass_frame_record(ByteBuffer& out, std::string_view head,
                                                               const FrameEvent& event, const RecordSettings& settings,
                                                               const values::SerializerState* objects_state,
                                                               bool& objects, std::atomic<bool>* not_inert,
                                                               const LocalKeys* keys, double now) {
    if (event.arg_kind == FrameArgKind::Exception) {
        return false;  // never written in one pass
    }
    const std::size_t start = out.size();
    const std::size_t locals_room = inert_locals_room(keys);
    std::uint8_t* at =
        out.room(1 + head.size() + EVENT_AND_ID_MOST + INERT_VALUES_MOST + locals_room + TAIL_MOST);
    *at = 0x8a;
    std::memcpy(at + 1, head.data(), head.size());
    at = put_event_and_id(at + 1 + head.size(), event.event, event.frame_id);
    const bool omitted = event.event == EventKind::RETURN && settings.omit_return_locals;
    InertLocals written = InertLocals::not_inert;
    at = put_inert_values(out, at, event, settings.max_value_bytes.value_or(UINT64_MAX), omitted, keys, locals_room,
                          TAIL_MOST, objects_state, objects, written, not_inert);
    if (at == nullptr) [[unlikely]] {
        out.truncate(start);
        return false;
    }
    out.commit(put_tail(at, event.call_site, now));
    return true;
}

// Whether the records of the code of `lines` and `keys` skip the one-pass
// attempt: while the count its keys hold after a failed attempt runs
// (counting this record down), or, for a code without keys, while its
// locals were last found not inert.
[[gnu::always_inline]] inline bool one_pass_skipped(CodeLines& lines, const LocalKeys* keys) {
    if (keys == nullptr) [[unlikely]] {
        return lines.locals_not_inert().load(std::memory_order_relaxed);
    }
    std::atomic<std::uint8_t>& skipped = keys->skipped_attempts();
    if (const std::uint8_t left = skipped.load(std::memory_order_relaxed); left != 0) [[unlikely]] {
        skipped.store(left - 1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

}  // namespace

bool find_kept_head(const FrameEvent& event, const CodeMetadataView& view, KeptHead& kept) {
    return kept_head_of(event, view, kept);
}

bool write_kept_one_pass_frame_record(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings,
                                      const CodeMetadataView& view, KeptHead& kept, double now) {
    if (!kept_head_of(event, view, kept)) {
        kept = KeptHead{};
        return false;
    }
    CodeLines& lines = *view.lines;
    const LocalKeys* keys = lines.local_keys();
    if (one_pass_skipped(lines, keys)) {
        return false;
    }
    // Objects' default texts, as the encoder writes them outside lightweight
    // mode.
    const values::SerializerState* objects_state = settings.lightweight_repr ? nullptr : settings.serializer;
    bool objects = false;
    if (!write_one_pass_frame_record(out, kept.head->bytes, event, settings, objects_state, objects,
                                     &lines.locals_not_inert(), keys, now)) [[unlikely]] {
        // (An exception, never written in one pass, says nothing of the
        // code's values.)
        if (keys != nullptr && event.arg_kind != FrameArgKind::Exception) {
            keys->skipped_attempts().store(LocalKeys::SKIPPED_AFTER_FAILURE, std::memory_order_relaxed);
        }
        return false;
    }
    if (objects) [[unlikely]] {
        note_unsupported_leaf(view);
    }
    return true;
}

bool write_kept_one_pass_frame_record(ByteBuffer& out, const FrameEvent& event, const RecordSettings& settings,
                                      const CodeMetadataView& view, KeptHead& kept) {
    return write_kept_one_pass_frame_record(out, event, settings, view, kept, timestamp());
}

void write_frame_record_without_values(ByteBuffer& out, const FrameNames& names, std::string_view arg_key,
                                       EventKind event, std::string_view co_name, std::string_view frame_id,
                                       const std::optional<msgpack::CallSite>& call_site) {
    out.push(0x8b);
    write_names(out, names, event, co_name, frame_id);
    write_key(out, arg_key);
    msgpack::write_nil(out);
    put(out, "\xa6" "locals" "\x80");
    write_tail(out, call_site);
    put(out, "\xae" "values_omitted" "\xab" "stack_limit");
}

bool without_values_at_recursion_limit(PyRef error, ByteBuffer& out, const FrameNames& names,
                                       std::string_view arg_key, EventKind event, std::string_view co_name,
                                       std::string_view frame_id,
                                       const std::optional<msgpack::CallSite>& call_site) {
    PyObject* exception = error.get();
    bool recursion = false;
    if (!reaches_program(exception)) {
        recursion = is_recursion_error(exception);
        if (!recursion) {
            PyRef context = PyRef::steal(PyException_GetContext(exception));
            recursion = is_recursion_error(context.get());
        }
    }
    if (!recursion) {
        PyErr_SetRaisedException(error.release());
        return false;
    }
    write_frame_record_without_values(out, names, arg_key, event, co_name, frame_id, call_site);
    return true;
}

bool write_frame_record(ByteBuffer& out, const FrameNames& names, const FrameEvent& event,
                        const RecordSettings& settings, FrameRecordOutcome& outcome) {
    ensure(settings.serializer != nullptr, "frame records need the serializer state");
    std::string_view arg_key = frame_arg_key(event.arg_kind);
    std::size_t start = out.size();
    auto without_values = [&](PyRef error) __attribute__((always_inline)) {
        out.truncate(start);
        if (!error) {
            return false;  // making the exception failed; that error is raised
        }
        bool written = without_values_at_recursion_limit(std::move(error), out, names, arg_key, event.event,
                                                         event.co_name, event.frame_id, event.call_site);
        outcome.values_omitted = written;
        return written;
    };

    out.push(0x8a);
    write_names(out, names, event.event, event.co_name, event.frame_id);
    // The locals: read straight from the frame's fast locals when it has
    // none of the names handled apart, else prepared as a dict.
    const bool omitted = event.event == EventKind::RETURN && settings.omit_return_locals;
    bool readable = true;
    // Frames whose locals were last found not inert go straight to the
    // collected locals below (which still write them without the encoder
    // when they are inert this time, and then drop the hint).
    const bool hinted = names.locals_not_inert != nullptr && names.locals_not_inert->load(std::memory_order_relaxed);
    if (!omitted && !hinted && write_inert_values_from_frame(out, event, settings, readable, names.locals_not_inert,
                                                                 names.local_keys))
        [[likely]] {
        write_tail(out, event.call_site);
        return true;
    }
    FastLocals fast;
    bool from_fast = !omitted && readable &&
                     (event.running != nullptr ? fast.read_running_borrowed(event.running, names.local_keys)
                                               : fast.read(event.frame));
    if (from_fast && fast.special_names()) [[unlikely]] {
        fast.pin();
        // "__builtins__" is dropped from a dict; a comprehension's ".0" is
        // shown as the dict path shows it.
        if (fast.may_hold_builtins()) {
            from_fast = false;
        } else if (!hide_implicit_iterable(fast)) {
            return without_values(PyRef::steal(PyErr_GetRaisedException()));
        }
    }
    // (Inert locals without special names were tried above, unless hinted:
    // hinted locals go to the encoder, which tells whether they were inert
    // this time.)
    if ((omitted || (from_fast && fast.special_names() && locals_may_be_inert(fast))) &&
        write_inert_values(out, event, settings, omitted ? nullptr : &fast)) {
        if (hinted && !omitted) {
            names.locals_not_inert->store(false, std::memory_order_relaxed);
        }
        write_tail(out, event.call_site);
        return true;
    }
    PyRef locals;
    if (!from_fast) {
        locals = record_locals(event, settings);
        if (!locals) {
            return without_values(PyRef::steal(PyErr_GetRaisedException()));
        }
    }

    values::RecordEncoder record_encoder(*settings.serializer, settings.lightweight_repr, settings.interning);
    values::NativeMsgpackEncoder& encoder = *record_encoder;
    // The locals were read without taking references: nothing can change
    // the frame until host code runs, and they are held from then on.
    encoder.set_before_host([](void* locals) noexcept { static_cast<FastLocals*>(locals)->pin(); }, &fast);
    encoder.set_budget(settings.max_value_bytes);
    encoder.set_repr_reuse(settings.repr_reuse);
    // The record map and the locals map hold the values.
    encoder.reserve_enclosing_levels(2);

    if (event.arg_kind == FrameArgKind::Exception) {
        put(out, "\xa9" "exception");
    } else {
        put(out, "\xa3" "arg");
    }
    PyObject* arg = event.arg_kind == FrameArgKind::None || event.arg == nullptr ? Py_None : event.arg;
    values::EncodeResult encoded;
    if (arg == Py_None && (!settings.max_value_bytes || *settings.max_value_bytes != 0)) {
        msgpack::write_nil(out);  // what the encoder writes for None within a budget of a byte
    } else if (const std::size_t arg_at = out.size();
               values::write_inert_scalar(out, arg) &&
               (!settings.max_value_bytes || out.size() - arg_at <= *settings.max_value_bytes)) {
        // A bool, int or float within the budget: the encoder's bytes for it.
    } else {
        out.truncate(arg_at);
        encoded = encoder.encode_value(arg, out);
    }
    if (encoded.ok()) {
        put(out, "\xa6" "locals");
        std::size_t locals_at = out.size();
        if (from_fast) {
            // As the dict of the fast locals, without making it unless
            // each local needs its own budget.
            encoded = encoder.encode_pairs(fast.names(), fast.encoded_keys(), fast.values(), fast.count(), out);
            if (encoded.ok() && encoded.truncated) {
                locals = fast.to_dict();
                if (!locals) {
                    return without_values(PyRef::steal(PyErr_GetRaisedException()));
                }
            }
        } else {
            encoded = encoder.encode_value(locals.get(), out);
        }
        if (encoded.ok() && encoded.truncated && PyDict_CheckExact(locals.get())) {
            out.truncate(locals_at);
            encoded = encode_locals_per_entry(encoder, locals.get(), out);
        }
    }
    if (!encoded.ok()) {
        return without_values(std::move(*encoded.error).into_exception());
    }
    write_tail(out, event.call_site);
    outcome.unsupported_leaf_seen = encoder.unsupported_leaf_seen();
    if (hinted && from_fast && encoder.all_pairs_inert()) [[unlikely]] {
        names.locals_not_inert->store(false, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace vemo
