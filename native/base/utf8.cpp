/*
 * Walks the bytes once, reading each lead byte for its sequence length and the allowed range of
 * its first continuation byte. It stops at the first bad byte, so a valid text costs one pass and
 * an invalid one less.
 */
#include "base/utf8.h"

namespace vemo {

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf) {
            extra = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            extra = 2;
            if (b == 0xe0) {
                lo = 0xa0;  // overlong
            } else if (b == 0xed) {
                hi = 0x9f;  // surrogates
            }
        } else if (b >= 0xf0 && b <= 0xf4) {
            extra = 3;
            if (b == 0xf0) {
                lo = 0x90;  // overlong
            } else if (b == 0xf4) {
                hi = 0x8f;  // above U+10FFFF
            }
        } else {
            // Continuation bytes 0x80-0xbf as leads, the overlong leads 0xc0 and 0xc1, and
            // 0xf5-0xff all land here.
            return false;
        }
        // The lead plus `extra` bytes must all lie before `end`; "\xe2\x82" leaves 2 bytes for a
        // 3-byte sequence and fails.
        if (static_cast<std::size_t>(end - p) <= extra) {
            return false;
        }
        // Only the first continuation byte carries the narrowed range; for U+20AC (e2 82 ac), 0x82
        // checks against 0x80-0xbf.
        if (p[1] < lo || p[1] > hi) {
            return false;
        }
        for (std::size_t i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xbf) {
                return false;
            }
        }
        p += extra + 1;
    }
    return true;
}

}  // namespace vemo
