// CRC-32 as used by zlib and PNG: reflected polynomial 0xEDB88320, initial
// value and final XOR 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vemo {

// Continues a CRC over `bytes`; start with crc32_update(0, ...).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

// The same CRC with lookup tables only, without the carry-less
// multiplication paths the update above picks among at run time on
// processors that have them: the reference they are tested against.
std::uint32_t crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

// One way of computing crc32_update.
struct Crc32Implementation {
    const char* name;
    std::uint32_t (*update)(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;
};

// Every implementation this processor can run, the portable one first and
// the one crc32_update uses last, so that tests can hold each of them to
// the portable reference whatever the processor picks.
std::vector<Crc32Implementation> crc32_implementations();

inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept { return crc32_update(0, bytes); }

}  // namespace vemo
