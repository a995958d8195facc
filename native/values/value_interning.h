// Value interning: a large text or byte string that the program passes
// through many calls (a request body, a file's content, a template) is
// written in full only until it has been met three times by one thread;
// from then on it sits once in the tracer's value table, each capture that
// needs it gets it once (a value record of the trace container), and every
// frame record refers to it by a 32-bit value id (extension code 9).
//
// A value moves seen -> cached -> published as the same object is met the
// second and third time:
// - seen: only a fingerprint of the payload is kept (its length, first and
//   last 8 bytes and kind); no reference to the object, nothing copied;
// - cached: the finished MessagePack bytes are copied into a shared buffer
//   and the object is held (which pins its address), within the cache
//   budgets;
// - published: the value is in the table and has its id.
// Any mismatch sends the entry back to seen.
//
// Each thread works on its own ValueInterner; the table is shared by all
// threads of the tracer behind its mutex, so ids are unique per tracer.
// Once the table refuses a value, or a capture refuses a publication,
// interning is off for the rest of the tracer's life (values already
// published keep being referred to).
//
// Lock order: frame store, value table, capture state. Every holder of the
// value table mutex holds the interpreter lock, so a fork never leaves it
// locked in the child.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/byte_buffer.h"
#include "base/named_mutex.h"
#include "recording/thread_slots.h"
#include "storage/container_format.h"
#include "storage/fork_identity.h"
#include "storage/frame_chunk.h"
#include "support/pyref.h"

namespace vemo {
class TraceCapture;
}

namespace vemo::values {

// Texts and byte strings whose payload is in this range take part.
inline constexpr std::uint64_t INTERN_MIN_BYTES = 4'096;
inline constexpr std::uint64_t INTERN_MAX_BYTES = 16'777'216;
// The table: at most this many values, and this total charge.
inline constexpr std::size_t VALUE_TABLE_ENTRIES = 4'096;
inline constexpr std::uint64_t VALUE_TABLE_BYTES = 16'777'216;
// Cached, unpublished values: this charge per thread, and the same over all
// threads of one tracer.
inline constexpr std::uint64_t CACHE_BYTES = 4'194'304;
// Entries of one thread's map.
inline constexpr std::size_t INTERNER_ENTRIES = 2'048;

enum class ValueKind : std::uint8_t { Str = 0, Bytes = 1 };

// A value stored as its finished MessagePack object (header and payload),
// shared between a thread's interner and the table. Immutable once made.
struct InternedValue {
    SharedBytes encoded;
    PyRef object;  // pins the object's identity; released with the interpreter lock
    std::uint64_t header_len = 0;
    ValueKind kind = ValueKind::Str;

    std::uint64_t encoded_len() const noexcept { return encoded->size(); }
    std::uint64_t payload_len() const noexcept { return encoded_len() - header_len; }
    // The encoded copy plus the object kept alive.
    std::uint64_t charge() const noexcept { return encoded_len() + payload_len(); }
};
using SharedInterned = std::shared_ptr<const InternedValue>;

struct Fingerprint {
    std::uint64_t length = 0;
    std::uint8_t first[8] = {};
    std::uint8_t last[8] = {};
    ValueKind kind = ValueKind::Str;

    static Fingerprint of(ValueKind kind, std::span<const std::uint8_t> payload) noexcept;
    bool operator==(const Fingerprint&) const = default;
};

struct CachedValue {
    enum class State : std::uint8_t { Seen, Cached, Published };
    State state = State::Seen;
    Fingerprint seen;        // State::Seen
    SharedInterned value;    // State::Cached and State::Published
    std::uint32_t id = 0;    // State::Published
};

// The published values in publication order (the index is the value id).
class ValueTable {
public:
    // The new value's id, or nullopt when the table is full or the value
    // would take its total charge over VALUE_TABLE_BYTES.
    std::optional<std::uint32_t> insert_value(SharedInterned value);
    // Undoes the insert that returned `index`, which must be the newest.
    void remove_last(std::uint32_t index);

    std::size_t size() const noexcept { return entries_.size(); }
    std::uint64_t total_charge() const noexcept { return total_charge_; }
    const SharedInterned& at(std::uint32_t id) const { return entries_[id]; }

private:
    std::vector<SharedInterned> entries_;
    std::uint64_t total_charge_ = 0;
};

// One thread's view: object address -> what it knows of the value there.
class ValueInterner {
public:
    using Map = std::unordered_map<std::uintptr_t, CachedValue>;

