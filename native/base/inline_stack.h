// A stack of trivially copyable values that keeps its first N entries in
// place and moves to the heap only when it grows past them. Indices stay
// valid across growth; pointers into the stack do not.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace vemo {

template <class T, std::size_t N>
class InlineStack {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    InlineStack() noexcept = default;
    InlineStack(const InlineStack&) = delete;
    InlineStack& operator=(const InlineStack&) = delete;
    ~InlineStack() {
        if (data_ != inline_) {
            std::free(data_);
        }
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    void push(T value) {
        if (size_ == capacity_) [[unlikely]] {
            grow();
        }
        data_[size_++] = value;
    }
    T pop() noexcept { return data_[--size_]; }
    // Drops every entry above the first `size`.
    void shrink_to(std::size_t size) noexcept {
        if (size < size_) {
            size_ = size;
        }
    }
    void clear() noexcept { size_ = 0; }

    bool contains(const T& value) const noexcept {
        for (std::size_t i = 0; i < size_; ++i) {
            if (data_[i] == value) {
                return true;
            }
        }
        return false;
    }

private:
    void grow() {
        std::size_t capacity = capacity_ * 2;
        T* fresh = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (fresh == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(fresh, data_, size_ * sizeof(T));
        if (data_ != inline_) {
            std::free(data_);
        }
        data_ = fresh;
        capacity_ = capacity;
    }

    T inline_[N];
    T* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

}  // namespace vemo
