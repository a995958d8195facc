/*
 * Decides from a code file's name alone whether its frames may be recorded. An include match wins
 * outright. Otherwise the built-in exclusions and the ignore list are tried, and any match
 * excludes the file. The built-in finders are built once and shared. vemo_filter finds the host
 * package's own files by looking for each "/vemo/" occurrence followed by a generated file or
 * directory name.
 */
#include "base/filter_rules.h"

#include <string>
#include <vector>

namespace vemo {

namespace {

constexpr std::string_view HOST_PACKAGE_FILES[] = {
#include "base/host_package_files.inc"
};

constexpr std::string_view PYTEST_MATCH_EXPRESSION = "<pytest match expression>";
constexpr std::string_view ATTRS_GENERATED_PREFIX = "<attrs generated";
constexpr std::string_view ATTRS_MAKER_SUFFIX = "attr/_make.py";

}  // namespace

const BuiltinMatchers& builtin_matchers() {
    // This function-local static is initialised once, thread-safely, on first call, and is
    // read-only afterwards.
    static const BuiltinMatchers BUILTIN_MATCHERS{
        Finders(std::vector<std::string>{"lib/python", "lib64/python", "/site-packages/"}),
        SubstringFinder("<frozen "),
        SubstringFinder("/vemo/"),
        SubstringFinder("<string>"),
    };
    return BUILTIN_MATCHERS;
}

std::span<const std::string_view> host_package_files() noexcept { return HOST_PACKAGE_FILES; }

// Every occurrence of the directory is examined. For "a/vemo/vemo/b.py", the first match leaves
// "vemo/b.py" to compare. The search then restarts at that occurrence's closing slash, and the
// second match leaves "b.py".
bool vemo_filter(std::string_view file_name) noexcept {
    const SubstringFinder& finder = builtin_matchers().vemo_dir_finder;
    const std::size_t needle = finder.needle().size();
    std::size_t at = finder.find(file_name);
    while (at != SubstringFinder::npos) {
        std::string_view rest = file_name.substr(at + needle);
        for (std::string_view entry : HOST_PACKAGE_FILES) {
            if (rest.starts_with(entry)) {
                return true;
            }
        }
        // Go on from the "/" that closes this occurrence, so that a
        // directory of that name nested inside another is examined too.
        at = finder.find(file_name, at + needle - 1);
    }
    return false;
}

FilterOutcome filter_outcome(std::string_view file_name, const Finders& include, const Finders& ignore) noexcept {
    // Includes are checked first, so an included file is recorded even if a built-in or ignore
    // rule would also match it.
    if (include.check(file_name)) {
        return FilterOutcome::included_by_list;
    }
    const BuiltinMatchers& builtin = builtin_matchers();
    // These are plain ORs, so the first rule that matches excludes the file and the rest are not
    // evaluated.
    if (builtin.library_finders.check(file_name) || builtin.frozen_finder.matches(file_name) ||
        vemo_filter(file_name) || builtin.exec_finder.matches(file_name) ||
        file_name == PYTEST_MATCH_EXPRESSION || file_name.starts_with(ATTRS_GENERATED_PREFIX) ||
        ignore.check(file_name)) {
        return FilterOutcome::excluded;
    }
    return FilterOutcome::no_rule;
}

bool is_attrs_maker_file(std::string_view caller_file_name) noexcept {
    return caller_file_name.ends_with(ATTRS_MAKER_SUFFIX);
}

}  // namespace vemo
