// Unsigned LEB128 varints: 7 bits per byte, least significant group first,
// the high bit set on every byte but the last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_buffer.h"

namespace vemo {

inline std::size_t uleb128_size(std::uint64_t value) noexcept {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

inline void write_uleb128(ByteBuffer& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push(static_cast<std::uint8_t>(value));
}

}  // namespace vemo
