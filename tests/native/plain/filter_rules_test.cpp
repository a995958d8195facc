/*
 * Checks file-name filtering against plain searches and fixed expectations: SubstringFinder, a
 * skip-table search that must agree with std::string_view::find; Finders, an ordered list of
 * needles where any match counts; filter_outcome, which weighs an include list against an ignore
 * list and built-in exclusions; and the checks for the host package's own files and the attrs
 * maker file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/filter_rules.h"
#include "base/substring_finder.h"

namespace vemo {
namespace {

TEST(SubstringFinder, AgreesWithPlainSearch) {
    // Small alphabets make partial matches and repeated bytes common, which
    // is where a skip table goes wrong.
    std::mt19937 random(12345);
    // Draws a length from 0 to max_len inclusive, then fills each byte from the alphabet.
    auto text_of = [&](std::size_t max_len, const char* alphabet, std::size_t alphabet_size) {
        std::string s(random() % (max_len + 1), ' ');
        for (char& c : s) {
            c = alphabet[random() % alphabet_size];
        }
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string needle = text_of(6, "ab/", 3);
        std::string haystack = text_of(40, "ab/", 3);
        SubstringFinder finder(needle);
        // from can reach size + 1, past the end, where both searches must report no match, and
        // size itself, where string_view::find still matches an empty needle.
        std::size_t from = random() % (haystack.size() + 2);
        ASSERT_EQ(finder.find(haystack, from), std::string_view(haystack).find(needle, from))
            << "needle '" << needle << "' haystack '" << haystack << "' from " << from;
    }
}

TEST(SubstringFinder, EdgeCases) {
    // An empty needle matches anything, the empty string included.
    EXPECT_TRUE(SubstringFinder("").matches(""));
    EXPECT_TRUE(SubstringFinder("").matches("abc"));
    EXPECT_FALSE(SubstringFinder("abc").matches("ab"));
    EXPECT_FALSE(SubstringFinder("Lib/Python").matches("/usr/lib/python3.12/os.py"));  // case-sensitive
    // Needles longer than the skip table's cap, with the last byte repeated.
    std::string long_needle(300, 'x');
    long_needle += "yx";
    std::string haystack = std::string(500, 'x') + "yx" + std::string(10, 'x');
    EXPECT_EQ(SubstringFinder(long_needle).find(haystack), std::string_view(haystack).find(long_needle));
    // With no y anywhere, a long run of the repeated byte must not match.
    EXPECT_FALSE(SubstringFinder(long_needle).matches(std::string(1000, 'x')));
    // Bytes above 0x7f index the table as unsigned.
    EXPECT_EQ(SubstringFinder("\xc3\xa9/").find("/caf\xc3\xa9/x.py"), 4u);
}

TEST(Finders, CheckAndEquality) {
    Finders empty;
    EXPECT_FALSE(empty.check("/srv/app/main.py"));
    Finders finders({"json/", "tests/"});
    EXPECT_TRUE(finders.check("/srv/app/tests/test_x.py"));
    // The path contains "test/" but neither needle, so check is false.
    EXPECT_FALSE(finders.check("/srv/app/test/x.py"));
    EXPECT_EQ(finders, Finders({"json/", "tests/"}));
    // Equality compares needles in order, so the same needles reordered differ.
    EXPECT_NE(finders, Finders({"tests/", "json/"}));
}

// One filter case: the file name, its include and ignore needle lists, and the outcome expected.
struct Case {
    const char* file_name;
    std::vector<std::string> include;
    std::vector<std::string> ignore;
    FilterOutcome want;
};

TEST(FilterRules, Outcomes) {
    using enum FilterOutcome;
    // The include list wins over both the ignore list and the built-in exclusions; bracketed names
    // are excluded only as whole names, the attrs-generated name only as a prefix, a site-packages
    // directory but not a file named site_packages, and the empty name gets no rule.
    const Case cases[] = {
        {"/usr/lib/python3.12/json/decoder.py", {}, {}, excluded},
        {"/usr/lib/python3.12/json/decoder.py", {"json/"}, {}, included_by_list},
        {"/home/u/.venv/lib64/python3.13/site-packages/x.py", {}, {}, excluded},
        {"/opt/venv/site-packages/x.py", {}, {}, excluded},
        {"/srv/app/site_packages.py", {}, {}, no_rule},
        {"<frozen importlib._bootstrap>", {}, {}, excluded},
        {"<string>", {}, {}, excluded},
        {"<pytest match expression>", {}, {}, excluded},
        {"<pytest match expression>.py", {}, {}, no_rule},  // the whole name only
        {"<attrs generated init app.Point>", {}, {}, excluded},
        {"x<attrs generated init>", {}, {}, no_rule},         // a prefix only
        {"", {}, {}, no_rule},
        {"/srv/app/tests/test_x.py", {}, {"tests/"}, excluded},
        {"/srv/app/tests/test_x.py", {"tests/test_x"}, {"tests/"}, included_by_list},
        // The include list overrides the built-in exclusions too.
        {"<string>", {"<str"}, {}, included_by_list},
        {"/srv/vemo/__init__.py", {}, {}, excluded},
        {"/srv/vemo/__init__.py", {"/srv/"}, {}, included_by_list},
        {"/srv/vemo/app.py", {}, {}, no_rule},
        {"/srv/app/main.py", {}, {}, no_rule},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filter_outcome(c.file_name, Finders(c.include), Finders(c.ignore)), c.want) << c.file_name;
    }
}

TEST(FilterRules, HostPackageFiles) {
    auto table = host_package_files();
    ASSERT_FALSE(table.empty());
    // The package's own modules are in the generated table.
    EXPECT_NE(std::find(table.begin(), table.end(), "__init__.py"), table.end());
    EXPECT_NE(std::find(table.begin(), table.end(), "plugins.py"), table.end());
    for (std::string_view entry : table) {
        // Directory entries end in "/" and get x.py appended so the path names a file inside them.
        std::string under_vemo = "/home/u/src/vemo/" + std::string(entry) + (entry.ends_with("/") ? "x.py" : "");
        EXPECT_TRUE(vemo_filter(under_vemo)) << under_vemo;
        // The same name in a directory of another name is the user's.
        std::string elsewhere = "/home/u/src/vemo2/" + std::string(entry);
        EXPECT_FALSE(vemo_filter(elsewhere)) << elsewhere;
    }
    // A directory named vemo alone is not enough: the file name must also be in the table.
    EXPECT_FALSE(vemo_filter("/srv/vemo/app.py"));
    EXPECT_FALSE(vemo_filter("/srv/vemo/"));
    EXPECT_FALSE(vemo_filter("/srv/myvemo/__init__.py"));
    // Every level of nested directories of that name is examined.
    EXPECT_TRUE(vemo_filter("/srv/vemo/vemo/__init__.py"));
    EXPECT_TRUE(vemo_filter("/srv/vemo/app/vemo/plugins.py"));
    EXPECT_FALSE(vemo_filter("/srv/vemo/vemo/app.py"));
}

TEST(FilterRules, AttrsMakerCaller) {
    EXPECT_TRUE(is_attrs_maker_file("/venv/lib/python3.13/site-packages/attr/_make.py"));
    EXPECT_TRUE(is_attrs_maker_file("attr/_make.py"));
    EXPECT_FALSE(is_attrs_maker_file("attr/_make.pyc"));
    EXPECT_FALSE(is_attrs_maker_file("/srv/app/_make.py"));
    EXPECT_FALSE(is_attrs_maker_file(""));
}

}  // namespace
}  // namespace vemo
