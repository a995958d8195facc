// Frame ids and trace ids: a four-byte prefix ("frm_" or "trc_") and a ULID
// in its 26-character Crockford base32 text, 30 ASCII bytes in all. The
// ULID holds the real-time clock in milliseconds (48 bits) and 80 random
// bits from a per-thread generator seeded by the operating system (and
// seeded again in a forked child, so parent and child never share a
// sequence).
//
// Offers: FrameId (a fixed 30-byte value), trace_id(), and the pieces they
// are made of for tests: encode_ulid, unix_millis, random_80_bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vemo {

inline constexpr std::size_t ULID_TEXT_LENGTH = 26;
inline constexpr std::size_t ID_PREFIX_LENGTH = 4;
inline constexpr std::size_t ID_TEXT_LENGTH = ID_PREFIX_LENGTH + ULID_TEXT_LENGTH;

using Random80 = std::array<std::uint8_t, 10>;

// Writes the 26 characters of the ULID whose top 48 bits are `millis` and
// whose other 80 bits are `random` (big-endian) to `out`.
void encode_ulid(std::uint64_t millis, const Random80& random, char* out) noexcept;

// Milliseconds since the Unix epoch from the real-time clock; a clock
// before the epoch is an internal error.
std::uint64_t unix_millis();

// 80 bits from the calling thread's generator.
Random80 random_80_bits();

// Writes `prefix` (4 characters) and a fresh ULID to `out` (30 bytes).
void make_id(const char* prefix, char* out);

class FrameId {
public:
    // A fresh id.
    static FrameId make() {
        FrameId id;
        make_id("frm_", id.bytes_.data());
        return id;
    }

    std::string_view text() const noexcept { return {bytes_.data(), bytes_.size()}; }
    const char* data() const noexcept { return bytes_.data(); }

    // Compared as four overlapping words rather than through memcmp: ids
    // are compared on every event. The last word, all random digits, comes
    // first: two different ids nearly always differ there already.
    bool operator==(const FrameId& other) const noexcept {
        static_assert(ID_TEXT_LENGTH > 24 && ID_TEXT_LENGTH <= 32);
        std::uint64_t a[4];
        std::uint64_t b[4];
        std::memcpy(&a[3], bytes_.data() + ID_TEXT_LENGTH - 8, 8);
        std::memcpy(&b[3], other.bytes_.data() + ID_TEXT_LENGTH - 8, 8);
        if (a[3] != b[3]) {
            return false;
        }
        load_words(bytes_.data(), a);
        load_words(other.bytes_.data(), b);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2])) == 0;
    }

private:
    friend class FrameIds;  // its table holds slots not yet given an id
    FrameId() = default;

    static void load_words(const char* p, std::uint64_t (&words)[4]) noexcept {
        std::memcpy(&words[0], p, 8);
        std::memcpy(&words[1], p + 8, 8);
        std::memcpy(&words[2], p + 16, 8);
    }

    std::array<char, ID_TEXT_LENGTH> bytes_;
};

// A fresh trace id text.
std::string trace_id();

}  // namespace vemo
