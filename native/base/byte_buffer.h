// A growable byte buffer: the one buffer type that MessagePack writers,
// frame records, frame store arenas and the container builder share, so a
// record can be encoded straight into its final place.
//
// Growth is the only slow path and is kept out of line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace vemo {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            release_storage();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { release_storage(); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

    // Makes room for at least `capacity` bytes in total.
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) {
            reallocate(capacity);
        }
    }

    // Gives back the capacity beyond the bytes held (realloc shrinks in
    // place, without copying).
    void shrink_to_fit() {
        if (capacity_ > size_ && size_ != 0) {
            reallocate(size_);
        }
    }

    // Extends the buffer by `n` bytes and returns where they start; the
    // caller fills them.
    std::uint8_t* extend(std::size_t n) {
        if (capacity_ - size_ < n) [[unlikely]] {
            grow(n);
        }
        std::uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }

    // Makes room for `n` more bytes and returns where they start, without
    // counting them: a writer whose pieces have a known upper bound writes
    // them through the pointer and then counts what it wrote with commit().
    [[gnu::always_inline]] std::uint8_t* room(std::size_t n) {
        if (capacity_ - size_ < n) [[unlikely]] {
            grow(n);
        }
        return data_ + size_;
    }

    // Counts the bytes up to `end`, a position within the room last made.
    [[gnu::always_inline]] void commit(const std::uint8_t* end) noexcept {
        size_ = static_cast<std::size_t>(end - data_);
    }

    [[gnu::always_inline]] void push(std::uint8_t byte) {
        if (size_ == capacity_) [[unlikely]] {
            grow(1);
        }
        data_[size_++] = byte;
    }

    void append(const void* bytes, std::size_t n) {
        if (n != 0) {
            std::memcpy(extend(n), bytes, n);
        }
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void append(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }

    // append() for the short pieces of a record (keys of a few bytes), as
    // copy_short copies them.
    [[gnu::always_inline]] void append_short(const void* bytes, std::size_t n) {
        if (n > 16 || n == 0) [[unlikely]] {
            append(bytes, n);
            return;
        }
        copy_short(extend(n), bytes, n);
    }

    // Copies 1 to 16 bytes as two overlapping fixed-size words, which is
    // cheaper than a library copy of a length known only at run time.
    [[gnu::always_inline]] static void copy_short(std::uint8_t* at, const void* bytes, std::size_t n) noexcept {
        const auto* from = static_cast<const std::uint8_t*>(bytes);
        if (n >= 8) {
            copy_overlapping<std::uint64_t>(at, from, n);
        } else if (n >= 4) {
            copy_overlapping<std::uint32_t>(at, from, n);
        } else {  // 1 to 3 bytes
            at[0] = from[0];
            at[n / 2] = from[n / 2];
            at[n - 1] = from[n - 1];
        }
    }

    // Drops everything after the first `size` bytes.
    void truncate(std::size_t size) noexcept {
        if (size < size_) {
            size_ = size;
        }
    }
    void clear() noexcept { size_ = 0; }

    // Removes `n` bytes at `offset`, moving the tail down.
    void erase(std::size_t offset, std::size_t n) noexcept {
        std::memmove(data_ + offset, data_ + offset + n, size_ - offset - n);
        size_ -= n;
    }

private:
    // Copies `n` bytes, sizeof(Word) to twice that, as two words that
    // overlap in the middle.
    template <class Word>
    [[gnu::always_inline]] static void copy_overlapping(std::uint8_t* at, const std::uint8_t* from,
                                                        std::size_t n) noexcept {
        Word head;
        Word tail;
        std::memcpy(&head, from, sizeof head);
        std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
        std::memcpy(at, &head, sizeof head);
        std::memcpy(at + n - sizeof tail, &tail, sizeof tail);
    }

    void grow(std::size_t more);  // out of line: the rare path
    void reallocate(std::size_t capacity);
    void release_storage() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vemo
