#include "base/ulid.h"

#include <pthread.h>
#include <time.h>

#include <mutex>
#include <random>

#include "base/initial_exec.h"
#include "base/internal_error.h"
#include "base/wall_clock.h"

namespace vemo {

namespace {

constexpr char CROCKFORD[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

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

    void seed() {
        try {
            std::random_device device;
            do {
                for (std::uint64_t& word : s) {
                    word = (static_cast<std::uint64_t>(device()) << 32) ^ device();
                }
            } while ((s[0] | s[1] | s[2] | s[3]) == 0);
        } catch (const std::exception& e) {
            fail_internal(std::string("cannot seed the id generator: ") + e.what());
        }
        seeded = true;
    }
};

constinit VEMO_INITIAL_EXEC thread_local Generator GENERATOR;

// The clock digits of the last id the thread made: ids made within one
// millisecond share them.
struct ClockDigits {
    std::uint64_t millis = ~std::uint64_t{0};
    char text[10] = {};
};
constinit VEMO_INITIAL_EXEC thread_local ClockDigits CLOCK_DIGITS;

// Two Crockford digits for every 10-bit value.
struct DigitPairs {
    char pairs[1024][2];
};

constexpr DigitPairs make_digit_pairs() {
    DigitPairs t{};
    for (int v = 0; v < 1024; ++v) {
        t.pairs[v][0] = CROCKFORD[v >> 5];
        t.pairs[v][1] = CROCKFORD[v & 31];
    }
    return t;
}

constexpr DigitPairs DIGIT_PAIRS = make_digit_pairs();

// The 8 digits of a 40-bit value, most significant first.
void put_40_bits(std::uint64_t value, char* out) noexcept {
    for (int i = 3; i >= 0; --i) {
        std::memcpy(out + 2 * i, DIGIT_PAIRS.pairs[value & 1023], 2);
        value >>= 10;
    }
}

// A forked child continues on the forking thread with that thread's
// generator state; without a fresh seed it would repeat the parent's ids.
void reseed_in_child() noexcept { GENERATOR.seeded = false; }

void register_fork_handler() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, reseed_in_child); });
}

}  // namespace

void encode_ulid(std::uint64_t millis, const Random80& random, char* out) noexcept {
    // 26 digits of 5 bits over 130 bits: the first 10 hold the 48 clock bits
    // (with two zero bits on top), the last 16 the 80 random bits, which
    // split into two 40-bit halves of 8 digits each.
    auto put = [](std::uint64_t value, char* end, int digits) noexcept {
        for (int i = 1; i <= digits; ++i) {
            end[-i] = CROCKFORD[value & 31];
            value >>= 5;
        }
    };
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        high = high << 8 | random[i];
        low = low << 8 | random[5 + i];
    }
    put(millis & 0xFFFFFFFFFFFFull, out + 10, 10);
    put_40_bits(high, out + 10);
    put_40_bits(low, out + 18);
}

namespace {

// Inline: read once for every id made.
inline std::uint64_t read_unix_millis() {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) [[unlikely]] {
        clock_failed(false);
    }
    if (now.tv_sec < 0) [[unlikely]] {
        clock_failed(true);
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// The ten clock digits of `millis` (48 bits).
[[gnu::noinline]] void encode_clock_digits(std::uint64_t millis, char* out) noexcept {
    for (int i = 9; i >= 0; --i) {
        out[i] = CROCKFORD[millis & 31];
        millis >>= 5;
    }
}

[[gnu::cold, gnu::noinline]] void seed_generator() {
    register_fork_handler();
    GENERATOR.seed();
}

}  // namespace

std::uint64_t unix_millis() { return read_unix_millis(); }

Random80 random_80_bits() {
    if (!GENERATOR.seeded) [[unlikely]] {
        register_fork_handler();
        GENERATOR.seed();
    }
    std::uint64_t high = GENERATOR.next();
    std::uint64_t low = GENERATOR.next();
    Random80 out;
    for (int i = 0; i < 2; ++i) {
        out[i] = static_cast<std::uint8_t>(high >> (8 * (1 - i)));
    }
    for (int i = 0; i < 8; ++i) {
        out[2 + i] = static_cast<std::uint8_t>(low >> (8 * (7 - i)));
    }
    return out;
}

namespace {

// 16 random digits from two draws of the generator: each digit is the low
// five bits of one byte, so the digits carry 80 uniformly random bits, as
// the 80 random bits of a ULID written in base32 would. The bytes are
// turned into Crockford digits all at once: '0' plus the value, 7 more past
// '9' (to reach 'A'), and one more past each of the letters left out (I, L,
// O and U).
void put_random_digits(std::uint64_t first, std::uint64_t second, char* out) noexcept {
    using Bytes = signed char __attribute__((vector_size(16)));
    Bytes v;
    std::memcpy(&v, &first, 8);
    std::memcpy(reinterpret_cast<char*>(&v) + 8, &second, 8);
    v &= 31;
    const Bytes digits = v + '0' + ((v > 9) & 7) - (v > 17) - (v > 19) - (v > 21) - (v > 26);
    std::memcpy(out, &digits, 16);
}

}  // namespace

void make_id(const char* prefix, char* out) {
    const std::uint64_t millis = read_unix_millis() & 0xFFFFFFFFFFFFull;
    if (!GENERATOR.seeded) [[unlikely]] {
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
    const std::uint64_t first = GENERATOR.next();
    const std::uint64_t second = GENERATOR.next();
    put_random_digits(first, second, ulid + 10);
}

std::string trace_id() {
    std::string id(ID_TEXT_LENGTH, '\0');
    make_id("trc_", id.data());
    return id;
}

}  // namespace vemo
