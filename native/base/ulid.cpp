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

using ulid_detail::GENERATOR;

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

void ulid_detail::Generator::seed() {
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

void ulid_detail::encode_clock_digits(std::uint64_t millis, char* out) noexcept {
    for (int i = 9; i >= 0; --i) {
        out[i] = CROCKFORD[millis & 31];
        millis >>= 5;
    }
}

void ulid_detail::seed_generator() {
    register_fork_handler();
    GENERATOR.seed();
}

std::uint64_t unix_millis() { return read_clock().millis(); }

Random80 random_80_bits() {
    if (!GENERATOR.seeded) [[unlikely]] {
        ulid_detail::seed_generator();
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

std::string trace_id() {
    std::string id(ID_TEXT_LENGTH, '\0');
    make_id("trc_", id.data());
    return id;
}

}  // namespace vemo
