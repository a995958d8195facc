// Repr reuse: switches, counters, the per-thread cache and the decision made
// for each value (values/repr_reuse.h).

#include "values/repr_reuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/args.h"
#include "values/repr_certify.h"

namespace vemo::values {

namespace {

// ---------------------------------------------------------------------------
// Switches, counters and process-wide tables

std::atomic<bool> ENABLED{true};
std::atomic<bool> VERIFY{false};
std::atomic<bool> STATS{false};
std::atomic<bool> CONFIG_READ{false};
// The eval-frame function accepted last. repr_inner compares against it first, and it is only ever
// set to the canon's default evaluator.
std::atomic<_PyFrameEvalFunction> TRUSTED_EVAL_FRAME{nullptr};

// Indexes both COUNTERS and COUNTER_NAMES; COUNTER_COUNT must stay last, since it sizes both
// arrays.
enum Counter : std::size_t {
    verify_repr_ns,
    python_reprs,
    hits,
    deopts,
    misses,
    uncertifiable,
    pending_audits,
    negative_skips,
    cheap_skips,
    confirmations,
    changed_during_repr,
    oversized,
    inserted,
    evicted,
    context_refusals,
    verify_checks,
    verify_mismatches,
    hit_validate_ns,
    deopt_validate_ns,
    record_ns,
    miss_repr_ns,
    avoided_ns,
    uncert_repr_ns,
    snapshot_dicts,
    COUNTER_COUNT,
};

// Must list the names in the enum's order; py_repr_reuse_stats uses them as dict keys.
constexpr std::array<const char*, COUNTER_COUNT> COUNTER_NAMES = {
    "verify_repr_ns", "python_reprs",     "hits",          "deopts",
    "misses",         "uncertifiable",    "pending_audits", "negative_skips",
    "cheap_skips",    "confirmations",    "changed_during_repr", "oversized",
    "inserted",       "evicted",          "context_refusals", "verify_checks",
    "verify_mismatches", "hit_validate_ns", "deopt_validate_ns", "record_ns",
    "miss_repr_ns",   "avoided_ns",       "uncert_repr_ns", "snapshot_dicts",
};

// Relaxed atomics: each counter is exact on its own, but a snapshot taken while other threads
// count may not agree across counters.
std::array<std::atomic<std::uint64_t>, COUNTER_COUNT> COUNTERS{};

void count(Counter c, std::uint64_t n = 1) noexcept { COUNTERS[c].fetch_add(n, std::memory_order_relaxed); }

// Each behind its own mutex; the mutexes are never held while Python code
// runs.
std::mutex REASONS_LOCK;
// Uncertifiable outcomes by reason, filled only while STATS is on.
std::map<std::string, std::uint64_t> REASONS;
std::mutex MISMATCHES_LOCK;
// The text of the first MAX_MISMATCHES mismatches; later ones are only counted and printed.
std::vector<std::string> MISMATCHES;
constexpr std::size_t MAX_MISMATCHES = 20;
std::mutex PER_TYPE_LOCK;
// Per type name: columns 0 to 7 hold a count and total nanoseconds for each outcome from HIT to
// NOT_REUSED, and column 10 holds the nanoseconds hits avoided.
std::map<std::string, std::array<std::uint64_t, 11>> PER_TYPE;

// Eviction starts once a cache holds more entries than this or more than MAX_WORDS words.
constexpr std::size_t MAX_ENTRIES = 8191;          // more than this: evict
constexpr std::uint64_t MAX_WORDS = 4194303;       // more than this: evict
constexpr std::uint64_t MAX_ENTRY_WORDS = 131072;  // larger entries are refused
// The backoff table is emptied wholesale once it grows past this, and likewise the negative-type
// table on reaching MAX_NEGATIVE_TYPES.
constexpr std::size_t MAX_BACKOFF_KEYS = 16383;
constexpr std::size_t MAX_NEGATIVE_TYPES = 16384;
constexpr std::size_t CUT_BYTES = 400;

// steady_clock is monotonic, so the differences taken from it are never negative.
std::uint64_t now_ns() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A switch variable: on for a one-character value other than "0" or any
// longer value.
bool switch_on(const char* value) noexcept {
    if (value == nullptr) {
        return false;
    }
    std::size_t n = std::strlen(value);
    // Per this rule, null, "" and "0" are off, while "1", "false" and "00" are on.
    return n >= 2 || (n == 1 && value[0] != '0');
}

void read_config() {
    // The environment is read at most once per process, so values set later through
    // py_repr_reuse_configure are not overwritten by it.
    if (CONFIG_READ.exchange(true)) {
        return;
    }
    const char* reuse = std::getenv("VEMO_REPR_REUSE");
    // Only exactly "0" disables reuse; unlike the other switches, an empty value leaves it on.
    if (reuse != nullptr && std::strcmp(reuse, "0") == 0) {
        ENABLED.store(false);
    }
    VERIFY.store(switch_on(std::getenv("VEMO_REPR_REUSE_VERIFY")));
    STATS.store(switch_on(std::getenv("VEMO_REPR_REUSE_STATS")));
}

// Reported as enabled only when the switch is on and the canon has been built.
bool active() noexcept { return ENABLED.load(std::memory_order_relaxed) && canon() != nullptr; }

// Keeps the cyclic collector, which may run finalizers, from running in this scope. PyGC_Disable
// returns the prior state, so the collector is re-enabled only if it was on before.
struct GcOff {
    int was = PyGC_Disable();
    ~GcOff() {
        if (was) {
            PyGC_Enable();
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The per-thread cache

struct ReprEntry {
    // Holds a str built from the real repr's characters; it is returned on hits.
    PyRef text;
    Guards guards;
    // The real repr's time, credited to avoided_ns on each hit.
    std::uint64_t cost_ns = 0;
    // Recency stamp from cache.tick; it is refreshed on hits, and eviction drops the lowest first.
    std::uint64_t tick = 0;
    std::uint64_t words = 0;
    // Graph depth from recording; context_ok needs headroom scaled by it before the entry is used.
    std::uint32_t depth = 0;
    // Set only when a re-recording produced the same text as the previous entry; unconfirmed
    // entries are never served.
    bool confirmed = false;
};

// Per (address, type) skip state: countdown is the number of upcoming misses that go plain, and
// strikes saturates at 255.
struct Backoff {
    std::uint16_t countdown = 0;
    std::uint8_t strikes = 0;
};

struct PairHash {
    std::size_t operator()(const std::pair<const void*, const void*>& key) const noexcept {
        auto a = reinterpret_cast<std::uintptr_t>(key.first);
        auto b = reinterpret_cast<std::uintptr_t>(key.second);
        // Mixes both pointers: the first times 31, plus the second shifted right by 4.
        return std::hash<std::uintptr_t>()(a * 31 + (b >> 4));
    }
};

// Caches a known-uncertifiable verdict for a type. It stays valid while the version tag and the
// function's code object are unchanged; function and code hold no references.
struct NegativeType {
    std::uint32_t version = 0;
    PyObject* function = nullptr;  // identity only
    PyObject* code = nullptr;      // identity only
};

// Cache state for one thread slot. Entries are keyed by the value's address, and the key gains no
// reference here. Entries removed while the cache may be in use go to deferred, and their
// references drop only in release_deferred.
struct ReprCache {
    std::uint64_t token = 0;  // the OS thread it serves
    std::uint64_t generation = 0;
    bool borrowed = false;
    std::unordered_map<PyObject*, ReprEntry> entries;
    std::unordered_map<std::pair<const void*, const void*>, Backoff, PairHash> backoff;
    std::unordered_map<PyTypeObject*, NegativeType> negative_types;
    std::uint64_t tick = 0;
    std::uint64_t words = 0;
    Rec rec;
    std::vector<ReprEntry> deferred;

    // Entries are moved to deferred rather than destroyed, so their references are not dropped
    // mid-operation.
    void clear_all() {
        for (auto& [address, entry] : entries) {
            deferred.push_back(std::move(entry));
        }
        entries.clear();
        backoff.clear();
        negative_types.clear();
        words = 0;
    }
};

ReprReuseCaches::ReprReuseCaches() = default;
ReprReuseCaches::~ReprReuseCaches() = default;

ReprCache& ReprReuseCaches::current() {
    ReprCache& cache = slots_.current();
    const std::uint64_t token = current_os_thread_token();
    // A token mismatch on an unborrowed slot means the slot last served another OS thread, so
    // everything, including deferred, is dropped.
    if (cache.token != token && !cache.borrowed) {
        // The slot served a thread that has gone.
        cache.clear_all();
        cache.deferred.clear();
        cache.token = token;
    }
    return cache;
}

void ReprReuseCaches::release() {
    // Bumping the generation makes every thread's cache clear itself on its next repr_inner. The
    // calling thread's cache is cleared now, unless it is borrowed.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    ReprCache& cache = current();
    if (!cache.borrowed) {
        cache.clear_all();
        cache.deferred.clear();
        cache.generation = generation();
    }
}

namespace {

// Marks the cache borrowed for a scope: a repr on this thread meanwhile
// (from code that the repr runs) takes the plain path.
struct Borrow {
    // While borrowed, repr_inner sends any repr on this thread down the plain path, and current()
    // does not reset the slot.
    explicit Borrow(ReprCache& cache) : cache(cache) { cache.borrowed = true; }
    ~Borrow() { cache.borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ReprCache& cache;
};

// Frees what the cache put aside once it is no longer borrowed.
void release_deferred(ReprCache& cache) {
    // The vector is moved out before being freed, so a reference drop that re-enters the cache and
    // pushes to deferred does not touch the vector being destroyed.
    std::vector<ReprEntry> dropped = std::move(cache.deferred);
    cache.deferred.clear();
    dropped.clear();
}

// The calling thread can run the real repr of a graph `depth` levels deep,
// and no repr of this thread is in progress.
bool context_ok(std::uint32_t depth) {
    PyThreadState* tstate = PyThreadState_Get();
    // The needed headroom grows with depth: depth 0 asks for 64 and 16, and depth 10 for 144 and
    // 36.
    if (!compat::recursion_headroom(tstate, static_cast<int>(8 * depth + 64), static_cast<int>(2 * depth + 16))) {
        return false;
    }
    PyObject* dict = PyThreadState_GetDict();
    // With no thread-state dict, no repr of this thread can be registered as in progress.
    if (dict == nullptr) {
        return true;
    }
    // Only an exact dict with str keys is accepted, so the lookup below compares str keys only.
    if (!PyDict_CheckExact(dict)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    // CPython's Py_ReprEnter keeps the objects under repr on this thread in a list under this key;
    // a non-empty list means a repr is in progress.
    PyObject* in_progress = PyDict_GetItemString(dict, "Py_Repr");
    if (in_progress == nullptr) {
        return true;
    }
    return PyList_CheckExact(in_progress) && PyList_GET_SIZE(in_progress) == 0;
}

void strike(ReprCache& cache, PyObject* value) {
    // Keyed by type as well, so a different-typed object reusing the address gets its own record.
    std::pair<const void*, const void*> key{value, Py_TYPE(value)};
    auto found = cache.backoff.find(key);
    if (found == cache.backoff.end()) {
        if (cache.backoff.size() > MAX_BACKOFF_KEYS) {
            cache.backoff.clear();
        }
        found = cache.backoff.emplace(key, Backoff{}).first;
    }
    Backoff& b = found->second;
    if (b.strikes < 255) {
        ++b.strikes;
    }
    // The countdown doubles with each strike up to 64: the first strike skips 2 misses, the second
    // 4, and the sixth or later 64.
    b.countdown = static_cast<std::uint16_t>(1u << std::min<unsigned>(b.strikes, 6));
}

// Moves the entry to deferred and subtracts its words; a missing address is ignored.
void take_out(ReprCache& cache, PyObject* address) {
    auto found = cache.entries.find(address);
    if (found != cache.entries.end()) {
        cache.words -= found->second.words;
        cache.deferred.push_back(std::move(found->second));
        cache.entries.erase(found);
    }
}

void evict(ReprCache& cache) {
    // Nothing happens while both limits are met.
    if (cache.entries.size() <= MAX_ENTRIES && cache.words <= MAX_WORDS) {
        return;
    }
    std::vector<std::pair<std::uint64_t, PyObject*>> order;
    order.reserve(cache.entries.size());
    for (const auto& [address, entry] : cache.entries) {
        order.emplace_back(entry.tick, address);
    }
    // Oldest tick first, with ties ordered by address, so the order is fully determined.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first
                                  : reinterpret_cast<std::uintptr_t>(a.second) < reinterpret_cast<std::uintptr_t>(b.second);
    });
    const std::size_t quarter = order.size() / 4;
    std::size_t removed = 0;
    for (const auto& [tick, address] : order) {
        // Removes at least a quarter plus one, then keeps going until both limits are met: with
        // 8192 entries, at least 2049 go.
        if (removed > quarter && cache.entries.size() <= MAX_ENTRIES && cache.words <= MAX_WORDS) {
            break;
        }
        take_out(cache, address);
        ++removed;
    }
    count(evicted, removed);
}

std::uint64_t entry_words(PyObject* text, const Guards& guards) {
    // Half the text length plus each guard's estimate: a 100-character text with two guards of 4
    // words costs 50 + 8 = 58.
    std::uint64_t words = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text)) / 2;
    for (const Guard& g : guards) {
        words += guard_words(g);
    }
    return words;
}

// `text` (UTF-8) cut to 400 bytes at a character boundary, quoted.
std::string quoted(const char* data, std::size_t size) {
    bool cut = size > CUT_BYTES;
    if (cut) {
        size = CUT_BYTES;
        // Backs off continuation bytes (10xxxxxx) so the cut falls before a lead byte. A 3-byte
        // character at bytes 398 to 400 is cut at 398, and data[400] is readable because size was
        // over 400.
        while (size > 0 && (static_cast<unsigned char>(data[size]) & 0xC0) == 0x80) {
            --size;
        }
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char ch = static_cast<unsigned char>(data[i]);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch < 0x20 || ch == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    out += '"';
    if (cut) {
        out += "...";
    }
    return out;
}

std::string quoted_str(PyObject* text) {
    Py_ssize_t n = 0;
    // backslashreplace turns characters UTF-8 cannot carry into escapes; any remaining failure
    // shows as "?".
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return "\"?\"";
    }
    n = PyBytes_GET_SIZE(bytes.get());
    return quoted(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(n));
}

// Each mismatch is printed to stderr, appended to the file named by VEMO_REPR_REUSE_VERIFY_LOG
// when set, and kept for stats while fewer than MAX_MISMATCHES are kept.
void report_mismatch(PyObject* value, PyObject* cached, PyObject* real, PyObject* error) {
    count(verify_mismatches);
    std::string text = Py_TYPE(value)->tp_name;
    text += ": cached " + quoted_str(cached) + " != real ";
    if (real == nullptr) {
        std::string error_text = "?";
        if (error != nullptr) {
            PyRef shown = PyRef::steal(PyObject_Repr(error));
            if (shown) {
                error_text = quoted_str(shown.get());
                // Drops the surrounding quotes that quoted_str added.
                error_text = error_text.substr(1, error_text.size() - 2);
            } else {
                PyErr_Clear();
            }
        }
        text += "raised " + error_text;
    } else {
        text += quoted_str(real);
    }
    std::string line = "vemo repr reuse MISMATCH " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (const char* path = std::getenv("VEMO_REPR_REUSE_VERIFY_LOG"); path != nullptr && *path != '\0') {
        // The file is opened and closed for each mismatch; the write result is ignored.
        int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ssize_t written = ::write(fd, line.data(), line.size());
            (void)written;
            ::close(fd);
        }
    }
    std::lock_guard<std::mutex> lock(MISMATCHES_LOCK);
    if (MISMATCHES.size() < MAX_MISMATCHES) {
        MISMATCHES.push_back(std::move(text));
    }
}

// Outcomes for the per-type figures.
enum Outcome { NONE = 0, HIT = 1, DEOPT = 2, MISS = 3, NOT_REUSED = 4 };

PyObject* plain_repr(PyObject* value) { return PyObject_Repr(value); }

// Records, runs the real repr and stores the entry (steps 7 and 8).
PyObject* record_and_repr(ReprCache& cache, PyObject* value) {
    std::uint64_t start = now_ns();
    std::optional<Guards> guards;
    std::uint32_t depth = 0;
    // Held while recording, so a repr the recording triggers on this thread takes the plain path.
    // It is optional so it can be dropped around the real repr and taken again.
    std::optional<Borrow> borrow(std::in_place, cache);
    // When the context is refused, no guards exist, so the real repr still runs but nothing is
    // stored.
    if (!context_ok(0)) {
        count(context_refusals);
    } else {
        GcOff gc;
        std::lock_guard<std::mutex> lock(verdicts_lock());
        cache.rec.reset();
        // Recorded keeps guards and depth. Pending queues audits and stores nothing, while Failed
        // is tallied by reason under STATS and struck.
        RecordResult result = cache.rec.record(value);
        count(snapshot_dicts, cache.rec.snapshot_dicts());
        switch (result) {
        case RecordResult::Recorded:
            guards = cache.rec.take_guards();
            depth = cache.rec.depth();
            break;
        case RecordResult::Pending:
            count(pending_audits);
            break;
        case RecordResult::Failed:
            count(uncertifiable);
            if (STATS.load(std::memory_order_relaxed)) {
                std::lock_guard<std::mutex> reasons(REASONS_LOCK);
                ++REASONS[cache.rec.reason() ? cache.rec.reason() : "?"];
            }
            strike(cache, value);
            break;
        }
    }
    // Pending audits are taken out now and run only after the entry is stored and the borrow ends.
    std::vector<PyRef> pending = std::move(cache.rec.pending());
    cache.rec.pending().clear();
    // The real repr runs Python code and may repr nested values, which may use the cache normally.
    borrow.reset();
    count(record_ns, now_ns() - start);

    start = now_ns();
    PyRef text = PyRef::steal(plain_repr(value));
    const std::uint64_t elapsed = now_ns() - start;
    borrow.emplace(cache);
    if (!guards || !text) {
        count(uncert_repr_ns, elapsed);
    } else {
        count(miss_repr_ns, elapsed);
        bool hold = false;
        // A result that is not an exact str, such as a str subclass, is not stored and earns a
        // strike.
        if (Py_TYPE(text.get()) != &PyUnicode_Type) {
            count(cheap_skips);
            strike(cache, value);
        } else {
            GcOff gc;
            // Rechecked after the repr: if the repr changed any guarded state, the text may not
            // match the recorded graph, so nothing is stored.
            hold = all_hold(*guards);
            if (!hold) {
                count(changed_during_repr);
                strike(cache, value);
            }
        }
        if (hold) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
            PyRef copy = PyRef::steal(
                PyUnicode_FromKindAndData(PyUnicode_KIND(text.get()), PyUnicode_DATA(text.get()), n));
            if (!copy) {
                PyErr_Clear();
                strike(cache, value);
            } else {
                // A first insert stays unconfirmed. The next repr whose guards hold re-records,
                // and the new entry is confirmed only if its text equals the old one, so at least
                // two equal records precede any hit.
                bool confirmed = false;
                auto old = cache.entries.find(value);
                if (old != cache.entries.end()) {
                    confirmed = PyUnicode_Compare(old->second.text.get(), copy.get()) == 0;
                    if (PyErr_Occurred()) {
                        PyErr_Clear();
                        confirmed = false;
                    }
                    take_out(cache, value);
                }
                std::uint64_t words = entry_words(copy.get(), *guards);
                // Refused entries also strike, so the same value backs off before being recorded
                // again.
                if (words > MAX_ENTRY_WORDS) {
                    count(oversized);
                    strike(cache, value);
                } else {
                    ReprEntry entry;
                    entry.text = std::move(copy);
                    entry.guards = std::move(*guards);
                    entry.cost_ns = elapsed;
                    entry.tick = ++cache.tick;
                    entry.words = words;
                    entry.depth = depth;
                    entry.confirmed = confirmed;
                    cache.entries.emplace(value, std::move(entry));
                    cache.words += words;
                    count(inserted);
                    // Runs after the insert, so the new entry, having the highest tick, is evicted
                    // last.
                    evict(cache);
                }
            }
        }
    }
    borrow.reset();
    bool audited = true;
    if (!pending.empty()) {
        // The repr's exception is set aside while audits run. It is restored if they pass and
        // dropped if an audit fails, whose own error then stands.
        PyObject* raised = text ? nullptr : PyErr_GetRaisedException();
        audited = process_audits(pending);
        if (raised != nullptr) {
            if (audited) {
                PyErr_SetRaisedException(raised);
            } else {
                Py_DECREF(raised);
            }
        }
    }
    // Runs after the borrow ends, so reference drops from removed entries can run Python code
    // outside guarded sections.
    release_deferred(cache);
    if (!audited) {
        return nullptr;  // an error that is not an Exception, raised by the audit
    }
    return text.release();
}

PyObject* repr_inner(ReprReuseCaches& caches, PyObject* value, Outcome& outcome, std::uint64_t& avoided) {
    PyTypeObject* type = Py_TYPE(value);
    const Canon* c = canon();
    // Only types whose tp_repr is the canon's python_repr_slot qualify; everything else is a plain
    // repr and untallied.
    if (!ENABLED.load(std::memory_order_relaxed) || c == nullptr || type->tp_repr != c->python_repr_slot) {
        return plain_repr(value);
    }
    _PyFrameEvalFunction eval = compat::eval_frame_function();
    if (eval != TRUSTED_EVAL_FRAME.load(std::memory_order_relaxed)) {
        // Any evaluator other than the canon's default goes plain; the default is remembered so
        // later calls match at the first comparison.
        if (eval != c->default_eval_frame) {
            return plain_repr(value);
        }
        TRUSTED_EVAL_FRAME.store(eval, std::memory_order_relaxed);
    }
    count(python_reprs);
    outcome = NOT_REUSED;
    ReprCache& cache = caches.current();
    // A repr on this thread is being recorded or checked, so nested reprs go plain.
    if (cache.borrowed) {
        return plain_repr(value);
    }
    // release() ran since this cache was last synced.
    if (cache.generation != caches.generation()) {
        cache.clear_all();
        cache.generation = caches.generation();
    }
    auto found = cache.entries.find(value);
    if (found == cache.entries.end()) {
        std::pair<const void*, const void*> key{value, type};
        // Each skip uses up one count: after a first strike, the next two misses go plain and the
        // third records.
        if (auto b = cache.backoff.find(key); b != cache.backoff.end() && b->second.countdown > 0) {
            --b->second.countdown;
            count(negative_skips);
            release_deferred(cache);
            return plain_repr(value);
        }
        // A tag of 0 is never matched. A stored verdict also needs the same function still holding
        // the same code object.
        if (type->tp_version_tag != 0) {
            auto negative = cache.negative_types.find(type);
            if (negative != cache.negative_types.end() && negative->second.version == type->tp_version_tag &&
                PyFunction_Check(negative->second.function) &&
                PyFunction_GET_CODE(negative->second.function) == negative->second.code) {
                count(negative_skips);
                release_deferred(cache);
                return plain_repr(value);
            }
        }
        bool plain_dicts = true;
        // Every heap type in the MRO must keep an exact dict with only str keys, so the lookup
        // below compares only str keys; static types are skipped.
        if (PyObject* mro = type->tp_mro; mro != nullptr && PyTuple_Check(mro)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && plain_dicts; ++i) {
                auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
                if (base->tp_flags & Py_TPFLAGS_HEAPTYPE) {
                    PyObject* dict = base->tp_dict;
                    if (dict == nullptr || !PyDict_CheckExact(dict)) {
                        plain_dicts = false;
                        break;
                    }
                    Py_ssize_t pos = 0;
                    PyObject *k = nullptr, *v = nullptr;
                    while (PyDict_Next(dict, &pos, &k, &v)) {
                        if (!PyUnicode_CheckExact(k)) {
                            plain_dicts = false;
                            break;
                        }
                    }
                }
            }
        }
        if (plain_dicts) {
            PyObject* function = compat::type_lookup(type, c->name_repr);
            // Only plain Python functions are checked against the recorded verdicts, under
            // verdicts_lock.
            if (function != nullptr && Py_TYPE(function) == &PyFunction_Type) {
                PyObject* code = PyFunction_GET_CODE(function);
                bool negative = false;
                {
                    std::lock_guard<std::mutex> lock(verdicts_lock());
                    negative = known_uncertifiable(code);
                }
                if (negative) {
                    count(negative_skips);
                    if (type->tp_version_tag != 0) {
                        if (cache.negative_types.size() >= MAX_NEGATIVE_TYPES) {
                            cache.negative_types.clear();
                        }
                        // The verdict is remembered only for types with a valid version tag.
                        cache.negative_types[type] = NegativeType{type->tp_version_tag, function, code};
                    }
                    release_deferred(cache);
                    return plain_repr(value);
                }
            }
        }
        count(misses);
        outcome = MISS;
        return record_and_repr(cache, value);
    }

