/*
 * Keeps a mutex-guarded map from each code object to either its full shared metadata or a borrowed
 * marker saying the code is excluded. lookup reports which of the two it found, or an empty result
 * when neither is present. add_excluded records a marker, up to MAX_EXCLUDED of them. insert lets
 * a full entry replace a marker but keeps the first full entry that another thread stored.
 * excluded_count_ tracks the markers, so full_size can subtract them from the map size.
 */
#include "monitoring/code_metadata.h"

#include "support/gil_lock.h"

namespace vemo {

CodeMetadataLookup CodeMetadataCache::lookup(PyObject* code) {
    NamedMutexGuard lock = lock_attached(mutex_);
    auto it = entries_.find(code);
    if (it == entries_.end()) {
        return {};
    }
    if (const SharedCodeMetadata* full = std::get_if<SharedCodeMetadata>(&it->second)) {
        return CodeMetadataLookup{*full, false};
    }
    // An excluded marker gives null metadata with the second field set to true.
    return CodeMetadataLookup{nullptr, true};
}

void CodeMetadataCache::add_excluded(PyObject* code) {
    NamedMutexGuard lock = lock_attached(mutex_);
    if (excluded_count_ >= MAX_EXCLUDED || entries_.contains(code)) {
        return;
    }
    entries_.emplace(code, Entry(std::in_place_type<PyRef>, PyRef::borrow(code)));
    ++excluded_count_;
}

SharedCodeMetadata CodeMetadataCache::insert(SharedCodeMetadata metadata) {
    NamedMutexGuard lock = lock_attached(mutex_);
    const void* key = metadata->code.get();
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        if (const SharedCodeMetadata* full = std::get_if<SharedCodeMetadata>(&it->second)) {
            // Another thread's full entry stays and is returned, so every caller shares that one
            // object and the passed metadata is dropped.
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
    return entries_.size() - excluded_count_;
}

std::vector<std::string> CodeMetadataCache::python_serializer_code_paths() {
    NamedMutexGuard lock = lock_attached(mutex_);
    std::vector<std::string> paths;
    for (const auto& [key, entry] : entries_) {
        if (const SharedCodeMetadata* full = std::get_if<SharedCodeMetadata>(&entry)) {
            if (!(*full)->native_encoding->load(std::memory_order_relaxed)) {
                paths.push_back((*full)->relative_path);
            }
        }
    }
    return paths;
}

}  // namespace vemo
