/*
 * Normalises paths by their text alone. split_normalized breaks a path into components, dropping
 * empty and "." parts and folding "..". join reassembles the components, giving "." for an empty
 * result. relative_to compares the normalised components of the base and the path to build the
 * climb and the descent.
 */
#include "base/lexical_path.h"

#include <vector>

namespace vemo {

namespace {

struct Components {
    bool absolute = false;
    std::vector<std::string_view> parts;
};

Components split_normalized(std::string_view path) {
    Components out;
    out.absolute = !path.empty() && path.front() == '/';
    std::size_t at = 0;
    // The test is `<=` so that the component after the last slash is still visited. An empty path
    // is visited once, as an empty part.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A ".." removes the previous real component. In a relative path a leading ".." is
            // kept, stacking up as "../..". At the root of an absolute path it is dropped: "/../a"
            // gives "/a".
            if (!out.parts.empty() && out.parts.back() != "..") {
                out.parts.pop_back();
            } else if (!out.absolute) {
                out.parts.push_back(part);
            }
            continue;
        }
        out.parts.push_back(part);
    }
    return out;
}

std::string join(const Components& c) {
    std::string out = c.absolute ? "/" : "";
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += c.parts[i];
    }
    return out.empty() ? "." : out;
}

}  // namespace

std::string lexical_normalize(std::string_view path) { return join(split_normalized(path)); }

std::string relative_to(std::string_view base, std::string_view path) {
    Components file = split_normalized(path);
    if (!file.absolute) {
        return join(file);
    }
    Components dir = split_normalized(base);
    std::size_t shared = 0;
    // Only an absolute base can share a prefix with the absolute path. A relative base shares
    // nothing, so every one of its components becomes "..".
    if (dir.absolute) {
        while (shared < dir.parts.size() && shared < file.parts.size() && dir.parts[shared] == file.parts[shared]) {
            ++shared;
        }
    }
    Components out;
    // For example, base "/a/b" and path "/a/c/d" share 1 component. That gives one ".." for "b",
    // then "c/d", so the result is "../c/d".
    for (std::size_t i = shared; i < dir.parts.size(); ++i) {
        out.parts.push_back("..");
    }
    for (std::size_t i = shared; i < file.parts.size(); ++i) {
        out.parts.push_back(file.parts[i]);
    }
    return join(out);
}

}  // namespace vemo
