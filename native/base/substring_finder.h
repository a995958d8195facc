// Substring search over file names: one precompiled searcher per needle, and
// ordered lists of them. Matching is exact and case-sensitive on bytes; no
// normalisation of any kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// Boyer-Moore-Horspool searcher for one needle. The skip table is built once
// at construction, so a search costs no allocation and touches only the
// haystack, the needle and the table.
class SubstringFinder {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    explicit SubstringFinder(std::string needle);

    const std::string& needle() const noexcept { return needle_; }

    // The position of the first occurrence at or after `from`, or npos. An
    // empty needle occurs everywhere; a haystack shorter than the needle
    // never matches.
    std::size_t find(std::string_view haystack, std::size_t from = 0) const noexcept;

    bool matches(std::string_view haystack) const noexcept { return find(haystack) != npos; }

    // Two finders are equal when their needles are.
    bool operator==(const SubstringFinder& other) const noexcept { return needle_ == other.needle_; }

private:
    std::string needle_;
    // How far the window may move when the byte under its last position is
    // the index; capped at 255, which is always a safe (shorter) move.
    std::array<std::uint8_t, 256> skip_{};
};

// An ordered list of finders built from a list of needles.
class Finders {
public:
    Finders() = default;
    explicit Finders(const std::vector<std::string>& needles);

    // True when any finder of the list matches `file_name`.
    bool check(std::string_view file_name) const noexcept;

    bool empty() const noexcept { return finders_.empty(); }
    std::size_t size() const noexcept { return finders_.size(); }
    const std::vector<SubstringFinder>& finders() const noexcept { return finders_; }

    // Equal lists hold equal needles in the same order.
    bool operator==(const Finders& other) const noexcept { return finders_ == other.finders_; }

private:
    std::vector<SubstringFinder> finders_;
};

}  // namespace vemo
