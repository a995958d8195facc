// The checksum file of a container: the CRC-32 of every chunk record's
// payload, kept beside the container as "<container>.sums". Chunk records
// carry no payload CRC of their own (the container format fixes that field
// at 0 and lists exactly what the index holds), so damaged frame data would
// otherwise read back as different frames. Readers of the container alone
// are unaffected; the host's reader checks every chunk against this file.
//
// Layout, little-endian:
//   0   8  magic "VEMOSUM1"
//   8   8  length of the container it describes
//   16  4  CRC-32 of the container's header payload (trace id and timestamp)
//   20  4  number of entries n
//   24  16 per entry, in file order: chunk record offset (u64), payload
//          length (u32), CRC-32 of the payload (u32)
//   ... 4  CRC-32 of every byte before it
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"

namespace vemo {

inline constexpr std::string_view CHUNK_SUMS_MAGIC = "VEMOSUM1";
inline constexpr std::string_view CHUNK_SUMS_SUFFIX = ".sums";

// One chunk record as the checksum file lists it.
struct ChunkSum {
    std::uint64_t offset = 0;       // of the record header
    std::uint32_t payload_len = 0;
    std::uint32_t payload_crc = 0;  // of the varint table and the frame bytes
};

ByteBuffer encode_chunk_sums(std::span<const std::uint8_t> header_payload, std::uint64_t container_length,
                             std::span<const ChunkSum> sums);

// "<container path>.sums".
std::string chunk_sums_path(std::string_view container_path);

}  // namespace vemo