    ReprEntry& entry = found->second;
    // A hit still needs the recursion headroom and repr state that the entry's depth requires.
    if (!context_ok(entry.depth)) {
        count(context_refusals);
        release_deferred(cache);
        return plain_repr(value);
    }
    bool hold = false;
    std::uint64_t start = now_ns();
    {
        GcOff gc;
        // Borrowed while guards are read, so any repr they trigger on this thread goes plain.
        Borrow borrow(cache);
        hold = all_hold(entry.guards);
    }
    const bool stats = STATS.load(std::memory_order_relaxed);
    if (hold && entry.confirmed) {
        if (stats) {
            count(hit_validate_ns, now_ns() - start);
        }
        // A served hit refreshes the tick, so hot entries survive eviction.
        entry.tick = ++cache.tick;
        count(hits);
        count(avoided_ns, entry.cost_ns);
        avoided = entry.cost_ns;
        outcome = HIT;
        // A new reference for the caller, taken from the entry's str.
        PyRef cached = PyRef::borrow(entry.text.get());
        if (!VERIFY.load(std::memory_order_relaxed)) {
            release_deferred(cache);
            return cached.release();
        }
        // Verify mode still runs the real repr and returns its result, so output matches a plain
        // repr; a cached text that differs is reported and its entry dropped.
        count(verify_checks);
        std::uint64_t verify_start = now_ns();
        PyRef real = PyRef::steal(plain_repr(value));
        count(verify_repr_ns, now_ns() - verify_start);
        bool same = real && Py_TYPE(real.get()) == &PyUnicode_Type &&
                    PyUnicode_Compare(real.get(), cached.get()) == 0;
        // PyUnicode_Compare may fail; any such error is cleared and counts as a mismatch.
        if (PyErr_Occurred() && real) {
            PyErr_Clear();
            same = false;
        }
        if (!same) {
            // An exception from the real repr is fetched for the report, then restored so the
            // caller still receives it.
            PyObject* raised = real ? nullptr : PyErr_GetRaisedException();
            report_mismatch(value, cached.get(), real.get(), raised);
            if (raised != nullptr) {
                PyErr_SetRaisedException(raised);
            }
            take_out(cache, value);
        }
        release_deferred(cache);
        return real.release();
    }
    // The guards hold but the entry is unconfirmed: recording again decides confirmation.
    if (hold) {
        count(confirmations);
        outcome = MISS;
        return record_and_repr(cache, value);
    }
    if (stats) {
        count(deopt_validate_ns, now_ns() - start);
    }
    count(deopts);
    // A failed guard means the state changed, so the entry is dropped and the value recorded
    // afresh.
    take_out(cache, value);
    outcome = DEOPT;
    return record_and_repr(cache, value);
}

}  // namespace

