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
// distances, bit-reflected and shifted by one; a 128-bit block moved forward
// by D bits is lo * x^(D+32) + hi * x^(D-32):
//   K3, K4: D = 128 bits, one lane into the next;
//   K256_*: D = 256 bits, one 256-bit register into the next;
//   K1024_*: D = 8 x 128 bits, the eight-lane fold, which is also 4 x 256
//           bits, the four-register fold of the wide path;
//   K5:     x^64, 64 bits down to 32 (plus the pending 32);
//   P', MU: the polynomial and its Barrett constant floor(x^64 / P).
constexpr std::uint64_t K3 = 0x1751997d0, K4 = 0x0ccaa009e;
constexpr std::uint64_t K256_LO = 0x0f1da05aa, K256_HI = 0x15a546366;
constexpr std::uint64_t K1024_LO = 0x1e88ef372, K1024_HI = 0x14a7fe880;
constexpr std::uint64_t K5 = 0x163cd6124;
constexpr std::uint64_t POLY = 0x1db710641, MU = 0x1f7011641;

#define VEMO_CLMUL_TARGET __attribute__((target("pclmul,sse2")))
#define VEMO_CLMUL_INLINE __attribute__((target("pclmul,sse2"), always_inline)) inline
#define VEMO_AVX_TARGET __attribute__((target("avx,pclmul")))
#define VEMO_WIDE_TARGET __attribute__((target("avx2,pclmul,vpclmulqdq")))

