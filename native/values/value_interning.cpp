/*
 * Moves each large str or bytes object that a thread meets through three stages in that thread's
 * own map: seen, then cached, then published. lookup_value decides whether to write a value
 * inline, request caching, or write a reference. cache_current_value copies the bytes under a
 * per-thread budget and a shared budget. publish_cached moves a cached value into the shared table
 * under its mutex and publishes it to the capture, rolling back the insert if publication fails.
 * Borrowed rejects re-entrant use of an interner, and current_interner resets the interners of
 * other threads after a fork.
 */
#include "values/value_interning.h"

#include <algorithm>
#include <cstring>

#include "base/internal_error.h"
#include "base/msgpack_write.h"
#include "storage/trace_capture.h"
#include "support/gil_lock.h"

namespace vemo::values {
namespace {

// Subtracts `charge` from `count`, not below 0.
void release_shared(std::atomic<std::uint64_t>& count, std::uint64_t charge) noexcept {
    // On failure compare_exchange_weak reloads `current`, so the saturated difference is
    // recomputed each retry. Example: a count of 3 with a charge of 5 becomes 0.
    std::uint64_t current = count.load(std::memory_order_relaxed);
    while (!count.compare_exchange_weak(current, current > charge ? current - charge : 0,
                                        std::memory_order_relaxed)) {
    }
}

void release_charge(ValueInterner& interner, std::atomic<std::uint64_t>& shared, std::uint64_t charge) noexcept {
    interner.cached_bytes = interner.cached_bytes > charge ? interner.cached_bytes - charge : 0;
    release_shared(shared, charge);
}

// Takes the calling thread's interner for one call.
class Borrowed {
public:
    // ensure fails when this thread's interner is already in use. The destructor clears the flag
    // on every return path.
    explicit Borrowed(ValueInterner& interner) : interner_(interner) {
        ensure(!interner.borrowed, "value interner is used re-entrantly");
        interner.borrowed = true;
    }
    ~Borrowed() { interner_.borrowed = false; }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

private:
    ValueInterner& interner_;
};

// A seen entry keeps only the fingerprint, with no reference to the object.
CachedValue seen_entry(const Fingerprint& fingerprint) {
    CachedValue entry;
    entry.seen = fingerprint;
    return entry;
}

}  // namespace

// For a 10-byte payload, first holds bytes 0 to 7 and last holds bytes 2 to 9. With fewer than 8
// bytes, the tails stay zero. An empty payload leaves both all zero, with length 0.
Fingerprint Fingerprint::of(ValueKind kind, std::span<const std::uint8_t> payload) noexcept {
    Fingerprint fingerprint;
    fingerprint.length = payload.size();
    fingerprint.kind = kind;
    const std::size_t n = std::min<std::size_t>(payload.size(), 8);
    if (n != 0) {
        std::memcpy(fingerprint.first, payload.data(), n);
        std::memcpy(fingerprint.last, payload.data() + payload.size() - n, n);
    }
    return fingerprint;
}

void write_value_reference(ByteBuffer& out, std::uint32_t id) {
    // Six bytes: the fixext 4 marker 0xd6, type code 9, then the id big-endian.
    std::uint8_t* at = out.extend(6);
    at[0] = 0xd6;
    at[1] = 9;
    msgpack::put_be32(at + 2, id);
}

// ---- the table

std::optional<std::uint32_t> ValueTable::insert_value(SharedInterned value) {
    const std::uint64_t charge = value->charge();
    // Comparing against the remaining room rather than the sum cannot overflow. Example: with
    // 16,000,000 charged, 777,216 bytes are left, so a charge of 800,000 is refused.
    if (entries_.size() >= VALUE_TABLE_ENTRIES || charge > VALUE_TABLE_BYTES - total_charge_) {
        return std::nullopt;
    }
    total_charge_ += charge;
    entries_.push_back(std::move(value));
    // The id is the position in the table. With at most 4,096 entries it fits in 32 bits, and
    // since only the newest entry can be removed, earlier ids stay stable.
    return static_cast<std::uint32_t>(entries_.size() - 1);
}

void ValueTable::remove_last(std::uint32_t index) {
    ensure(!entries_.empty() && index == entries_.size() - 1,
           "value-table rollback must remove its newest unpublished entry");
    const std::uint64_t charge = entries_.back()->charge();
    total_charge_ = total_charge_ > charge ? total_charge_ - charge : 0;
    entries_.pop_back();
}

// ---- one thread's interner

void ValueInterner::remove(std::uintptr_t address, std::atomic<std::uint64_t>& shared_cached) {
    auto it = map.find(address);
    if (it == map.end()) {
        return;
    }
    // Only cached entries carry a charge: seen entries hold none, and a published entry's charge
    // was released when it was published.
    if (it->second.state == CachedValue::State::Cached) {
        release_charge(*this, shared_cached, it->second.value->charge());
    }
    map.erase(it);
}

bool ValueInterner::evict_one(std::uintptr_t except, bool cached_only, std::atomic<std::uint64_t>& shared_cached) {
    // Map order decides which entry goes. The loop returns right after erasing, so the erased
    // iterator is never advanced.
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->first == except || (cached_only && it->second.state != CachedValue::State::Cached)) {
            continue;
        }
        if (it->second.state == CachedValue::State::Cached) {
            release_charge(*this, shared_cached, it->second.value->charge());
        }
        map.erase(it);
        return true;
    }
    return false;
}

