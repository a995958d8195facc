#include "values/repr_memo.h"

namespace vemo::values {

ReprMemo::~ReprMemo() {
    for (const Entry& entry : entries_) {
        Py_DECREF(entry.object);
        Py_XDECREF(entry.text.str);
    }
}

const MemoText* ReprMemo::find(PyObject* object) const {
    if (!index_.empty()) {
        auto it = index_.find(object);
        return it == index_.end() ? nullptr : &entries_[it->second].text;
    }
    for (const Entry& entry : entries_) {
        if (entry.object == object) {
            return &entry.text;
        }
    }
    return nullptr;
}

void ReprMemo::remember(PyObject* object, const MemoText& text) {
    if (full()) {
        return;
    }
    entries_.push(Entry{Py_NewRef(object), MemoText{Py_XNewRef(text.str), text.offset, text.size}});
    std::size_t count = entries_.size();
    if (count == INDEX_FROM) {
        index_.reserve(2 * INDEX_FROM);
        for (std::size_t i = 0; i < count; ++i) {
            index_.emplace(entries_[i].object, i);
        }
    } else if (count > INDEX_FROM) {
        index_.emplace(object, count - 1);
    }
}

}  // namespace vemo::values
