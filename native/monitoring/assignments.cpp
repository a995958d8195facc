#include "monitoring/assignments.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/msgpack_write.h"
#include "base/stack_guard.h"
#include "base/wall_clock.h"
#include "monitoring/monitor.h"
#include "recording/frame_lines.h"
#include "runtime/thread_hooks.h"
#include "saving/thread_append.h"
#include "support/gil_lock.h"
#include "values/encoder.h"

namespace vemo {

namespace {

using thread_hooks::PENDING_CURRENT;
using thread_hooks::PENDING_DEFERRED;

struct StoreName {
    std::string_view opname;
    StoreKind kind;
};

constexpr StoreName STORE_NAMES[] = {
    {"STORE_FAST", StoreKind::FAST},
    {"STORE_DEREF", StoreKind::DEREF},
    {"STORE_FAST_LOAD_FAST", StoreKind::FAST_LOAD_FAST},
    {"STORE_FAST_STORE_FAST", StoreKind::FAST_STORE_FAST},
    {"STORE_GLOBAL", StoreKind::GLOBAL},
};

// Attribute names of dis.Instruction, interned once for the process.
struct InstructionNames {
    PyObject* opname = nullptr;
    PyObject* offset = nullptr;
    PyObject* argval = nullptr;
};

const InstructionNames* instruction_names() {
    static InstructionNames names;
    if (names.argval == nullptr) {
        PyObject** slots[] = {&names.opname, &names.offset, &names.argval};
        const char* texts[] = {"opname", "offset", "argval"};
        for (std::size_t i = 0; i < 3; ++i) {
            if (*slots[i] == nullptr && (*slots[i] = PyUnicode_InternFromString(texts[i])) == nullptr) {
                return nullptr;
            }
        }
    }
    return &names;
}

std::optional<StoreKind> store_kind(PyObject* opname) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(opname) ? PyUnicode_AsUTF8AndSize(opname, &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string_view name(text, static_cast<std::size_t>(size));
    if (!name.starts_with("STORE_")) {
        return std::nullopt;
    }
    for (const StoreName& known : STORE_NAMES) {
        if (known.opname == name) {
            return known.kind;
        }
    }
    return std::nullopt;
}

bool is_delete(PyObject* opname) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(opname) ? PyUnicode_AsUTF8AndSize(opname, &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    const std::string_view name(text, static_cast<std::size_t>(size));
    return name == "DELETE_FAST" || name == "DELETE_DEREF" || name == "DELETE_GLOBAL";
}

// The names a store assigns, from its argval: a str, or for the paired
// forms a tuple of two str. False when the argval is not of that shape.
bool store_names(StoreKind kind, PyObject* argval, CachedInstruction& out) {
    if (kind == StoreKind::FAST_LOAD_FAST || kind == StoreKind::FAST_STORE_FAST) {
        if (!PyTuple_Check(argval) || PyTuple_GET_SIZE(argval) != 2) {
            return false;
        }
        const std::uint8_t count = kind == StoreKind::FAST_STORE_FAST ? 2 : 1;
        for (std::uint8_t i = 0; i < count; ++i) {
            PyObject* name = PyTuple_GET_ITEM(argval, i);
            if (!PyUnicode_Check(name)) {
                return false;
            }
            out.names[i] = PyRef::borrow(name);
        }
        out.count = count;
        return true;
    }
    if (!PyUnicode_Check(argval)) {
        return false;
    }
    out.names[0] = PyRef::borrow(argval);
    out.count = 1;
    return true;
}

// dis.get_instructions(code), kept to its stores. Null with an exception
// set.
SharedInstructionMetadata build_instruction_metadata(PyObject* get_instructions, PyObject* code) {
    const InstructionNames* names = instruction_names();
    if (names == nullptr) {
        return nullptr;
    }
    thread_hooks::SuspendHooks suspended;
    auto metadata = std::make_shared<CodeInstructionMetadata>();
    metadata->code = PyRef::borrow(code);
    PyRef instructions = PyRef::steal(PyObject_CallOneArg(get_instructions, code));
    PyRef iterator = instructions ? PyRef::steal(PyObject_GetIter(instructions.get())) : PyRef();
    if (!iterator) {
        return nullptr;
    }
    // The store just before the current instruction: a store the next
    // instruction deletes again (`name = None; del name`, the compiler's
    // cleanup at the end of `except ... as name:`) assigns nothing the
    // program could see, and is left out. NO_STORE: the instruction before
    // was no store (no instruction sits at that offset).
    constexpr std::uint32_t NO_STORE = UINT32_MAX;
    std::uint32_t previous_store = NO_STORE;
    while (PyRef instruction = PyRef::steal(PyIter_Next(iterator.get()))) {
        PyRef opname = PyRef::steal(PyObject_GetAttr(instruction.get(), names->opname));
        if (!opname) {
            return nullptr;
        }
        std::optional<StoreKind> kind = store_kind(opname.get());
        const bool deletes = !kind && previous_store != NO_STORE && is_delete(opname.get());
        if (!kind && !deletes) {
            previous_store = NO_STORE;
            continue;
        }
        PyRef offset = PyRef::steal(PyObject_GetAttr(instruction.get(), names->offset));
        PyRef argval = offset ? PyRef::steal(PyObject_GetAttr(instruction.get(), names->argval)) : PyRef();
        if (!argval) {
            return nullptr;
        }
        if (deletes) {
            auto stored = metadata->stores.find(previous_store);
            if (stored != metadata->stores.end() && stored->second.count == 1 &&
                stored->second.kind != StoreKind::FAST_LOAD_FAST &&
                PyObject_RichCompareBool(stored->second.names[0].get(), argval.get(), Py_EQ) == 1) {
                metadata->stores.erase(stored);
            }
            PyErr_Clear();
            previous_store = NO_STORE;
            continue;
        }
        const unsigned long at = PyLong_AsUnsignedLong(offset.get());
        if (at == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            return nullptr;
        }
        CachedInstruction store;
        store.kind = *kind;
        previous_store = NO_STORE;
        if (store_names(*kind, argval.get(), store)) {
            metadata->stores.emplace(static_cast<std::uint32_t>(at), std::move(store));
            previous_store = static_cast<std::uint32_t>(at);
        }
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return metadata;
}

// True while the store has not completed: its frame is not the one running
// this callback (which has moved on to a new instruction or left) and the
// frame's last instruction is still the store (the callback runs inside it,
// in a destructor of the value it replaced, say).
bool store_in_progress(const InstructionData& data, PyObject* running) {
    if (data.frame.get() == running) {
        return false;
    }
    const int lasti = PyFrame_GetLasti(reinterpret_cast<PyFrameObject*>(data.frame.get()));
    return lasti >= 0 && static_cast<std::uint64_t>(lasti) == data.offset;
}

// The value a name holds now; null without an exception when it is unbound
// (deleted after the store, or cleared by the compiler's own code), null
// with one when reading failed.
PyRef assigned_value(const InstructionData& data, PyObject* name) {
    PyFrameObject* frame = reinterpret_cast<PyFrameObject*>(data.frame.get());
    if (data.store->kind == StoreKind::GLOBAL) {
        PyRef globals = PyRef::steal(PyFrame_GetGlobals(frame));
        PyObject* value = nullptr;
        if (!globals || !PyDict_Check(globals.get()) || PyDict_GetItemRef(globals.get(), name, &value) < 0) {
            return {};
        }
        return PyRef::steal(value);
    }
    PyRef value = PyRef::steal(PyFrame_GetVar(frame, name));
    if (!value && PyErr_ExceptionMatches(PyExc_NameError)) {
        PyErr_Clear();
    }
    return value;
}

void put_str(ByteBuffer& out, std::string_view text) {
    ensure(text.size() < (std::uint64_t{1} << 32), "assignment record text length should fit in u32");
    msgpack::write_str(out, text);
}

// One assignment record: "path", "co_name", "qualname", "event" ("line"),
// "frame_id", "timestamp", "type" ("frame"), "assign" ([name, value]).
bool write_assignment_record(ByteBuffer& out, VemoMonitor& m, const InstructionData& data, PyObject* name,
                             PyObject* value) {
    const CodeEventMetadata& code = *data.code;
    values::NativeMsgpackEncoder encoder(m.serializer(), m.lightweight_repr());
    encoder.set_budget(m.max_value_bytes());
    encoder.reserve_enclosing_levels(2);  // the record and the "assign" pair
    msgpack::write_map_header(out, 8);
    put_str(out, "path");
    char digits[16];
    std::string_view line = "None";
    if (data.line) {
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *data.line);
        (void)ec;  // 16 bytes hold any 32-bit integer
        line = std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
    const std::size_t path_size = code.relative_path.size() + 1 + line.size();
    ensure(path_size < (std::uint64_t{1} << 32), "frame path length should fit in u32");
    msgpack::write_str_header(out, static_cast<std::uint32_t>(path_size));
    out.append(code.relative_path.data(), code.relative_path.size());
    out.push(':');
    out.append(line.data(), line.size());
    put_str(out, "co_name");
    put_str(out, code.co_name);
    put_str(out, "qualname");
    if (code.co_qualname) {
        put_str(out, *code.co_qualname);
    } else {
        msgpack::write_nil(out);
    }
    put_str(out, "event");
    put_str(out, "line");
    put_str(out, "frame_id");
    put_str(out, data.frame_id.text());
    put_str(out, "timestamp");
    msgpack::write_float64(out, timestamp());
    put_str(out, "type");
    put_str(out, "frame");
    put_str(out, "assign");
    msgpack::write_array_header(out, 2);
    values::EncodeResult encoded = encoder.encode_unbudgeted(name, out);
    if (encoded.ok()) {
        encoded = encoder.encode_value(value, out);
    }
    if (!encoded.ok()) {
        PyRef error = std::move(*encoded.error).into_exception();
        if (error) {
            PyErr_SetRaisedException(error.release());
        }
        return false;
    }
    return true;
}

// Reads each name the store assigned and appends one record per bound
// name to the thread's store. False with an exception set.
bool write_assignments(VemoMonitor& m, MonitorThreadState& slot, const InstructionData& data) {
    for (std::uint8_t i = 0; i < data.store->count; ++i) {
        PyObject* name = data.store->names[i].get();
        PyRef value = assigned_value(data, name);
        if (!value) {
            if (PyErr_Occurred()) {
                return false;
            }
            continue;
        }
        AppendRange range;
        if (!append_record_in_place(
                m, slot.flush,
                [&](ByteBuffer& out) { return write_assignment_record(out, m, data, name, value.get()); }, range)) {
            return false;
        }
    }
    return true;
}

void set_bits(VemoMonitor& m, std::uint8_t bits, bool set) {
    thread_hooks::set_assignment(m.alive_flag(), m.owner_id(), bits, set);
}

}  // namespace

SharedInstructionMetadata InstructionCache::lookup(PyObject* code) {
    NamedMutexGuard lock = lock_attached(mutex_);
    auto it = entries_.find(code);
    return it == entries_.end() ? nullptr : it->second;
}

SharedInstructionMetadata InstructionCache::insert(SharedInstructionMetadata metadata) {
    NamedMutexGuard lock = lock_attached(mutex_);
    auto [it, inserted] = entries_.try_emplace(metadata->code.get(), metadata);
    return it->second;
}

SharedInstructionMetadata instruction_metadata(VemoMonitor& m, AssignmentSlots& slots, PyObject* code) {
    auto known = slots.local.find(code);
    if (known != slots.local.end()) {
        return known->second;
    }
    SharedInstructionMetadata metadata = m.instruction_cache().lookup(code);
    if (!metadata) {
        metadata = build_instruction_metadata(m.get_instructions_function(), code);
        if (!metadata) {
            return nullptr;
        }
        metadata = m.instruction_cache().insert(std::move(metadata));
    }
    slots.local.emplace(code, metadata);
    return metadata;
}

bool complete_waiting_assignments(VemoMonitor& m, MonitorThreadState& slot, PyObject* running) {
    AssignmentSlots& work = slot.assignments;
    if (stack_guard::values_omitted() || (!work.current && work.deferred.empty())) {
        // Near the end of the stack; or the work was released when the
        // session ended, and only the waiting bits are left.
        drop_waiting_assignments(m, slot);
        return true;
    }
    bool ok = true;
    if (!work.deferred.empty()) {
        while (!work.deferred.empty() && !store_in_progress(work.deferred.back(), running)) {
            InstructionData data = std::move(work.deferred.back());
            work.deferred.pop_back();
            if (!write_assignments(m, slot, data)) {
                ok = false;
                break;
            }
        }
        if (work.deferred.empty()) {
            set_bits(m, PENDING_DEFERRED, false);
        }
    }
    if (ok && work.current) {
        InstructionData data = std::move(*work.current);
        work.current.reset();
        set_bits(m, PENDING_CURRENT, false);
        if (store_in_progress(data, running)) {
            work.deferred.push_back(std::move(data));
            set_bits(m, PENDING_DEFERRED, true);
        } else {
            ok = write_assignments(m, slot, data);
        }
    }
    return ok;
}

void drop_waiting_assignments(VemoMonitor& m, MonitorThreadState& slot) {
    slot.assignments.current.reset();
    slot.assignments.deferred.clear();
    set_bits(m, PENDING_CURRENT | PENDING_DEFERRED, false);
}

bool note_store(VemoMonitor& m, MonitorThreadState& slot, PyObject* frame, const CodeEventMetadata& code,
                SharedInstructionMetadata instructions, const CachedInstruction& store, std::uint64_t offset) {
    std::optional<FrameId> id = slot.frame_ids.get_option(running_frame_key(frame));
    if (!id) {
        return true;  // a frame entered before recording started
    }
    std::optional<std::int32_t> line;
    const std::vector<std::int32_t>* table = code.lines ? code.lines->lines() : nullptr;
    if (code.lines && table == nullptr) {
        return false;
    }
    if (table != nullptr && offset / 2 < table->size() && (*table)[offset / 2] >= 0) {
        line = (*table)[offset / 2];
    } else {
        FrameLine found = frame_line_number(frame);
        if (found.failed) {
            return false;
        }
        line = found.line;
    }
    AssignmentSlots& work = slot.assignments;
    if (work.current) {
        // An older store whose work could not be completed: it waits behind.
        work.deferred.push_back(std::move(*work.current));
        set_bits(m, PENDING_DEFERRED, true);
    }
    work.current.emplace(InstructionData{PyRef::borrow(frame), *id, offset, std::move(instructions), &store, &code, line});
    set_bits(m, PENDING_CURRENT, true);
    return true;
}

}  // namespace vemo
