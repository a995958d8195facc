/*
 * Writes the checksum file laid out in chunk_sums.h. Its fixed fields are appended little-endian
 * in layout order, followed by a CRC-32 of everything before it. It also derives the file's path
 * from the container's path.
 */
#include "storage/chunk_sums.h"

#include "storage/crc32.h"

namespace vemo {
namespace {

void append_le(ByteBuffer& out, std::uint64_t v, int width) {
    std::uint8_t* at = out.extend(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace

ByteBuffer encode_chunk_sums(std::span<const std::uint8_t> header_payload, std::uint64_t container_length,
                             std::span<const ChunkSum> sums) {
    // 28 fixed bytes (8 magic, 8 length, 4 header CRC, 4 count, 4 trailing CRC) plus 16 per entry
    // is the exact final size.
    ByteBuffer out(28 + sums.size() * 16);
    out.append(CHUNK_SUMS_MAGIC);
    append_le(out, container_length, 8);
    append_le(out, crc32(header_payload), 4);
    append_le(out, sums.size(), 4);
    for (const ChunkSum& sum : sums) {
        append_le(out, sum.offset, 8);
        append_le(out, sum.payload_len, 4);
        append_le(out, sum.payload_crc, 4);
    }
    // The trailing CRC covers every byte appended so far, magic included, so it must be the last
    // field written.
    append_le(out, crc32(out.bytes()), 4);
    return out;
}

std::string chunk_sums_path(std::string_view container_path) {
    std::string path(container_path);
    path += CHUNK_SUMS_SUFFIX;
    return path;
}

}  // namespace vemo
