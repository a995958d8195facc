// A small MessagePack reader over bytes: enough to look into the records a
// recorder wrote (find a map's entries, read short texts and integers) and
// to check that a record is well formed, with a nesting limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vemo::msgpack {

enum class ValueKind : std::uint8_t { Nil, Bool, Int, Float, Str, Bin, Ext, Array, Map };

// One value's header. For Str, Bin and Ext `bytes` holds the payload; for
// Array and Map `count` is the number of elements (entries), which follow.
struct ValueHeader {
    ValueKind kind = ValueKind::Nil;
    bool negative = false;     // Int: `integer` holds a negative int64
    std::uint64_t integer = 0; // Int (as unsigned bits), Bool (0/1)
    std::int8_t ext_type = 0;  // Ext
    std::uint32_t count = 0;   // Array, Map
    std::string_view bytes;    // Str, Bin, Ext
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    // Reads the header of the next value; false on truncated or invalid
    // input (0xc1).
    bool header(ValueHeader& out) noexcept;
    // Skips the next value whole; false when it is malformed or nests
    // deeper than `depth_limit`.
    bool skip(std::size_t depth_limit) noexcept;
    // Skips the contents of a container whose header was just read.
    bool skip_contents(const ValueHeader& container, std::size_t depth_limit) noexcept;

    std::size_t position() const noexcept { return position_; }
    bool at_end() const noexcept { return position_ == data_.size(); }

private:
    bool take(std::size_t n, const std::uint8_t*& out) noexcept;

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

inline constexpr std::size_t DECODE_DEPTH_LIMIT = 1024;

// Checks that `record` is exactly one well-formed value nesting at most
// DECODE_DEPTH_LIMIT deep.
bool well_formed(std::span<const std::uint8_t> record) noexcept;

// The text of a decoded value: a str holding valid UTF-8; an extension of
// type 10 (a str with lone surrogates) read as UTF-8 with each encoded lone
// surrogate written as "\uXXXX" (lower-case hex) and any other invalid
// sequence as U+FFFD; nothing for anything else.
std::optional<std::string> name_text(const ValueHeader& value);

}  // namespace vemo::msgpack
