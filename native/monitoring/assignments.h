// Assignment recording (the `line_events` setting): what each recorded
// function stores into its variables, as one "line" record per assigned
// name.
//
// The monitor switches instruction events on for each recorded code object
// (and for nothing else) the first time it records one of its frames, and
// off again when its session ends. An instruction event fires before its
// instruction runs, so a store only names what will be assigned: the event
// puts the store into the thread's current slot and sets the thread's
// waiting bit, and the next monitor callback on that thread, once the store
// has happened, reads the value and writes the records. A store whose frame
// is still inside it (a destructor of the old value running a recorded
// function) waits on the deferred stack until a later callback finds it
// done.
//
// Offers:
//   StoreKind, CachedInstruction, CodeInstructionMetadata   a code's stores
//   InstructionCache        the monitor's map of them ("instruction cache")
//   AssignmentSlots         a thread's current and deferred stores
//   instruction_metadata    a code's stores, built once with dis
//   complete_waiting_assignments / drop_waiting_assignments
//   note_store              the instruction event's own work
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/named_mutex.h"
#include "base/ulid.h"
#include "recording/code_metadata.h"
#include "support/pyref.h"

namespace vemo {

class VemoMonitor;
struct MonitorThreadState;

// The store instructions whose targets are recorded, by their dis names.
enum class StoreKind : std::uint8_t {
    FAST,             // "STORE_FAST"
    DEREF,            // "STORE_DEREF"
    FAST_LOAD_FAST,   // "STORE_FAST_LOAD_FAST" (the first name is stored)
    FAST_STORE_FAST,  // "STORE_FAST_STORE_FAST" (both names)
    GLOBAL,           // "STORE_GLOBAL" (read from the frame's globals)
};

// One recognised store: its kind and the names it assigns (one or two str).
struct CachedInstruction {
    StoreKind kind = StoreKind::FAST;
    std::uint8_t count = 0;
    PyRef names[2];
};

// A code object's stores by instruction offset (bytes), built once.
struct CodeInstructionMetadata {
    PyRef code;  // keeps the code, and so its address, alive
    std::unordered_map<std::uint32_t, CachedInstruction> stores;

    const CachedInstruction* store_at(std::uint64_t offset) const {
        auto it = stores.find(static_cast<std::uint32_t>(offset));
        return it == stores.end() ? nullptr : &it->second;
    }
};

using SharedInstructionMetadata = std::shared_ptr<const CodeInstructionMetadata>;

// The monitor's map from code object to its stores, shared by all threads.
class InstructionCache {
public:
    InstructionCache() = default;
    InstructionCache(const InstructionCache&) = delete;
    InstructionCache& operator=(const InstructionCache&) = delete;

    SharedInstructionMetadata lookup(PyObject* code);
    // Inserts unless the code has an entry; returns the entry in the map.
    SharedInstructionMetadata insert(SharedInstructionMetadata metadata);

private:
    NamedMutex mutex_{"instruction cache"};
    std::unordered_map<const void*, SharedInstructionMetadata> entries_;  // guarded by mutex_
};

// One store seen by an instruction event, waiting to be read.
struct InstructionData {
    PyRef frame;
    FrameId frame_id;
    std::uint64_t offset = 0;
    SharedInstructionMetadata instructions;  // keeps `store` alive
    const CachedInstruction* store = nullptr;
    const CodeEventMetadata* code = nullptr;  // path, names; lives as long as the monitor
    std::optional<std::int32_t> line;
};

// A thread's assignment work for one monitor, and its view of the
// instruction cache.
struct AssignmentSlots {
    std::optional<InstructionData> current;
    std::vector<InstructionData> deferred;  // newest last
    std::unordered_map<const void*, SharedInstructionMetadata> local;

    // Needs the interpreter lock (releases frames).
    void clear() noexcept {
        current.reset();
        deferred.clear();
        local.clear();
    }
};

// The stores of `code`, from the thread's view, the monitor's map, or
// built now with dis.get_instructions (the recorder's own Python code). Null
// with an exception set.
SharedInstructionMetadata instruction_metadata(VemoMonitor& m, AssignmentSlots& slots, PyObject* code);

// Writes the records of every waiting store that has completed (the
// deferred stack from the newest down, then the current slot), keeping the
// ones still in progress; near the end of the stack, drops them all
// instead. `running` is the frame that raised this callback's event. False
// with an exception set (what was not written stays waiting).
bool complete_waiting_assignments(VemoMonitor& m, MonitorThreadState& slot, PyObject* running);

// Empties this monitor's current and deferred stores on the calling thread
// and clears its waiting bits.
void drop_waiting_assignments(VemoMonitor& m, MonitorThreadState& slot);

// The instruction event's work for a store at `offset` of the running
// `frame` (recorded code `code`): remembers it as the thread's current
// store. A frame recording has not seen enter (it started before the
// recording) is left alone. False with an exception set.
bool note_store(VemoMonitor& m, MonitorThreadState& slot, PyObject* frame, const CodeEventMetadata& code,
                SharedInstructionMetadata instructions, const CachedInstruction& store, std::uint64_t offset);

}  // namespace vemo
