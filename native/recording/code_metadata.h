// The monitor's code event metadata cache: what every event of a code
// object needs (the filters' verdict, its relative path, names and line
// table) computed once per code object. A per-thread map, read without a
// lock, sits in front of the shared map; code the filters exclude is
// remembered by a small marker so the monitor can answer DISABLE at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/named_mutex.h"
#include "recording/module_names.h"
#include "support/pyref.h"

namespace vemo {

class CodeLines;
class FramePathCache;
class PluginTable;
struct FrameFilters;

// One recorded code object's metadata; immutable after creation but for
// the native-encoding flag.
struct CodeEventMetadata {
    PyRef code;  // keeps the code object, and so its address, alive
    std::string relative_path;
    std::string co_name;
    std::optional<std::string> co_qualname;
    std::shared_ptr<CodeLines> lines;
    bool included = false;
    bool has_plugins = false;
    // Cleared the first time a value of this code's frames needed the
    // encoder's default hook.
    std::shared_ptr<std::atomic<bool>> native_encoding = std::make_shared<std::atomic<bool>>(true);
    // Set while the monitor has instruction events switched on for the code
    // (line_events).
    mutable std::atomic<bool> instruction_events{false};

    CodeEventMetadata() = default;
    CodeEventMetadata(const CodeEventMetadata&) = delete;
    CodeEventMetadata& operator=(const CodeEventMetadata&) = delete;
};

using SharedCodeMetadata = std::shared_ptr<const CodeEventMetadata>;

// A code's "co_name" and "qualname" record entries, encoded once for the
// module name they were made with and kept by one thread. `module` holds
// that name (exactly a str) alive, so finding the same object again means
// the same text and the bytes can be copied as they are.
// The bytes are replaced only while no record being written uses them
// (values encoded after them may run code whose records meet another name).
// With them, the record's head for the last lines met: the "path" entry
// for that line followed by `bytes` (two lines, as a function's call and
// its return usually differ), replaced under the same rule. The
// instruction positions last found at a head's line (in the code's
// bytecode, which the code object keeps in place) are kept with it, so that
// a frame met again at one finds the head without looking its line up.
struct EncodedNames {
    // A head's line: the line, -1 for none, EMPTY for an unused slot.
    static constexpr std::int64_t EMPTY = INT64_MIN;
    struct Head {
        std::int64_t line = EMPTY;
        std::string bytes;
    };
    // An instruction position and the slot of the head for its line.
    struct Position {
        const void* at = nullptr;
        std::uint8_t head = 0;
    };
    static constexpr std::size_t POSITIONS = 4;

    PyRef module;
    ModuleNameSeen module_seen;  // where `module` was last found cached
    std::string bytes;       // "co_name" and its str, "qualname" and its str
    std::uint32_t users = 0;  // records being written that copied `bytes`' view
    Head heads[2];
    std::uint8_t last_head = 0;  // the slot used last (the other is replaced)
    Position positions[POSITIONS];
    std::uint8_t next_position = 0;  // the entry replaced next

    // The head kept for `position` (not null; then the slot used last), or
    // null.
    Head* head_at(const void* position) noexcept {
#pragma GCC unroll 4
        for (const Position& entry : positions) {
            if (entry.at == position) {
                last_head = entry.head;
                return &heads[last_head];
            }
        }
        return nullptr;
    }
    // The head kept for `line` (then the slot used last), or null.
    Head* head_for(std::int64_t line) noexcept {
        if (heads[last_head].line != line) {
            if (heads[last_head ^ 1].line != line) {
                return nullptr;
            }
            last_head ^= 1;
        }
        return &heads[last_head];
    }
    // Keeps `position` (not null) for the head used last, whose line it
    // is, in place of the position kept longest.
    void keep_position(const void* position) noexcept {
        positions[next_position] = Position{position, last_head};
        next_position = (next_position + 1) % POSITIONS;
    }
    // The slot not used last, emptied for a head at `line`, then the slot
    // used last. Only while no record being written uses the heads.
    Head& replace_head(std::int64_t line) noexcept {
        last_head ^= 1;
        for (Position& entry : positions) {
            if (entry.head == last_head) {
                entry.at = nullptr;
            }
        }
        Head& head = heads[last_head];
        head.line = line;
        head.bytes.clear();
        return head;
    }
    // The names `bytes` made for `module`, with every head emptied, under
    // the same rule.
    void replace_names(PyRef module_name, std::string_view names_bytes) {
        bytes.assign(names_bytes);
        module = std::move(module_name);
        module_seen = ModuleNameSeen{};
        for (Head& head : heads) {
            head.line = EMPTY;
        }
        for (Position& entry : positions) {
            entry.at = nullptr;
        }
    }
};

// What a tracer that caches per-code metadata hands the writer, so that
// nothing per code is recomputed per event.
struct CodeMetadataView {
    std::string_view relative_path;          // the code's path, without line
    std::optional<std::string_view> co_qualname;  // none: derived from the frame
    // Set while the code's values are known to encode natively; the writer
    // clears it when a value needed the encoder's fallback. May be null.
    std::atomic<bool>* native_encoding = nullptr;
    CodeLines* lines = nullptr;              // the code's line table, or null
    // Where this thread keeps the code's encoded "co_name" and "qualname"
    // entries, or null (then they are encoded per record).
    EncodedNames* names = nullptr;
};

// What the thread's view knows of a code object, borrowed from the view:
// valid until the view changes (the rest of one event). Absent (null, not
// excluded), excluded, or full.
struct CodeMetadataRef {
    const CodeEventMetadata* metadata = nullptr;
    bool excluded = false;
    // The thread's encoded names of a full entry (valid as `metadata`).
    EncodedNames* names = nullptr;
    // The writer's view of a full entry, with `names` (valid as `metadata`).
    const CodeMetadataView* view = nullptr;