// ---- the tracer's interning

std::vector<SharedValue> ValueInterning::snapshot_ids(std::span<const std::uint32_t> ids) {
    std::vector<SharedValue> values;
    NamedMutexGuard guard = lock_attached(table_mutex_);
    values.reserve(ids.size());
    for (std::uint32_t id : ids) {
        // Ids beyond the table's length are skipped without error.
        if (id < table_.size()) {
            values.push_back(SharedValue{id, table_.at(id)->encoded});
        }
    }
    return values;
}

std::vector<SharedValue> ValueInterning::snapshot_value_table_for_capture(TraceCapture& capture) {
    std::vector<std::uint32_t> ids = capture.published_value_ids();
    return snapshot_ids(ids);
}

ValueInterner& ValueInterning::current_interner() {
    ValueInterner& mine = interners_.current();
    if (!identity_.is_current_process()) [[unlikely]] {
        // The identity is refreshed before the cleanup, so later calls in the child skip it.
        identity_ = ProcessForkGeneration::capture();
        forget_parent_threads(mine);
    }
    return mine;
}

void ValueInterning::forget_parent_threads(ValueInterner& mine) {
    // Every interner is used under the interpreter lock, which this thread
    // holds; one that is borrowed belongs to a thread of this process that
    // waits for the table, and is left alone.
    interners_.for_each([&](ValueInterner& interner) {
        if (&interner == &mine || interner.borrowed) {
            return;
        }
        // Evicting the cached entries one by one returns their charges to the shared count. The
        // clear then drops the remaining seen and published entries.
        while (interner.evict_one(0, true, shared_cached_)) {
        }
        interner.map.clear();
        interner.cached_bytes = 0;
    });
}

std::size_t ValueInterning::interner_count() {
    std::size_t count = 0;
    interners_.for_each([&](ValueInterner&) { ++count; });
    return count;
}

std::size_t ValueInterning::table_size() {
    NamedMutexGuard guard = lock_attached(table_mutex_);
    return table_.size();
}

// ---- the encoder's side

StorageResult<void> ValueInterningContext::publish_value(std::uint32_t id, const SharedBytes& bytes) {
    return capture_->publish_value(id, bytes);
}

bool ValueInterningContext::writer_circuit_is_open() const noexcept { return capture_->writer_circuit_is_open(); }

Lookup ValueInterningContext::refused(const StorageError& error, std::string& message) {
    // Interning stays off for good. Only an open writer circuit makes the encode fail; otherwise
    // the value is simply written inline.
    interning_->turn_off();
    if (writer_circuit_is_open()) {
        message = error.message;
        return Lookup::Failed;
    }
    return Lookup::Inline;
}

Lookup ValueInterningContext::publish_cached(ValueInterner& interner, CachedValue& entry, ByteBuffer& out,
                                             std::string& message) {
    // The capture state is reached while the table mutex is held, matching the lock order frame
    // store, value table, capture state.
    NamedMutexGuard table = lock_attached(interning_->table_mutex_);
    std::optional<std::uint32_t> index = interning_->table_.insert_value(entry.value);
    if (!index) {
        // A full table turns interning off without failing the encode.
        interning_->turn_off();
        return Lookup::Inline;
    }
    StorageResult<void> published = publish_value(*index, entry.value->encoded);
    if (!published) {
        // Rolling back the insert keeps the table free of ids that no capture received.
        interning_->table_.remove_last(*index);
        return refused(published.error(), message);
    }
    // From here on the value counts against the table's charge, not the cache budgets.
    release_charge(interner, interning_->shared_cached_, entry.value->charge());
    entry.state = CachedValue::State::Published;
    entry.id = *index;
    write_value_reference(out, *index);
    return Lookup::Referenced;
}

