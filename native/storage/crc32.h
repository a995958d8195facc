// CRC-32 as used by zlib and PNG: reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <span>

namespace vemo {

// Continues a CRC over `bytes`; start with crc32_update(0, ...).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

// The same CRC without the carry-less multiplication path the update above
// takes on processors that have it: the reference the fast path is tested
// against.
std::uint32_t crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept { return crc32_update(0, bytes); }

}  // namespace vemo