VEMO_CLMUL_INLINE __m128i load(const std::uint8_t* at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x moved forward by the distance k encodes, plus the next block.
VEMO_CLMUL_INLINE __m128i fold(__m128i x, __m128i k, __m128i next) noexcept {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// One 128-bit lane x (the CRC register xored into its first bytes) continued
// over n bytes (a multiple of 16) and reduced to the register-form CRC.
VEMO_CLMUL_INLINE std::uint32_t finish_lane(__m128i x1, const std::uint8_t* p, std::size_t n) noexcept {
    __m128i k = _mm_set_epi64x(static_cast<long long>(K4), static_cast<long long>(K3));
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

// Continues register-form CRC `c` over n bytes; n >= 16 and a multiple of
// 16. From 128 bytes on, eight 128-bit lanes, 128 bytes a round.
VEMO_CLMUL_INLINE std::uint32_t folded_body(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    __m128i first = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    if (n < 128) {
        return finish_lane(first, p + 16, n - 16);
    }
    __m128i x[8];
    x[0] = first;
#pragma GCC unroll 8
    for (int i = 1; i < 8; ++i) {
        x[i] = load(p + 16 * i);
    }
    p += 128;
    n -= 128;
    __m128i k = _mm_set_epi64x(static_cast<long long>(K1024_HI), static_cast<long long>(K1024_LO));
#pragma GCC unroll 2
    while (n >= 128) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            x[i] = fold(x[i], k, load(p + 16 * i));
        }
        p += 128;
        n -= 128;
    }
    k = _mm_set_epi64x(static_cast<long long>(K4), static_cast<long long>(K3));
#pragma GCC unroll 8
    for (int i = 1; i < 8; ++i) {
        x[0] = fold(x[0], k, x[i]);
    }
    return finish_lane(x[0], p, n);
}

// The same instructions in their legacy (SSE) and VEX (AVX) encodings: the
// latter takes its loads as operands and keeps its sources, about a third
// fewer instructions a byte.
VEMO_CLMUL_TARGET std::uint32_t folded_sse(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    return folded_body(c, p, n);
}

VEMO_AVX_TARGET std::uint32_t folded_avx(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    return folded_body(c, p, n);
}

VEMO_WIDE_TARGET inline __m256i load_wide(const std::uint8_t* at) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

VEMO_WIDE_TARGET inline __m256i fold_wide(__m256i x, __m256i k, __m256i next) noexcept {
    __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
    __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

// Continues register-form CRC `c` over n bytes; n >= 128 and a multiple of
// 16. Four 256-bit registers (each two 128-bit lanes folded side by side),
// 128 bytes a round; then one register, then one lane.
VEMO_WIDE_TARGET std::uint32_t folded_wide(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    __m256i y1 = _mm256_xor_si256(load_wide(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
    __m256i y2 = load_wide(p + 32);
    __m256i y3 = load_wide(p + 64);
    __m256i y4 = load_wide(p + 96);
    p += 128;
    n -= 128;
    __m256i k = _mm256_set_epi64x(static_cast<long long>(K1024_HI), static_cast<long long>(K1024_LO),
                                  static_cast<long long>(K1024_HI), static_cast<long long>(K1024_LO));
    while (n >= 128) {
        y1 = fold_wide(y1, k, load_wide(p));
        y2 = fold_wide(y2, k, load_wide(p + 32));
        y3 = fold_wide(y3, k, load_wide(p + 64));
        y4 = fold_wide(y4, k, load_wide(p + 96));
        p += 128;
        n -= 128;
    }
    k = _mm256_set_epi64x(static_cast<long long>(K256_HI), static_cast<long long>(K256_LO),
                          static_cast<long long>(K256_HI), static_cast<long long>(K256_LO));
    y1 = fold_wide(y1, k, y2);
    y1 = fold_wide(y1, k, y3);
    y1 = fold_wide(y1, k, y4);
    while (n >= 32) {
        y1 = fold_wide(y1, k, load_wide(p));
        p += 32;
        n -= 32;
    }
    // The register's first lane into its second.
    __m128i k34 = _mm_set_epi64x(static_cast<long long>(K4), static_cast<long long>(K3));
    __m128i x1 = fold(_mm256_castsi256_si128(y1), k34, _mm256_extracti128_si256(y1, 1));
    return finish_lane(x1, p, n);
}

enum class Path { Portable, Sse, Avx, Wide };

Path best_path() noexcept {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse2")) {
        return Path::Portable;
    }
    if (__builtin_cpu_supports("avx")) {
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq")) {
            return Path::Wide;
        }
        return Path::Avx;
    }
    return Path::Sse;
}

const Path BEST = best_path();

std::uint32_t register_crc(Path path, std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    switch (path) {
        case Path::Wide:
            if (n >= 128) {
                std::size_t whole = n & ~static_cast<std::size_t>(15);
                c = folded_wide(c, p, whole);
                p += whole;
                n -= whole;
            }
            break;
        case Path::Avx:
        case Path::Sse:
            if (n >= 64) {
                std::size_t whole = n & ~static_cast<std::size_t>(15);
                c = path == Path::Avx ? folded_avx(c, p, whole) : folded_sse(c, p, whole);
                p += whole;
                n -= whole;
            }
            break;
        case Path::Portable:
            break;
    }
    return sliced(c, p, n);
}

#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
#ifdef VEMO_CRC32_CLMUL
    return ~register_crc(BEST, ~crc, bytes.data(), bytes.size());
#else
    return ~sliced(~crc, bytes.data(), bytes.size());
#endif
}

std::uint32_t crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
    return ~sliced(~crc, bytes.data(), bytes.size());
}

std::vector<Crc32Implementation> crc32_implementations() {
    std::vector<Crc32Implementation> all{{"portable", crc32_update_portable}};
#ifdef VEMO_CRC32_CLMUL
    if (BEST >= Path::Sse) {
        all.push_back({"pclmul-sse", [](std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
                           return ~register_crc(Path::Sse, ~crc, bytes.data(), bytes.size());
                       }});
    }
    if (BEST >= Path::Avx) {
        all.push_back({"pclmul-avx", [](std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
                           return ~register_crc(Path::Avx, ~crc, bytes.data(), bytes.size());
                       }});
    }
    if (BEST >= Path::Wide) {
        all.push_back({"vpclmul-avx2", [](std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
                           return ~register_crc(Path::Wide, ~crc, bytes.data(), bytes.size());
                       }});
    }
#endif
    return all;
}

}  // namespace vemo