Lookup ValueInterningContext::lookup_value(PyObject* object, ValueKind kind, std::span<const std::uint8_t> payload,
                                           ByteBuffer& out, std::string& message) {
    if (capture_ == nullptr || interning_ == nullptr) {
        return Lookup::Inline;
    }
    ValueInterner& interner = interning_->current_interner();
    Borrowed borrowed(interner);
    std::atomic<std::uint64_t>& shared = interning_->shared_cached_;
    const Fingerprint fingerprint = Fingerprint::of(kind, payload);
    const auto address = reinterpret_cast<std::uintptr_t>(object);

    auto it = interner.map.find(address);
    if (it == interner.map.end()) {
        // At 2,048 entries, some other entry is dropped first to make room.
        if (interner.map.size() >= INTERNER_ENTRIES) {
            interner.evict_one(address, false, shared);
        }
        interner.map.emplace(address, seen_entry(fingerprint));
        return Lookup::Inline;
    }
    CachedValue& entry = it->second;
    switch (entry.state) {
    case CachedValue::State::Seen:
        // Meeting the value a second time with the same fingerprint asks the encoder to cache it.
        // A different fingerprint replaces the stored one and starts over.
        if (entry.seen == fingerprint) {
            return Lookup::InlineAndCache;
        }
        entry.seen = fingerprint;
        return Lookup::Inline;
    case CachedValue::State::Cached:
        if (entry.value->kind != kind || entry.value->object.get() != object) {
            // remove erases the entry that `entry` refers to, so a fresh seen entry is inserted in
            // its place.
            interner.remove(address, shared);
            interner.map.emplace(address, seen_entry(fingerprint));
            return Lookup::Inline;
        }
        return publish_cached(interner, entry, out, message);
    case CachedValue::State::Published:
        if (entry.value->kind != kind || entry.value->object.get() != object) {
            interner.remove(address, shared);
            interner.map.emplace(address, seen_entry(fingerprint));
            return Lookup::Inline;
        }
        // The record may belong to another capture than the one that first
        // published the value: each capture gets it once.
        if (StorageResult<void> published = publish_value(entry.id, entry.value->encoded); !published) {
            return refused(published.error(), message);
        }
        write_value_reference(out, entry.id);
        return Lookup::Referenced;
    }
    // Reached only for a state outside the three handled above.
    return Lookup::Inline;
}

void ValueInterningContext::cache_current_value(PyObject* object, ValueKind kind, std::uint64_t payload_len,
                                                std::span<const std::uint8_t> encoded) {
    if (capture_ == nullptr || interning_ == nullptr) {
        return;
    }
    ensure(encoded.size() >= payload_len, "encoded msgpack value contains its payload");
    ValueInterner& interner = interning_->current_interner();
    Borrowed borrowed(interner);
    std::atomic<std::uint64_t>& shared = interning_->shared_cached_;
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    // This equals InternedValue::charge for the value built below. Example: a 5,000-byte payload
    // with a 3-byte header gives 5,003 + 5,000 = 10,003.
    const std::uint64_t charge = encoded.size() + payload_len;

    // Other cached entries of this thread are evicted until the per-thread budget fits. If none
    // are left, the value is not cached and its entry stays seen.
    while (interner.cached_bytes + charge > CACHE_BYTES) {
        if (!interner.evict_one(address, true, shared)) {
            return;
        }
    }
    std::uint64_t current = shared.load(std::memory_order_relaxed);
    for (;;) {
        // The reservation is written so that it cannot overflow. When the shared budget is short,
        // one of this thread's cached entries is evicted, which lowers the shared count, and the
        // load is retried.
        if (current <= CACHE_BYTES && charge <= CACHE_BYTES - current) {
            if (shared.compare_exchange_weak(current, current + charge, std::memory_order_relaxed)) {
                break;
            }
            continue;
        }
        if (!interner.evict_one(address, true, shared)) {
            return;
        }
        current = shared.load(std::memory_order_relaxed);
    }

    auto bytes = std::make_shared<ByteBuffer>(encoded.size());
    bytes->append(encoded);
    auto value = std::make_shared<InternedValue>();
    value->encoded = std::move(bytes);
    value->object = PyRef::borrow(object);
    value->header_len = encoded.size() - payload_len;
    value->kind = kind;
    // This thread's count grows only after the shared reservation succeeded, so the two counts
    // stay in step.
    interner.cached_bytes += charge;
    // The seen entry at this address, never evicted above because it was excluded, is switched to
    // cached in place.
    CachedValue& entry = interner.map[address];
    entry.state = CachedValue::State::Cached;
    entry.value = std::move(value);
}

}  // namespace vemo::values
