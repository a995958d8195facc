// The reprs one encoder has computed, keyed by object identity, so that an
// object met twice in one frame record is described once. Each entry holds
// the object (so its identity cannot be reused while the entry lives) and
// its text: a str, or a range of the memo's own text buffer, where reprs
// built natively are appended.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "base/byte_buffer.h"
#include "base/inline_stack.h"
#include "support/pyref.h"

namespace vemo::values {

// A repr text: a str (borrowed from its owner) or a range of the memo
// buffer.
struct MemoText {
    PyObject* str = nullptr;
    std::size_t offset = 0;
    std::size_t size = 0;
};

class ReprMemo {
public:
    static constexpr std::size_t MAX_ENTRIES = 1024;
    // A buffer that grew beyond this is freed rather than kept for reuse.
    static constexpr std::size_t KEPT_BUFFER_CAPACITY = 64 * 1024;
    static constexpr std::size_t INLINE_ENTRIES = 8;
    // Lookups scan the entries until there are this many; then an index is
    // built and kept up to date.
    static constexpr std::size_t INDEX_FROM = 17;

    // The text buffer's storage is taken from the calling thread's spare
    // when a text is first appended, so that records after the first reuse
    // it instead of allocating anew (and records without native reprs do
    // not touch it).
    ReprMemo() noexcept = default;
    ReprMemo(const ReprMemo&) = delete;
    ReprMemo& operator=(const ReprMemo&) = delete;
    ~ReprMemo();  // needs the interpreter lock; gives the buffer back, emptied

    const MemoText* find(PyObject* object) const;
    bool full() const noexcept { return entries_.size() >= MAX_ENTRIES; }
    std::size_t size() const noexcept { return entries_.size(); }

    // Remembers `text` for `object` (both gain a strong reference); ignored
    // when the memo is full.
    void remember(PyObject* object, const MemoText& text);

    // Where natively built texts are appended.
    ByteBuffer& buffer() noexcept {
        if (!buffer_taken_) [[unlikely]] {
            take_buffer();
        }
        return buffer_;
    }
    const ByteBuffer& buffer() const noexcept { return buffer_; }

private:
    struct Entry {
        PyObject* object;  // strong
        MemoText text;     // text.str strong when set
    };

    void take_buffer() noexcept;

    InlineStack<Entry, INLINE_ENTRIES> entries_;
    std::unordered_map<PyObject*, std::size_t> index_;
    ByteBuffer buffer_;
    bool buffer_taken_ = false;
};

}  // namespace vemo::values
