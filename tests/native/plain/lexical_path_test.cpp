/*
 * Checks relative_to and lexical_normalize on strings alone: absolute files are made relative to
 * the base, relative files are only normalized, and a file equal to the base becomes ".".
 */
#include <gtest/gtest.h>

#include "base/lexical_path.h"

namespace vemo {
namespace {

struct PathCase {
    const char* base;
    const char* file;
    const char* expected;
};

// Paths are matched component by component, so "/home/u/project" is a sibling of "/home/u/proj"
// rather than inside it, and ".." above the root collapses to the root.
TEST(LexicalPath, RelativeToTheBaseDirectory) {
    const PathCase cases[] = {
        {"/home/u/proj", "/home/u/proj/app/views.py", "app/views.py"},
        {"/home/u/proj", "/home/u/lib/x.py", "../lib/x.py"},
        {"/home/u/proj", "/usr/lib/python3.12/json/__init__.py", "../../../usr/lib/python3.12/json/__init__.py"},
        {"/home/u/proj", "app/../app/./views.py", "app/views.py"},
        {"/home/u/proj", "<string>", "<string>"},
        {"/home/u/proj", "", "."},
        {"/home/u/proj", "/home/u/proj", "."},
        {"/home/u/proj/", "/home/u/proj//app/./x.py", "app/x.py"},
        {"/home/u/proj", "/home/u/project/x.py", "../project/x.py"},
        {"/", "/etc/hosts", "etc/hosts"},
        {"/home/u/proj", "/../../home/u/proj/a.py", "a.py"},
        {"/home/u/proj", "../../x.py", "../../x.py"},
        {"/home/u/proj", "a/../../x.py", "../x.py"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(relative_to(c.base, c.file), c.expected) << c.base << " " << c.file;
    }
}

TEST(LexicalPath, Normalize) {
    EXPECT_EQ(lexical_normalize("/a/b/../../.."), "/");
    EXPECT_EQ(lexical_normalize("./"), ".");
    EXPECT_EQ(lexical_normalize("a//b/./c/"), "a/b/c");
    // A leading ".." has nothing to cancel, so it survives while the later "a/.." folds away.
    EXPECT_EQ(lexical_normalize("../a/.."), "..");
}

}  // namespace
}  // namespace vemo
