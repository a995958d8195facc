// UTF-8 validation, strict in the way the interpreter's decoder is: no
// overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vemo {

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace vemo
