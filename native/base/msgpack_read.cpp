/*
 * Decodes MessagePack headers from a byte span without copying anything. Reader::header consumes
 * one type byte plus any length and payload through take, which moves position_ only when enough
 * bytes remain, and it returns views into the input for str, bin and ext payloads. skip and
 * skip_contents recurse through arrays and maps, spending one unit of the depth limit per
 * container level. well_formed uses them to require one whole value that ends exactly at the end
 * of the record. name_text turns a str, or an extension of type 10 handled by surrogate_text, into
 * an owned string.
 */
#include "base/msgpack_read.h"

#include <cstring>

#include "base/utf8.h"

namespace vemo::msgpack {

namespace {

// Reads `n` bytes as a big-endian unsigned integer, exact for n up to 8; e.g. bytes 01 02 give
// 0x0102 = 258, and n == 0 gives 0.
std::uint64_t be(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Appends code point `cp` as UTF-8.
void put_code_point(std::string& out, std::uint32_t cp) {
    // Chooses the 1- to 4-byte form by range; e.g. U+FFFD is at least 0x800 and below 0x10000, so
    // it takes three bytes: ef bf bd.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Length of the valid UTF-8 sequence at the start of `s` (strict), 0 when
// it is not one.
std::size_t valid_sequence(std::string_view s) noexcept {
    // The lead byte alone fixes the expected length: 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx,
    // 4 for 11110xxx. The loop reaches that length only when `s` has that many bytes, so a
    // sequence cut off by the end of the input yields 0, as does a continuation byte or a byte
    // from 0xf8 upward in lead position.
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
        const auto lead = static_cast<std::uint8_t>(s[0]);
        const std::size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (want == 0) {
            return 0;
        }
        if (n == want) {
            // Acceptance is decided by is_valid_utf8 on exactly those `n` bytes.
            return is_valid_utf8(s.substr(0, n)) ? n : 0;
        }
    }
    return 0;
}

// Walks the bytes once. It writes each encoded lone surrogate as an escape, copies each valid
// sequence unchanged, and writes each remaining byte as U+FFFD.
std::string surrogate_text(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        // A surrogate encodes as ed, a0..bf, 80..bf; `i + 2 < size` keeps both following reads
        // inside the input.
        if (b0 == 0xed && i + 2 < bytes.size()) {
            const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
            const auto b2 = static_cast<std::uint8_t>(bytes[i + 2]);
            if (b1 >= 0xa0 && b1 <= 0xbf && (b2 & 0xc0) == 0x80) {
                const std::uint32_t cp = ((b0 & 0x0fu) << 12) | ((b1 & 0x3fu) << 6) | (b2 & 0x3fu);
                out += "\\u";
                // Four hex digits, most significant first, taken from the lower-case HEX table.
                for (int shift = 12; shift >= 0; shift -= 4) {
                    out.push_back(HEX[(cp >> shift) & 0xf]);
                }
                i += 3;
                continue;
            }
        }
        const std::size_t n = valid_sequence(bytes.substr(i));
        // A bad lead byte, or a truncated or invalid sequence, costs only its first byte, so
        // decoding resumes at the very next byte.
        if (n == 0) {
            put_code_point(out, 0xfffd);
            ++i;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

// Hands out the next `n` bytes and advances. The test is written as `size - position_ < n`, and
// position_ never exceeds the size, so a huge `n` (such as a 32-bit length read from the input)
// cannot overflow an addition; it is refused and position_ stays where it was.
bool Reader::take(std::size_t n, const std::uint8_t*& out) noexcept {
    if (data_.size() - position_ < n) {
        return false;
    }
    out = data_.data() + position_;
    position_ += n;
    return true;
}

// Consumes the type byte and whatever belongs to it, up to but not including the elements of an
// array or map. When it returns false, position_ may already sit past the type byte and the length
// bytes.
bool Reader::header(ValueHeader& out) noexcept {
    const std::uint8_t* p = nullptr;
    if (!take(1, p)) {
        return false;
    }
    const std::uint8_t b = *p;
    // Resets every field, so a kind that sets only some of them leaves the rest at their defaults;
    // e.g. `negative` stays false for a positive int.
    out = ValueHeader();
    // Handles str 8/16/32 and bin 8/16/32: a big-endian length of 1, 2 or 4 bytes, then that many
    // payload bytes. E.g. c4 03 aa bb cc gives Bin with a 3-byte view.
    auto sized = [&](ValueKind kind, std::size_t length_bytes) {
        const std::uint8_t* q = nullptr;
        if (!take(length_bytes, q)) {
            return false;
        }
        const std::uint64_t n = be(q, length_bytes);
        const std::uint8_t* payload = nullptr;
        if (!take(n, payload)) {
            return false;
        }
        out.kind = kind;
        out.bytes = std::string_view(reinterpret_cast<const char*>(payload), n);
        return true;
    };
    // Handles array and map 16/32 by reading only the element count. The elements stay in the
    // input for the caller or for skip_contents, and a 4-byte count fits uint32_t without loss.
    auto counted = [&](ValueKind kind, std::size_t length_bytes) {
        const std::uint8_t* q = nullptr;
        if (!take(length_bytes, q)) {
            return false;
        }
        out.kind = kind;
        out.count = static_cast<std::uint32_t>(be(q, length_bytes));
        return true;
    };
    // fixext passes its fixed length with length_bytes 0, while ext 8/16/32 read the length from
    // the input. In both forms the type byte precedes the payload.
    auto ext = [&](std::size_t length, std::size_t length_bytes) {
        const std::uint8_t* q = nullptr;
        if (length_bytes != 0) {
            if (!take(length_bytes, q)) {
                return false;
            }
            length = be(q, length_bytes);
        }
        const std::uint8_t* type = nullptr;
        const std::uint8_t* payload = nullptr;
        if (!take(1, type) || !take(length, payload)) {
            return false;
        }
        out.kind = ValueKind::Ext;
        out.ext_type = static_cast<std::int8_t>(*type);
        out.bytes = std::string_view(reinterpret_cast<const char*>(payload), length);
        return true;
    };
    // Handles uint and int 8 to 64. `integer` keeps the 64-bit pattern, and signed values are
    // sign-extended so that casting to int64 gives the number.
    auto number = [&](std::size_t n, bool is_signed) {
        const std::uint8_t* q = nullptr;
        if (!take(n, q)) {
            return false;
        }
        std::uint64_t v = be(q, n);
        out.kind = ValueKind::Int;
        // E.g. d0 ff gives v = 0xff with the byte's top bit set, so bits 8..63 are filled, giving
        // all ones, which is -1. An 8-byte value needs no extension.
        if (is_signed && n < 8 && (v >> (n * 8 - 1)) != 0) {
            v |= ~std::uint64_t{0} << (n * 8);  // sign-extend
        }
        out.integer = v;
        // Only a signed encoding holding a value below zero sets `negative`, so a uint 64 above
        // INT64_MAX stays non-negative.
        out.negative = is_signed && static_cast<std::int64_t>(v) < 0;
        return true;
    };
    if (b <= 0x7f) {
        out.kind = ValueKind::Int;
        out.integer = b;
        return true;
    }
    // Negative fixint 0xe0..0xff: the byte read as int8 is -32..-1, widened to a 64-bit pattern;
    // e.g. 0xe0 gives -32.
    if (b >= 0xe0) {
        out.kind = ValueKind::Int;
        out.integer = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
        out.negative = true;
        return true;
    }
    // fixmap keeps the entry count (0..15) in the low nibble; fixarray below does the same.
    if ((b & 0xf0) == 0x80) {
        out.kind = ValueKind::Map;
        out.count = b & 0x0f;
        return true;
    }
    if ((b & 0xf0) == 0x90) {
        out.kind = ValueKind::Array;
        out.count = b & 0x0f;
        return true;
    }
    // fixstr 0xa0..0xbf keeps its length (0..31) in the low five bits.
    if ((b & 0xe0) == 0xa0) {
        const std::size_t n = b & 0x1f;
        const std::uint8_t* payload = nullptr;
        if (!take(n, payload)) {
            return false;
        }
        out.kind = ValueKind::Str;
        out.bytes = std::string_view(reinterpret_cast<const char*>(payload), n);
        return true;
    }
    switch (b) {
        case 0xc0: out.kind = ValueKind::Nil; return true;
        case 0xc2: out.kind = ValueKind::Bool; out.integer = 0; return true;
        case 0xc3: out.kind = ValueKind::Bool; out.integer = 1; return true;
        case 0xc4: return sized(ValueKind::Bin, 1);
        case 0xc5: return sized(ValueKind::Bin, 2);
        case 0xc6: return sized(ValueKind::Bin, 4);
        case 0xc7: return ext(0, 1);
        case 0xc8: return ext(0, 2);
        case 0xc9: return ext(0, 4);
        // Float payloads are stepped over, not decoded; the header reports only the kind.
        case 0xca: { const std::uint8_t* q = nullptr; out.kind = ValueKind::Float; return take(4, q); }
        case 0xcb: { const std::uint8_t* q = nullptr; out.kind = ValueKind::Float; return take(8, q); }
        case 0xcc: return number(1, false);
        case 0xcd: return number(2, false);
        case 0xce: return number(4, false);
        case 0xcf: return number(8, false);
        case 0xd0: return number(1, true);
        case 0xd1: return number(2, true);
        case 0xd2: return number(4, true);
        case 0xd3: return number(8, true);
        case 0xd4: return ext(1, 0);
        case 0xd5: return ext(2, 0);
        case 0xd6: return ext(4, 0);
        case 0xd7: return ext(8, 0);
        case 0xd8: return ext(16, 0);
        case 0xd9: return sized(ValueKind::Str, 1);
        case 0xda: return sized(ValueKind::Str, 2);
        case 0xdb: return sized(ValueKind::Str, 4);
        case 0xdc: return counted(ValueKind::Array, 2);
        case 0xdd: return counted(ValueKind::Array, 4);
        case 0xde: return counted(ValueKind::Map, 2);
        case 0xdf: return counted(ValueKind::Map, 4);
        default: return false;  // 0xc1, never used
    }
}

// Non-containers have nothing after their header, so they pass without spending depth. Each
// container level costs one unit, so a limit of 0 refuses any container.
bool Reader::skip_contents(const ValueHeader& container, std::size_t depth_limit) noexcept {
    if (container.kind != ValueKind::Array && container.kind != ValueKind::Map) {
        return true;
    }
    if (depth_limit == 0) {
        return false;
    }
    // A map of n entries holds 2n values. Widening to 64 bits keeps 2 * 0xffffffff from wrapping.
    const std::uint64_t items = container.kind == ValueKind::Map ? std::uint64_t{container.count} * 2 : container.count;
    for (std::uint64_t i = 0; i < items; ++i) {
        // Elements are skipped recursively with one less depth, and the first malformed element
        // stops the walk with false.
        if (!skip(depth_limit - 1)) {
            return false;
        }
    }
    return true;
}

// E.g. with depth_limit 1, [1, 2] passes, but [[]] fails because the inner array finds a limit of
// 0.
bool Reader::skip(std::size_t depth_limit) noexcept {
    ValueHeader value;
    return header(value) && skip_contents(value, depth_limit);
}

bool well_formed(std::span<const std::uint8_t> record) noexcept {
    Reader reader(record);
    // at_end rejects bytes after the first value, so the record must hold exactly one value.
    return reader.skip(DECODE_DEPTH_LIMIT) && reader.at_end();
}

// The result is an owned copy, so it outlives the input that value.bytes views.
std::optional<std::string> name_text(const ValueHeader& value) {
    if (value.kind == ValueKind::Str) {
        if (!is_valid_utf8(value.bytes)) {
            return std::nullopt;
        }
        return std::string(value.bytes);
    }
    // A type-10 extension is decoded leniently rather than rejected: lone surrogates become
    // escapes and other bad bytes become U+FFFD.
    if (value.kind == ValueKind::Ext && value.ext_type == 10) {
        return surrogate_text(value.bytes);
    }
    return std::nullopt;
}

}  // namespace vemo::msgpack