    // Drops the entry at `address`, releasing the charge of a cached value
    // from this thread's and the shared count.
    void remove(std::uintptr_t address, std::atomic<std::uint64_t>& shared_cached);
    // Drops the first entry met that is not at `except` (and, with
    // `cached_only`, that is a cached value). False when there is none.
    bool evict_one(std::uintptr_t except, bool cached_only, std::atomic<std::uint64_t>& shared_cached);

    Map map;
    std::uint64_t cached_bytes = 0;
    bool borrowed = false;  // guards against re-entrant use
};

// One per tracer: the table, the per-thread interners, the shared cache
// count and the off switch. Destroyed with the interpreter lock held.
class ValueInterning {
public:
    ValueInterning() = default;
    ValueInterning(const ValueInterning&) = delete;
    ValueInterning& operator=(const ValueInterning&) = delete;

    bool interning_on() const noexcept { return !off_; }
    // How many threads' interners exist (each made on its thread's first
    // large value).
    std::size_t interner_count();
    // For good; called with the interpreter lock held.
    void turn_off() noexcept { off_ = true; }

    // For each id of `ids` below the table's length, in order, the pair
    // (id, encoded bytes); other ids are skipped. Needs the interpreter lock.
    std::vector<SharedValue> snapshot_ids(std::span<const std::uint32_t> ids);
    // The values a capture needs: those it has published.
    std::vector<SharedValue> snapshot_value_table_for_capture(TraceCapture& capture);

    std::size_t table_size();
    std::uint64_t cached_bytes() const noexcept { return shared_cached_.load(std::memory_order_relaxed); }

private:
    friend class ValueInterningContext;

    // The calling thread's interner. In a forked child, on first use, the
    // interners of the parent's other threads (which do not exist in the
    // child) let go of their cached values and the cache charges.
    ValueInterner& current_interner();
    void forget_parent_threads(ValueInterner& mine);

    ProcessForkGeneration identity_ = ProcessForkGeneration::capture();
    NamedMutex table_mutex_{"value table"};
    ValueTable table_;  // guarded by table_mutex_
    std::atomic<std::uint64_t> shared_cached_{0};
    ThreadSlots<ValueInterner> interners_;
    bool off_ = false;  // written under the interpreter lock
};

// What lookup_value tells the encoder to do.
enum class Lookup : std::uint8_t {
    Referenced,      // a code 9 reference was written: done
    Inline,          // write the value in full
    InlineAndCache,  // write it in full, then cache_current_value
    Failed,          // the encode fails with KeyError(message)
};

// Handed to each encoder of a frame record: the capture the record belongs
// to and the tracer's interning. Both are borrowed for the encoder's life.
class ValueInterningContext {
public:
    ValueInterningContext(TraceCapture* capture, ValueInterning* interning) noexcept
        : capture_(capture), interning_(interning) {}

    // Whether eligible values are looked up at all.
    bool active() const noexcept { return capture_ != nullptr && interning_ != nullptr && interning_->interning_on(); }

    // For an exact str or bytes whose payload is in the interning range.
    // Runs no Python code. On Referenced the reference is appended to `out`;
    // on Failed `message` holds the capture's error.
    Lookup lookup_value(PyObject* object, ValueKind kind, std::span<const std::uint8_t> payload, ByteBuffer& out,
                        std::string& message);

    // After the value's complete encoded bytes (`encoded`, already in the
    // output) were written on an InlineAndCache answer: caches a copy when
    // the cache budgets allow.
    void cache_current_value(PyObject* object, ValueKind kind, std::uint64_t payload_len,
                             std::span<const std::uint8_t> encoded);

    StorageResult<void> publish_value(std::uint32_t id, const SharedBytes& bytes);
    bool writer_circuit_is_open() const noexcept;

private:
    Lookup publish_cached(ValueInterner& interner, CachedValue& entry, ByteBuffer& out, std::string& message);
    Lookup refused(const StorageError& error, std::string& message);

    TraceCapture* capture_;
    ValueInterning* interning_;
};

// fixext 4, code 9, the id big-endian.
void write_value_reference(ByteBuffer& out, std::uint32_t id);

}  // namespace vemo::values
