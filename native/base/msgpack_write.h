// MessagePack writers over ByteBuffer, always in the most compact form.
// Big-endian multi-byte values, as the format requires.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/byte_buffer.h"

namespace vemo::msgpack {

// Stored as one byte-swapped word on little-endian hosts.
template <class Word>
[[gnu::always_inline]] inline void put_be(std::uint8_t* at, Word v) noexcept {
    // On little-endian hosts the word is byte-swapped once and copied with memcpy, which needs no
    // alignment at `at`. Other hosts write the bytes most significant first. Either way 0x1234
    // lands as 12 34.
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof v == 2) {
            v = __builtin_bswap16(v);
        } else if constexpr (sizeof v == 4) {
            v = __builtin_bswap32(v);
        } else {
            v = __builtin_bswap64(v);
        }
        std::memcpy(at, &v, sizeof v);
    } else {
        for (std::size_t i = 0; i < sizeof v; ++i) {
            at[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof v - 1 - i)));
        }
    }
}
// Fixed-width wrappers, so each call site picks the word size explicitly.
[[gnu::always_inline]] inline void put_be16(std::uint8_t* at, std::uint16_t v) noexcept { put_be(at, v); }
[[gnu::always_inline]] inline void put_be32(std::uint8_t* at, std::uint32_t v) noexcept { put_be(at, v); }
[[gnu::always_inline]] inline void put_be64(std::uint8_t* at, std::uint64_t v) noexcept { put_be(at, v); }

inline void write_nil(ByteBuffer& out) { out.push(0xc0); }
inline void write_bool(ByteBuffer& out, bool v) { out.push(v ? 0xc3 : 0xc2); }

