/*
 * Implements the shared code metadata map and the per-thread open-addressing view, and resolves a
 * code object's metadata through both. resolve_code_metadata asks the thread's view first, then
 * applies the filters and the plugin table. Excluded code becomes a marker in both maps; otherwise
 * the shared entry is taken or built, inserted into the shared map, and then remembered by the
 * thread's view. Every shared-map method holds the named mutex for its whole body, while the local
 * table is touched only by its own thread.
 */
#include "recording/code_metadata.h"

#include <utility>

#include "base/internal_error.h"
#include "recording/filters.h"
#include "recording/frame_lines.h"
#include "recording/frame_path.h"
#include "recording/plugins.h"
#include "runtime/config.h"
#include "support/gil_lock.h"

namespace vemo {

// An absent key gives an empty answer, and a PyRef entry is the excluded marker, reported with
// null metadata.
CodeMetadataLookup CodeMetadataCache::lookup(PyObject* code) {
    NamedMutexGuard lock = lock_attached(mutex_);
    auto it = entries_.find(code);
    if (it == entries_.end()) {
        return {};
    }
    if (const SharedCodeMetadata* full = std::get_if<SharedCodeMetadata>(&it->second)) {
        return CodeMetadataLookup{*full, false};
    }
    return CodeMetadataLookup{nullptr, true};
}

void CodeMetadataCache::add_excluded(PyObject* code) {
    NamedMutexGuard lock = lock_attached(mutex_);
    // Once MAX_EXCLUDED markers exist, further excluded code is not remembered here, though the
    // thread's view still remembers it. An existing entry, full or excluded, is left as it is, so
    // excluded_count_ counts each marker once.
    if (excluded_count_ >= MAX_EXCLUDED || entries_.contains(code)) {
        return;
    }
    // The marker holds a reference to the code object, so its address cannot be reused by another
    // code object while the marker is in the map.
    entries_.emplace(code, Entry(std::in_place_type<PyRef>, PyRef::borrow(code)));
    ++excluded_count_;
}

SharedCodeMetadata CodeMetadataCache::insert(SharedCodeMetadata metadata) {
    NamedMutexGuard lock = lock_attached(mutex_);
    const void* key = metadata->code.get();
    auto it = entries_.find(key);
    // If another thread inserted first, its entry wins and is returned, so every thread shares one
    // CodeEventMetadata, and one native-encoding flag, per code.
    if (it != entries_.end()) {
        if (const SharedCodeMetadata* full = std::get_if<SharedCodeMetadata>(&it->second)) {
            return *full;
        }
        // Known as excluded by another thread's older verdict: the full
        // entry (its code has plugins) takes its place.
        --excluded_count_;
        it->second = metadata;
        return metadata;
    }
    entries_.emplace(key, metadata);
    return metadata;
}

std::size_t CodeMetadataCache::size() {
    NamedMutexGuard lock = lock_attached(mutex_);
    return entries_.size();
}

std::size_t CodeMetadataCache::full_size() {
    NamedMutexGuard lock = lock_attached(mutex_);
    // Correct only because insert decrements excluded_count_ when a full entry replaces a marker.
    return entries_.size() - excluded_count_;
}

std::vector<std::string> CodeMetadataCache::python_serializer_code_paths() {
    NamedMutexGuard lock = lock_attached(mutex_);
    std::vector<std::string> paths;
    for (const auto& [key, entry] : entries_) {
        if (const SharedCodeMetadata* full = std::get_if<SharedCodeMetadata>(&entry)) {
            // A relaxed load gives a snapshot; a flag that another thread clears at the same
            // moment may be missed.
            if (!(*full)->native_encoding->load(std::memory_order_relaxed)) {
                paths.push_back((*full)->relative_path);
            }
        }
    }
    return paths;
}

LocalCodeMetadata::Entry& LocalCodeMetadata::slot_for(const void* key) {
    // Grows before inserting, so the table is at most half full. With capacity 64, inserting at
    // size 32 gives 66 > 64 and the table grows to 128. An empty slot therefore always remains,
    // and that empty slot ends the probe loops here and in find.
    if ((size_ + 1) * 2 > capacity_) {
        const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
        // Only the Slots move. Each Entry keeps its heap address, so last_entry_ and the names and
        // view pointers already handed out stay valid.
        std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
        const std::size_t old_capacity = std::exchange(capacity_, capacity);
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (old[i].key != nullptr) {
                // Reinserts each entry by linear probing under the new mask; position already uses
                // the updated capacity_.
                std::size_t j = position(old[i].key);
                while (slots_[j].key != nullptr) {
                    j = (j + 1) & (capacity_ - 1);
                }
                slots_[j] = std::move(old[i]);
            }
        }
    }
    // Returns the existing entry for a present key. Otherwise it claims the first empty slot with
    // a fresh, empty Entry, which the caller overwrites.
    for (std::size_t i = position(key);; i = (i + 1) & (capacity_ - 1)) {
        Slot& slot = slots_[i];
        if (slot.key == key) {
            return *slot.entry;
        }
        if (slot.key == nullptr) {
            slot.key = key;
            slot.entry = std::make_unique<Entry>();
            ++size_;
            return *slot.entry;
        }
    }
}

