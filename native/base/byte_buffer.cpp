/*
 * Holds ByteBuffer's out-of-line slow paths. The inline appenders call grow only when room runs
 * out, and grow at least doubles the capacity, with 64 bytes as the minimum. For example, a
 * 100-byte capacity that needs 150 grows to 200.
 */
#include "base/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace vemo {

void ByteBuffer::grow(std::size_t more) {
    std::size_t needed = size_ + more;
    // The sum wraps only when the request is larger than the address space, and that is reported
    // as an allocation failure.
    if (needed < size_) {
        throw std::bad_alloc();
    }
    reallocate(std::max<std::size_t>({needed, capacity_ * 2, 64}));
}

void ByteBuffer::reallocate(std::size_t capacity) {
    void* fresh = std::realloc(data_, capacity);
    if (fresh == nullptr) {
        throw std::bad_alloc();
    }
    data_ = static_cast<std::uint8_t*>(fresh);
    capacity_ = capacity;
}

void ByteBuffer::release_storage() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace vemo