// Picks the shortest form: 0..127 as a single positive fixint byte, then uint 8/16/32/64 with 1,
// 2, 4 or 8 payload bytes. E.g. 300 becomes cd 01 2c.
inline void write_uint(ByteBuffer& out, std::uint64_t v) {
    if (v < 128) {
        out.push(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        std::uint8_t* p = out.extend(2);
        p[0] = 0xcc;
        p[1] = static_cast<std::uint8_t>(v);
    } else if (v <= 0xffff) {
        std::uint8_t* p = out.extend(3);
        p[0] = 0xcd;
        put_be16(p + 1, static_cast<std::uint16_t>(v));
    } else if (v <= 0xffffffffu) {
        std::uint8_t* p = out.extend(5);
        p[0] = 0xce;
        put_be32(p + 1, static_cast<std::uint32_t>(v));
    } else {
        std::uint8_t* p = out.extend(9);
        p[0] = 0xcf;
        put_be64(p + 1, v);
    }
}

// Stores the most compact encoding of `v` at `at` (room for 9 bytes) and
// returns the end of it.
[[gnu::always_inline]] inline std::uint8_t* put_int(std::uint8_t* at, std::int64_t v) noexcept {
    // Non-negative values use the same unsigned forms as write_uint, so 200 becomes cc c8 rather
    // than an int 16.
    if (v >= 0) {
        if (v < 128) {
            *at = static_cast<std::uint8_t>(v);
            return at + 1;
        }
        if (v <= 0xff) {
            at[0] = 0xcc;
            at[1] = static_cast<std::uint8_t>(v);
            return at + 2;
        }
        if (v <= 0xffff) {
            at[0] = 0xcd;
            msgpack::put_be16(at + 1, static_cast<std::uint16_t>(v));
            return at + 3;
        }
        if (v <= 0xffffffffll) {
            at[0] = 0xce;
            msgpack::put_be32(at + 1, static_cast<std::uint32_t>(v));
            return at + 5;
        }
        at[0] = 0xcf;
        msgpack::put_be64(at + 1, static_cast<std::uint64_t>(v));
        return at + 9;
    }
    // -32..-1 fit a negative fixint, whose single byte 0xe0..0xff is the value's low byte.
    if (v >= -32) {
        *at = static_cast<std::uint8_t>(v);
        return at + 1;
    }
    // Below that it uses the smallest signed int 8/16/32/64 that holds the value; e.g. -33 becomes
    // d0 df, and -200 becomes d1 ff 38.
    if (v >= INT8_MIN) {
        at[0] = 0xd0;
        at[1] = static_cast<std::uint8_t>(v);
        return at + 2;
    }
    if (v >= INT16_MIN) {
        at[0] = 0xd1;
        msgpack::put_be16(at + 1, static_cast<std::uint16_t>(v));
        return at + 3;
    }
    if (v >= INT32_MIN) {
        at[0] = 0xd2;
        msgpack::put_be32(at + 1, static_cast<std::uint32_t>(v));
        return at + 5;
    }
    at[0] = 0xd3;
    msgpack::put_be64(at + 1, static_cast<std::uint64_t>(v));
    return at + 9;
}

// Reserves the worst case of 9 bytes, encodes in place, then truncates back to the bytes actually
// used, so the buffer grows by 1 to 9 bytes.
inline void write_int(ByteBuffer& out, std::int64_t v) {
    const std::size_t start = out.size();
    std::uint8_t* at = out.extend(9);
    out.truncate(start + static_cast<std::size_t>(put_int(at, v) - at));
}

// Always float 64 (cb plus 8 bytes), never float 32; the double's bit pattern is taken through
// bit_cast.
inline void write_float64(ByteBuffer& out, double v) {
    std::uint8_t* p = out.extend(9);
    p[0] = 0xcb;
    put_be64(p + 1, std::bit_cast<std::uint64_t>(v));
}

// fixstr below 32 bytes, then str 8, 16 or 32. The length counts bytes, not characters.
inline void write_str_header(ByteBuffer& out, std::uint32_t len) {
    if (len < 32) {
        out.push(static_cast<std::uint8_t>(0xa0 | len));
    } else if (len <= 0xff) {
        std::uint8_t* p = out.extend(2);
        p[0] = 0xd9;
        p[1] = static_cast<std::uint8_t>(len);
    } else if (len <= 0xffff) {
        std::uint8_t* p = out.extend(3);
        p[0] = 0xda;
        put_be16(p + 1, static_cast<std::uint16_t>(len));
    } else {
        std::uint8_t* p = out.extend(5);
        p[0] = 0xdb;
        put_be32(p + 1, len);
    }
}

// Writes the header first, then the raw bytes; the text is not checked for UTF-8 here.
inline void write_str(ByteBuffer& out, std::string_view text) {
    write_str_header(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// bin has no fixed short form, so even an empty payload takes two bytes: c4 00.
inline void write_bin_header(ByteBuffer& out, std::uint32_t len) {
    if (len <= 0xff) {
        std::uint8_t* p = out.extend(2);
        p[0] = 0xc4;
        p[1] = static_cast<std::uint8_t>(len);
    } else if (len <= 0xffff) {
        std::uint8_t* p = out.extend(3);
        p[0] = 0xc5;
        put_be16(p + 1, static_cast<std::uint16_t>(len));
    } else {
        std::uint8_t* p = out.extend(5);
        p[0] = 0xc6;
        put_be32(p + 1, len);
    }
}

inline void write_bin(ByteBuffer& out, const void* bytes, std::uint32_t len) {
    write_bin_header(out, len);
    out.append(bytes, len);
}

// fixarray up to 15 elements, then array 16 and array 32. Only the count is written, and the
// caller must then write exactly that many values.
inline void write_array_header(ByteBuffer& out, std::uint32_t len) {
    if (len < 16) {
        out.push(static_cast<std::uint8_t>(0x90 | len));
    } else if (len <= 0xffff) {
        std::uint8_t* p = out.extend(3);
        p[0] = 0xdc;
        put_be16(p + 1, static_cast<std::uint16_t>(len));
    } else {
        std::uint8_t* p = out.extend(5);
        p[0] = 0xdd;
        put_be32(p + 1, len);
    }
}

// Uses the same thresholds as arrays. The count is of key/value entries, so the caller writes 2 *
// len values after it.
inline void write_map_header(ByteBuffer& out, std::uint32_t len) {
    if (len < 16) {
        out.push(static_cast<std::uint8_t>(0x80 | len));
    } else if (len <= 0xffff) {
        std::uint8_t* p = out.extend(3);
        p[0] = 0xde;
        put_be16(p + 1, static_cast<std::uint16_t>(len));
    } else {
        std::uint8_t* p = out.extend(5);
        p[0] = 0xdf;
        put_be32(p + 1, len);
    }
}

// Fills `at` (room for 6 bytes) with the extension header for a payload of
// `len` bytes, as write_ext_header writes it, and returns its length.
inline std::size_t ext_header_bytes(std::uint8_t* at, std::int8_t type, std::uint32_t len) noexcept {
    // Returns 2, 3, 4 or 6, so storage of 6 bytes always suffices.
    std::uint8_t t = static_cast<std::uint8_t>(type);
    std::uint8_t fixed = 0;
    switch (len) {
        case 1: fixed = 0xd4; break;
        case 2: fixed = 0xd5; break;
        case 4: fixed = 0xd6; break;
        case 8: fixed = 0xd7; break;
        case 16: fixed = 0xd8; break;
        default: break;
    }
    // `fixed` stays 0 only for lengths with no fixext form, since every fixext code is nonzero.
    // E.g. len 3 falls through to ext 8: c7 03 type.
    if (fixed != 0) {
        at[0] = fixed;
        at[1] = t;
        return 2;
    }
    if (len <= 0xff) {
        at[0] = 0xc7;
        at[1] = static_cast<std::uint8_t>(len);
        at[2] = t;
        return 3;
    }
    if (len <= 0xffff) {
        at[0] = 0xc8;
        put_be16(at + 1, static_cast<std::uint16_t>(len));
        at[3] = t;
        return 4;
    }
    // ext 32: the code, a 4-byte length, then the type at offset 5.
    at[0] = 0xc9;
    put_be32(at + 1, len);
    at[5] = t;
    return 6;
}

// Extension header for a payload of `len` bytes: fixext 1/2/4/8/16 when the
// length is exactly one of those, otherwise ext 8, 16 or 32.
inline void write_ext_header(ByteBuffer& out, std::int8_t type, std::uint32_t len) {
    // Must produce the same bytes as ext_header_bytes. E.g. len 0 is not a fixext length, so it
    // becomes c7 00 type.
    std::uint8_t t = static_cast<std::uint8_t>(type);
    switch (len) {
        case 1: { std::uint8_t* p = out.extend(2); p[0] = 0xd4; p[1] = t; return; }
        case 2: { std::uint8_t* p = out.extend(2); p[0] = 0xd5; p[1] = t; return; }
        case 4: { std::uint8_t* p = out.extend(2); p[0] = 0xd6; p[1] = t; return; }
        case 8: { std::uint8_t* p = out.extend(2); p[0] = 0xd7; p[1] = t; return; }
        case 16: { std::uint8_t* p = out.extend(2); p[0] = 0xd8; p[1] = t; return; }
        default: break;
    }
    if (len <= 0xff) {
        std::uint8_t* p = out.extend(3);
        p[0] = 0xc7;
        p[1] = static_cast<std::uint8_t>(len);
        p[2] = t;
    } else if (len <= 0xffff) {
        std::uint8_t* p = out.extend(4);
        p[0] = 0xc8;
        put_be16(p + 1, static_cast<std::uint16_t>(len));
        p[3] = t;
    } else {
        std::uint8_t* p = out.extend(6);
        p[0] = 0xc9;
        put_be32(p + 1, len);
        p[5] = t;
    }
}

}  // namespace vemo::msgpack
