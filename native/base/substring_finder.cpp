/*
 * Substring search over file names with Boyer-Moore-Horspool: the constructor builds a 256-entry
 * skip table once, find slides a window by the table entry of the window's last byte, and Finders
 * checks a list of needles in order. A search allocates nothing and never writes to the finder.
 */
#include "base/substring_finder.h"

#include <algorithm>
#include <cstring>

namespace vemo {

SubstringFinder::SubstringFinder(std::string needle) : needle_(std::move(needle)) {
    const std::size_t n = needle_.size();
    const std::size_t full = std::min<std::size_t>(n, 255);
    // Bytes absent from the needle (all but its last n-1 positions) let the window jump its whole
    // length. An empty needle fills the table with 0, which find never reads because it returns
    // first.
    skip_.fill(static_cast<std::uint8_t>(full));
    // Every byte but the last may line up with the window's last position;
    // the rightmost occurrence gives the shortest, safe move.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Example: needle "abcab" (n = 5) leaves 'a' at 1 (from index 3), 'b' at 3, 'c' at 2, all
        // other bytes at 5.
        std::size_t move = std::min<std::size_t>(n - 1 - i, 255);
        skip_[static_cast<unsigned char>(needle_[i])] = static_cast<std::uint8_t>(move);
    }
}

std::size_t SubstringFinder::find(std::string_view haystack, std::size_t from) const noexcept {
    const std::size_t n = needle_.size();
    // The subtraction runs only after `from` is known not to pass the end, so it cannot wrap.
    if (from > haystack.size() || haystack.size() - from < n) {
        return npos;
    }
    if (n == 0) {
        return from;
    }
    const char* text = haystack.data();
    const char* needle = needle_.data();
    const unsigned char last = static_cast<unsigned char>(needle[n - 1]);
    std::size_t at = from;
    // The last start that still fits the needle; for a 10-byte haystack and a 3-byte needle, 7.
    const std::size_t end = haystack.size() - n;
    while (at <= end) {
        const unsigned char tail = static_cast<unsigned char>(text[at + n - 1]);
        // The last byte is compared first, so only the other n-1 bytes go to memcmp.
        if (tail == last && std::memcmp(text + at, needle, n - 1) == 0) {
            return at;
        }
        at += skip_[tail];
    }
    return npos;
}

Finders::Finders(const std::vector<std::string>& needles) {
    finders_.reserve(needles.size());
    for (const std::string& needle : needles) {
        finders_.emplace_back(needle);
    }
}

bool Finders::check(std::string_view file_name) const noexcept {
    // Needles are tried in list order and the first match ends the scan; an empty list matches
    // nothing.
    for (const SubstringFinder& finder : finders_) {
        if (finder.matches(file_name)) {
            return true;
        }
    }
    return false;
}

}  // namespace vemo