bool resolve_code_metadata(CodeMetadataCache& shared, LocalCodeMetadata& local, PyObject* code,
                           const FrameFilters& filters, const PluginTable& plugins, const FramePathCache& paths,
                           CodeMetadataRef& out) {
    // A hit in the thread's view, full or excluded, needs no lock and no Python calls.
    out = local.lookup(code);
    if (out.found()) {
        return true;
    }
    auto* code_object = reinterpret_cast<PyCodeObject*>(code);
    PyObject* file_name = code_object->co_filename;
    PyObject* co_name = code_object->co_name;
    ensure(file_name != nullptr, "Code objects always define co_filename");
    ensure(PyUnicode_Check(file_name), "`co_filename` is always a string");
    ensure(co_name != nullptr, "Code objects always define co_name");
    ensure(PyUnicode_Check(co_name), "`co_name` is always a string");
    std::string file_scratch;
    std::string_view file_text;
    if (!file_name_text(file_name, file_scratch, file_text)) {
        return false;
    }
    // Negative means failure with an exception set, 0 means the filters exclude the code, and 1
    // marks it included.
    const int included = include_frame_text(file_text, filters.include, filters.ignore);
    if (included < 0) {
        return false;
    }
    bool has_plugins = false;
    // The name is converted only when plugins exist, because a plugin can keep code that the
    // filters exclude.
    if (!plugins.empty()) {
        std::string name_scratch;
        std::string_view name_text;
        if (!file_name_text(co_name, name_scratch, name_text)) {
            return false;
        }
        has_plugins = plugins.has_processor_for(name_text, file_text);
    }
    // The shared map is not consulted on this path.
    if (included == 0 && !has_plugins) {
        shared.add_excluded(code);
        local.remember_excluded(code);
        out = CodeMetadataRef{nullptr, true};
        return true;
    }
    // An excluded marker here yields null metadata, so a full entry is built anyway, and insert
    // puts it in the marker's place.
    SharedCodeMetadata entry = shared.lookup(code).metadata;
    if (!entry) {
        auto metadata = std::make_shared<CodeEventMetadata>();
        metadata->code = PyRef::borrow(code);
        if (!utf8_of(co_name, metadata->co_name)) {
            return false;
        }
        PyObject* qualname = code_object->co_qualname;
        // A missing or non-str qualname leaves co_qualname empty.
        if (qualname != nullptr && PyUnicode_Check(qualname)) {
            metadata->co_qualname.emplace();
            if (!utf8_of(qualname, *metadata->co_qualname)) {
                return false;
            }
        }
        metadata->relative_path = paths.relative_path(file_text);
        // A null table fails the whole call with the exception set, and none of the partial
        // metadata is kept.
        metadata->lines = CodeLines::make(code);
        if (!metadata->lines) {
            return false;
        }
        metadata->included = included == 1;
        metadata->has_plugins = has_plugins;
        // If another thread inserted in the meantime, insert returns that entry and this one is
        // dropped.
        entry = shared.insert(std::move(metadata));
    }
    local.remember(code, std::move(entry));
    // Looked up again so that out points into the thread's view, with its names and view, rather
    // than at the local shared_ptr.
    out = local.lookup(code);
    return true;
}

}  // namespace vemo
