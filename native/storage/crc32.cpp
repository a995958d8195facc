#include "storage/crc32.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VEMO_CRC32_CLMUL 1
#endif

namespace vemo {
namespace {

// Eight tables for slicing-by-8: TABLES[k][b] is the CRC of byte b followed
// by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int i = 0; i < 8; ++i) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t[0][b] = c;
    }
    for (std::uint32_t b = 0; b < 256; ++b) {
        for (int k = 1; k < 8; ++k) {
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
        }
    }
    return t;
}

constexpr Tables TABLES = make_tables();

// The register form (not inverted) of the CRC, continued over n bytes.
std::uint32_t sliced(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    while (n >= 8) {
        std::uint32_t lo = c ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        c = TABLES[7][lo & 0xff] ^ TABLES[6][(lo >> 8) & 0xff] ^ TABLES[5][(lo >> 16) & 0xff] ^ TABLES[4][lo >> 24] ^
            TABLES[3][p[4]] ^ TABLES[2][p[5]] ^ TABLES[1][p[6]] ^ TABLES[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) {
        c = (c >> 8) ^ TABLES[0][(c ^ *p++) & 0xff];
    }
    return c;
}

#ifdef VEMO_CRC32_CLMUL

// Carry-less multiplication folding (Gopal et al., "Fast CRC computation for
// generic polynomials using PCLMULQDQ", Intel 2009), in the bit-reflected
// domain of this polynomial. The constants are x^k mod P for the folding
// distances, bit-reflected and shifted by one:
//   K1, K2: 4 x 128 bits (x^(4*128+32), x^(4*128-32)), the four-lane fold;
//   K3, K4: 128 bits (x^(128+32), x^(128-32)), one lane into the next;
//   K5:     x^64, 64 bits down to 32 (plus the pending 32);
//   P', MU: the polynomial and its Barrett constant floor(x^64 / P).
constexpr std::uint64_t K1 = 0x154442bd4, K2 = 0x1c6e41596;
constexpr std::uint64_t K3 = 0x1751997d0, K4 = 0x0ccaa009e;
constexpr std::uint64_t K5 = 0x163cd6124;
constexpr std::uint64_t POLY = 0x1db710641, MU = 0x1f7011641;

#define VEMO_CLMUL_TARGET __attribute__((target("pclmul,sse2")))

VEMO_CLMUL_TARGET inline __m128i load(const std::uint8_t* at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x moved forward by the distance k encodes, plus the next block.
VEMO_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) noexcept {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Continues register-form CRC `c` over n bytes; n >= 64 and a multiple of 16.
VEMO_CLMUL_TARGET std::uint32_t folded(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    n -= 64;
    __m128i k = _mm_set_epi64x(static_cast<long long>(K2), static_cast<long long>(K1));
    while (n >= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
        p += 64;
        n -= 64;
    }
    k = _mm_set_epi64x(static_cast<long long>(K4), static_cast<long long>(K3));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    while (n >= 16) {
        x1 = fold(x1, k, load(p));
        p += 16;
        n -= 16;
    }
    // 128 bits down to 64.
    __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i t = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    // 64 down to 32.
    __m128i k5 = _mm_set_epi64x(0, static_cast<long long>(K5));
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), t);
    // Barrett reduction to the 32-bit remainder.
    __m128i poly = _mm_set_epi64x(static_cast<long long>(MU), static_cast<long long>(POLY));
    t = _mm_and_si128(x1, mask32);
    t = _mm_clmulepi64_si128(t, poly, 0x10);
    t = _mm_and_si128(t, mask32);
    t = _mm_clmulepi64_si128(t, poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool has_clmul() noexcept {
    static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return supported;
}

#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
    std::uint32_t c = ~crc;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
#ifdef VEMO_CRC32_CLMUL
    if (n >= 64 && has_clmul()) {
        std::size_t whole = n & ~static_cast<std::size_t>(15);
        c = folded(c, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    return ~sliced(c, p, n);
}

std::uint32_t crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
    return ~sliced(~crc, bytes.data(), bytes.size());
}

}  // namespace vemo
