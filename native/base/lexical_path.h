// Path texts normalised by their letters alone, without asking the file
// system: "." and empty components dropped, ".." folded into the component
// before it. Used to show code file names relative to where the program was
// started.
//
// Offers: lexical_normalize(path), relative_to(base, path).
#pragma once

#include <string>
#include <string_view>

namespace vemo {

// "a/./b//c" -> "a/b/c"; "a/../b" -> "b"; "../a" stays; "/../a" -> "/a";
// an empty result is ".".
std::string lexical_normalize(std::string_view path);

// `path` relative to the directory `base` (both normalised first): a
// relative `path` is returned normalised; an absolute one gets one ".."
// for every component of `base` it does not share, then its own remaining
// components; an empty result is ".".
std::string relative_to(std::string_view base, std::string_view path);

}  // namespace vemo
