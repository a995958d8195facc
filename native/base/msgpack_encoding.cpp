#include "base/msgpack_encoding.h"

#include <charconv>
#include <cstring>

#include "base/internal_error.h"
#include "base/msgpack_write.h"

namespace vemo::msgpack {

namespace {

// MessagePack's longest str header carries a 32-bit length, so the largest text it can hold is
// 2^32 − 1 bytes.
constexpr std::uint64_t STR_LIMIT = std::uint64_t{1} << 32;

// Writes the str header for a text of `length` bytes, or fails with
// `message` when the length does not fit the format.
void write_sized_str_header(ByteBuffer& out, std::uint64_t length, const char* message) {
    ensure(length < STR_LIMIT, message);
    write_str_header(out, static_cast<std::uint32_t>(length));
}

// One str of `first`, `separator` and `second`, sized before any byte is
// written.
void write_joined_str(ByteBuffer& out, std::string_view first, char separator, std::string_view second,
                      const char* too_long) {
    // The length is summed in 64 bits so that huge pieces cannot wrap the total back under the
    // limit before the check.
    std::uint64_t length = std::uint64_t{first.size()} + 1 + second.size();
    write_sized_str_header(out, length, too_long);
    // The header is already written at this point, so the body is one extend and three copies,
    // with the separator placed between the pieces.
    std::uint8_t* at = out.extend(static_cast<std::size_t>(length));
    std::memcpy(at, first.data(), first.size());
    at[first.size()] = static_cast<std::uint8_t>(separator);
    std::memcpy(at + first.size() + 1, second.data(), second.size());
}

}  // namespace

void write_key(ByteBuffer& out, std::string_view key) {
    std::uint8_t* at = out.extend(1 + key.size());
    // 0xa0 is the fixstr marker, and the key's length goes in its five low bits, so the key must
    // be shorter than 32 bytes. For example, "path" becomes 0xa4 followed by the 4 letters.
    at[0] = static_cast<std::uint8_t>(0xa0 | key.size());
    std::memcpy(at + 1, key.data(), key.size());
}

void write_str_pair(ByteBuffer& out, std::string_view key, std::optional<std::string_view> text) {
    write_key(out, key);
    if (text) {
        write_sized_str_header(out, text->size(), "str value length should fit in u32");
        out.append(*text);
    } else {
        write_nil(out);
    }
}

void write_f64_pair(ByteBuffer& out, std::string_view key, double number) {
    write_key(out, key);
    write_float64(out, number);
}

void write_int_pair(ByteBuffer& out, std::string_view key, std::optional<std::uint64_t> number) {
    write_key(out, key);
    if (number) {
        write_uint(out, *number);
    } else {
        write_nil(out);
    }
}

void write_frame_path_pair(ByteBuffer& out, std::string_view path, std::optional<std::int32_t> line) {
    // The longest 32-bit value, "-2147483648", is 11 characters.
    char digits[16];
    std::string_view suffix = "None";
    if (line) {
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *line);
        (void)ec;  // 16 bytes hold any 32-bit integer
        suffix = std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
    write_key(out, "path");
    write_joined_str(out, path, ':', suffix, "frame path length should fit in u32");
}

void write_frame_qualname_pair(ByteBuffer& out, std::string_view module, std::string_view name) {
    write_key(out, "qualname");
    write_joined_str(out, module, '.', name, "frame qualname length should fit in u32");
}

void write_user_code_call_site(ByteBuffer& out, const std::optional<CallSite>& call_site) {
    write_key(out, "user_code_call_site");
    if (!call_site) {
        write_nil(out);
        return;
    }
    // The id must be exactly ID_TEXT_LENGTH bytes. Any other length is an internal error, raised
    // before the map header is written.
    ensure(call_site->call_frame_id.size() == ID_TEXT_LENGTH, "call site frame id should be 30 bytes");
    // 0x82 is a fixmap of two entries, matching the two key-value pairs written after it.
    out.push(0x82);
    write_key(out, "call_frame_id");
    write_str(out, call_site->call_frame_id);
    write_key(out, "line_number");
    if (call_site->line_number) {
        // The line is written as a signed integer because it is an int32, so a negative value
        // still encodes correctly.
        write_int(out, *call_site->line_number);
    } else {
        write_nil(out);
    }
}

}  // namespace vemo::msgpack