PyObject* reuse_repr(ReprReuseCaches& caches, PyObject* value) {
    // Without STATS, nothing is timed or tallied per type.
    if (!STATS.load(std::memory_order_relaxed)) {
        Outcome outcome = NONE;
        std::uint64_t avoided = 0;
        return repr_inner(caches, value, outcome, avoided);
    }
    Outcome outcome = NONE;
    std::uint64_t avoided = 0;
    const std::uint64_t start = now_ns();
    PyObject* result = repr_inner(caches, value, outcome, avoided);
    const std::uint64_t elapsed = now_ns() - start;
    // NONE means repr_inner left before counting, for example when disabled or under a foreign
    // evaluator, so no row is touched.
    if (outcome != NONE) {
        std::lock_guard<std::mutex> lock(PER_TYPE_LOCK);
        auto& row = PER_TYPE[Py_TYPE(value)->tp_name];
        // HIT lands in columns 0 and 1, DEOPT in 2 and 3, MISS in 4 and 5, and NOT_REUSED in 6 and
        // 7.
        const std::size_t at = 2 * (static_cast<std::size_t>(outcome) - 1);
        row[at] += 1;
        row[at + 1] += elapsed;
        if (outcome == HIT) {
            row[10] += avoided;
        }
    }
    return result;
}

