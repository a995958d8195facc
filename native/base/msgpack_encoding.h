// The small writers of a frame record's fixed keys: each appends one key
// and its value to a ByteBuffer. Keys are short literal texts written as a
// fixstr header and the key bytes; the path and qualified-name texts are
// sized before any byte is written, so each is one str with one header
// however many pieces it is made of.
//
// Bytes only: no interpreter, usable from the storage side and from plain
// unit tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/ulid.h"

namespace vemo::msgpack {

// The recorded frame that called the one being written: its id text
// (ID_TEXT_LENGTH bytes) and its current line, when it has one.
struct CallSite {
    std::string_view call_frame_id;
    std::optional<std::int32_t> line_number;
};

// A key: fixstr header and the key text (shorter than 32 bytes).
void write_key(ByteBuffer& out, std::string_view key);

// `key`, then `text` as str, or nil when there is no text.
void write_str_pair(ByteBuffer& out, std::string_view key, std::optional<std::string_view> text);

// `key`, then `number` as float 64.
void write_f64_pair(ByteBuffer& out, std::string_view key, double number);

// `key`, then `number` as the most compact unsigned integer, or nil.
void write_int_pair(ByteBuffer& out, std::string_view key, std::optional<std::uint64_t> number);

// "path", then one str: `path`, ":" and the line's decimal digits, or
// `path` and ":None" when there is no line. A path of 2^32 bytes or more is
// an internal error.
void write_frame_path_pair(ByteBuffer& out, std::string_view path, std::optional<std::int32_t> line);

// "qualname", then one str: `module`, "." and `name`. A text of 2^32 bytes
// or more is an internal error.
void write_frame_qualname_pair(ByteBuffer& out, std::string_view module, std::string_view name);

// "user_code_call_site", then nil, or a map of "call_frame_id" (str) and
// "line_number" (the most compact integer, or nil).
void write_user_code_call_site(ByteBuffer& out, const std::optional<CallSite>& call_site);

}  // namespace vemo::msgpack