    bool found() const noexcept { return excluded || metadata != nullptr; }
};

// A cache answer: absent (null metadata, not excluded), excluded, or full.
struct CodeMetadataLookup {
    SharedCodeMetadata metadata;
    bool excluded = false;

    bool found() const noexcept { return excluded || metadata != nullptr; }
};

// The shared map, behind the "code metadata cache" mutex.
class CodeMetadataCache {
public:
    static constexpr std::size_t MAX_EXCLUDED = 4096;

    CodeMetadataCache() = default;
    CodeMetadataCache(const CodeMetadataCache&) = delete;
    CodeMetadataCache& operator=(const CodeMetadataCache&) = delete;

    CodeMetadataLookup lookup(PyObject* code);
    // Remembers `code` as excluded while fewer than MAX_EXCLUDED are.
    void add_excluded(PyObject* code);
    // Inserts `metadata` unless an entry for its code exists; returns the
    // entry that is in the map afterwards.
    SharedCodeMetadata insert(SharedCodeMetadata metadata);

    std::size_t size();
    std::size_t full_size();
    // Relative paths of the entries whose native-encoding flag is cleared.
    std::vector<std::string> python_serializer_code_paths();

private:
    using Entry = std::variant<PyRef, SharedCodeMetadata>;  // excluded marker or full

    NamedMutex mutex_{"code metadata cache"};
    std::unordered_map<const void*, Entry> entries_;  // guarded by mutex_
    std::size_t excluded_count_ = 0;                  // guarded by mutex_
};

// One thread's view of the cache. Only its own thread touches it. Every
// event starts with a lookup here: an open-addressing table keyed by the
// code object's address (nothing is ever removed but all at once), whose
// entries do not move, so an entry's `names` stays where it is.
class LocalCodeMetadata {
public:
    LocalCodeMetadata() = default;
    LocalCodeMetadata(const LocalCodeMetadata&) = delete;
    LocalCodeMetadata& operator=(const LocalCodeMetadata&) = delete;

    CodeMetadataRef lookup(PyObject* code) const noexcept {
        const Entry* entry = find(code);
        if (entry == nullptr) {
            return {};
        }
        return CodeMetadataRef{entry->metadata.get(), entry->metadata == nullptr, &entry->names, &entry->view};
    }
    // True when the code is known here as excluded.
    bool excluded(PyObject* code) const noexcept {
        const Entry* entry = find(code);
        return entry != nullptr && entry->metadata == nullptr;
    }
    void remember_excluded(PyObject* code) { slot_for(code) = Entry{nullptr, PyRef::borrow(code), {}, {}}; }
    void remember(PyObject* code, SharedCodeMetadata metadata) {
        Entry& entry = slot_for(code);
        entry = Entry{std::move(metadata), {}, {}, {}};
        const CodeEventMetadata& md = *entry.metadata;
        entry.view = CodeMetadataView{md.relative_path, std::nullopt, md.native_encoding.get(), md.lines.get(),
                                      &entry.names};
        if (md.co_qualname) {
            entry.view.co_qualname = *md.co_qualname;
        }
    }
    // Needs the interpreter lock (releases code objects).
    void clear() noexcept {
        slots_.reset();
        capacity_ = 0;
        size_ = 0;
        last_key_ = nullptr;
        last_entry_ = nullptr;
    }
    std::size_t size() const noexcept { return size_; }

private:
    struct Entry {
        SharedCodeMetadata metadata;  // null: excluded
        // An excluded code object, kept alive so that its address cannot
        // be taken by another code object while it is remembered here
        // (full entries keep theirs through the metadata).
        PyRef code;
        // Filled by the frame writer on this thread's first record.
        mutable EncodedNames names;
        // What the frame writer is handed for the code (full entries).
        CodeMetadataView view;
    };
    struct Slot {
        const void* key = nullptr;
        std::unique_ptr<Entry> entry;
    };

    std::size_t position(const void* key) const noexcept {
        std::uint64_t k = reinterpret_cast<std::uintptr_t>(key);
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        return static_cast<std::size_t>(k) & (capacity_ - 1);
    }
    const Entry* find(const void* key) const noexcept {
        if (key == last_key_) [[likely]] {
            return last_entry_;
        }
        if (size_ == 0) {
            return nullptr;
        }
        for (std::size_t i = position(key);; i = (i + 1) & (capacity_ - 1)) {
            const Slot& slot = slots_[i];
            if (slot.key == key) {
                last_key_ = key;
                last_entry_ = slot.entry.get();
                return last_entry_;
            }
            if (slot.key == nullptr) {
                return nullptr;
            }
        }
    }
    // The entry for `key`, made (empty) when missing.
    Entry& slot_for(const void* key);

    std::unique_ptr<Slot[]> slots_;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t size_ = 0;
    // The entry found last (entries never move), which the next lookup
    // often wants again: a frame's exit follows its entry, a loop calls the
    // same code over and over.
    mutable const void* last_key_ = nullptr;
    mutable const Entry* last_entry_ = nullptr;
};

// A code object's metadata on this thread: from the thread's view, else
// from the shared map, else built now (the filters' verdict, plugins for its
// name, relative path, names and line table) and added to both. Code the
// filters exclude and no plugin wants is remembered as excluded. False with
// an exception set; broken code objects are internal errors.
bool resolve_code_metadata(CodeMetadataCache& shared, LocalCodeMetadata& local, PyObject* code,
                           const FrameFilters& filters, const PluginTable& plugins, const FramePathCache& paths,
                           CodeMetadataRef& out);

}  // namespace vemo