bool repr_reuse_preload() {
    read_config();
    // With reuse disabled, the canon is never built and the call still succeeds; only a failed
    // build returns false.
    if (!ENABLED.load()) {
        return true;
    }
    if (!build_canon()) {
        return false;
    }
    if (const Canon* c = canon()) {
        TRUSTED_EVAL_FRAME.store(c->default_eval_frame);
    }
    return true;
}

PyObject* py_repr_reuse_configure(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"enabled", "verify", "stats", nullptr};
    PyObject* enabled = Py_None;
    PyObject* verify = Py_None;
    PyObject* stats = Py_None;
    if (!parse_args(args, kwargs, "|OOO:_repr_reuse_configure", keywords, &enabled, &verify, &stats)) {
        return nullptr;
    }
    std::array<std::pair<PyObject*, std::atomic<bool>*>, 3> switches{
        {{enabled, &ENABLED}, {verify, &VERIFY}, {stats, &STATS}}};
    std::array<int, 3> values{};
    // All truth values are taken first, so a failing conversion returns before any switch changes.
    for (std::size_t i = 0; i < switches.size(); ++i) {
        if (switches[i].first != Py_None) {
            values[i] = PyObject_IsTrue(switches[i].first);
            if (values[i] < 0) {
                return nullptr;
            }
        }
    }
    // The environment is read before the stores, so the arguments given here win over it; a None
    // argument leaves its switch alone.
    read_config();
    for (std::size_t i = 0; i < switches.size(); ++i) {
        if (switches[i].first != Py_None) {
            switches[i].second->store(values[i] != 0);
        }
    }
    Py_RETURN_NONE;
}

