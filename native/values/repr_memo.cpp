#include "values/repr_memo.h"

#include <utility>

#include "base/initial_exec.h"

namespace vemo::values {

namespace {

// The calling thread's memo buffer storage between two memos. A memo made
// while another lives on the same thread (an encoder started from inside an
// encode) finds it empty and allocates its own, as before. SPARE points at
// the thread's storage once it exists, and is null again after the thread's
// exit destroyed it (SPARE_GONE).
constinit VEMO_INITIAL_EXEC thread_local ByteBuffer* SPARE = nullptr;
constinit VEMO_INITIAL_EXEC thread_local bool SPARE_GONE = false;

struct SpareOwner {
    ByteBuffer buffer;
    SpareOwner() { SPARE = &buffer; }
    ~SpareOwner() {
        SPARE = nullptr;
        SPARE_GONE = true;
    }
};

// The thread's spare buffer, or null while the thread is exiting.
ByteBuffer* spare_buffer() {
    if (SPARE == nullptr && !SPARE_GONE) [[unlikely]] {
        thread_local SpareOwner owner;
    }
    return SPARE;
}

ByteBuffer take_spare() noexcept {
    ByteBuffer* spare = spare_buffer();
    return spare != nullptr ? std::move(*spare) : ByteBuffer();
}

}  // namespace

void ReprMemo::take_buffer() noexcept {
    buffer_ = take_spare();
    buffer_taken_ = true;
}

ReprMemo::~ReprMemo() {
    for (const Entry& entry : entries_) {
        Py_DECREF(entry.object);
        Py_XDECREF(entry.text.str);
    }
    if (buffer_.capacity() != 0 && buffer_.capacity() <= KEPT_BUFFER_CAPACITY) {
        ByteBuffer* spare = spare_buffer();
        if (spare != nullptr && spare->capacity() == 0) {
            buffer_.clear();
            *spare = std::move(buffer_);
        }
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
