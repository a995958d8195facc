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

#include <time.h>

#include "base/initial_exec.h"
#include "base/wall_clock.h"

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

namespace ulid_detail {

// xoshiro256**: small, fast, and plenty for ids whose uniqueness rests on
// 80 bits drawn from a seed the operating system supplied.
struct Generator {
    std::uint64_t s[4] = {0, 0, 0, 0};
    bool seeded = false;

    static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

    std::uint64_t next() noexcept {
        std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }

    void seed();
};

// The calling thread's generator, seeded on first use (and again in a
// forked child).
inline constinit VEMO_INITIAL_EXEC thread_local Generator GENERATOR;

// The clock digits of the last id the thread made: ids made within one
// millisecond share them.
struct ClockDigits {
    std::uint64_t millis = ~std::uint64_t{0};
    char text[10] = {};
};
inline constinit VEMO_INITIAL_EXEC thread_local ClockDigits CLOCK_DIGITS;

void seed_generator();
// The ten clock digits of `millis` (48 bits).
void encode_clock_digits(std::uint64_t millis, char* out) noexcept;

// 16 random digits from two draws of the generator: each digit is the low
// five bits of one byte, so the digits carry 80 uniformly random bits, as
// the 80 random bits of a ULID written in base32 would. The bytes are
// turned into Crockford digits all at once: '0' plus the value, 7 more past
// '9' (to reach 'A'), and one more past each of the letters left out (I, L,
// O and U).
inline void put_random_digits(std::uint64_t first, std::uint64_t second, char* out) noexcept {
    using Bytes = signed char __attribute__((vector_size(16)));
    Bytes v;
    std::memcpy(&v, &first, 8);
    std::memcpy(reinterpret_cast<char*>(&v) + 8, &second, 8);
    v &= 31;
    const Bytes digits = v + '0' + ((v > 9) & 7) - (v > 17) - (v > 19) - (v > 21) - (v > 26);
    std::memcpy(out, &digits, 16);
}

}  // namespace ulid_detail

// Writes `prefix` (4 characters) and a fresh ULID of the clock's `millis`
// to `out` (30 bytes). Inline: a frame id is made for every frame entered.
inline void make_id(const char* prefix, char* out, std::uint64_t millis) {
    using namespace ulid_detail;
    millis &= 0xFFFFFFFFFFFFull;
    Generator& generator = GENERATOR;
    if (!generator.seeded) [[unlikely]] {
        seed_generator();
    }
    std::memcpy(out, prefix, ID_PREFIX_LENGTH);
    // The clock digits are encoded again only when the millisecond changes.
    ClockDigits& clock = CLOCK_DIGITS;
    if (clock.millis != millis) [[unlikely]] {
        encode_clock_digits(millis, clock.text);
        clock.millis = millis;
    }
    char* ulid = out + ID_PREFIX_LENGTH;
    std::memcpy(ulid, clock.text, sizeof clock.text);
    const std::uint64_t first = generator.next();
    const std::uint64_t second = generator.next();
    put_random_digits(first, second, ulid + 10);
}

// The same, with the clock read now.
inline void make_id(const char* prefix, char* out) { make_id(prefix, out, read_clock().millis()); }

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
    [[gnu::always_inline]] bool operator==(const FrameId& other) const noexcept {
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