PyObject* py_repr_reuse_stats(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"reset", nullptr};
    int reset = 0;
    if (!parse_args(args, kwargs, "|p:_repr_reuse_stats", keywords, &reset)) {
        return nullptr;
    }
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) {
        return nullptr;
    }
    auto put = [&](const char* key, PyObject* value) {
        // put takes ownership of value; a null value, as from a failed allocation, makes it return
        // false.
        PyRef owned = PyRef::steal(value);
        return owned && PyDict_SetItemString(result.get(), key, owned.get()) == 0;
    };
    for (std::size_t i = 0; i < COUNTER_COUNT; ++i) {
        if (!put(COUNTER_NAMES[i], PyLong_FromUnsignedLongLong(COUNTERS[i].load(std::memory_order_relaxed)))) {
            return nullptr;
        }
    }
    // enabled reports active(), so it is false until the canon exists even when the switch is on.
    if (!put("enabled", PyBool_FromLong(active())) || !put("verify", PyBool_FromLong(VERIFY.load()))) {
        return nullptr;
    }
    PyRef reasons = PyRef::steal(PyDict_New());
    PyRef mismatches = PyRef::steal(PyList_New(0));
    PyRef per_type = PyRef::steal(PyDict_New());
    if (!reasons || !mismatches || !per_type) {
        return nullptr;
    }
    {
        // Each table is copied under its mutex and converted after unlocking, so no mutex is held
        // while Python objects are created.
        std::map<std::string, std::uint64_t> copy;
        {
            std::lock_guard<std::mutex> lock(REASONS_LOCK);
            copy = REASONS;
        }
        for (const auto& [reason, n] : copy) {
            PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(n));
            if (!number || PyDict_SetItemString(reasons.get(), reason.c_str(), number.get()) < 0) {
                return nullptr;
            }
        }
    }
    {
        std::vector<std::string> copy;
        {
            std::lock_guard<std::mutex> lock(MISMATCHES_LOCK);
            copy = MISMATCHES;
        }
        for (const std::string& text : copy) {
            PyRef item = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
            if (!item || PyList_Append(mismatches.get(), item.get()) < 0) {
                return nullptr;
            }
        }
    }
    {
        std::map<std::string, std::array<std::uint64_t, 11>> copy;
        {
            std::lock_guard<std::mutex> lock(PER_TYPE_LOCK);
            copy = PER_TYPE;
        }
        for (const auto& [name, row] : copy) {
            PyRef list = PyRef::steal(PyList_New(11));
            if (!list) {
                return nullptr;
            }
            for (std::size_t i = 0; i < row.size(); ++i) {
                PyObject* number = PyLong_FromUnsignedLongLong(row[i]);
                if (number == nullptr) {
                    return nullptr;
                }
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number);
            }
            if (PyDict_SetItemString(per_type.get(), name.c_str(), list.get()) < 0) {
                return nullptr;
            }
        }
    }
    if (!put("uncertifiable_reasons", reasons.release()) || !put("mismatch_examples", mismatches.release()) ||
        !put("per_type", per_type.release())) {
        return nullptr;
    }
    // The reset happens only after the result is fully built.
    if (reset) {
        {
            std::lock_guard<std::mutex> lock(PER_TYPE_LOCK);
            PER_TYPE.clear();
        }
        for (auto& counter : COUNTERS) {
            counter.store(0, std::memory_order_relaxed);
        }
        {
            std::lock_guard<std::mutex> lock(REASONS_LOCK);
            REASONS.clear();
        }
        std::lock_guard<std::mutex> lock(MISMATCHES_LOCK);
        MISMATCHES.clear();
    }
    return result.release();
}

}  // namespace vemo::values
