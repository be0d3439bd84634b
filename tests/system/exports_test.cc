// The shared library's dynamic symbol table holds exactly the export list.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/child.h"

namespace {

// Collects names line by line into a set, so a repeated entry counts once. A script that can't be
// opened gives an empty set, which the count test below reports.
std::set<std::string> version_script_names() {
    std::ifstream in(CXCRYPT_VERSION_SCRIPT);
    std::set<std::string> names;
    std::string line;
    // Entries are indented names ending in ';' ("global:", "local:" and "*;" are not).
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        // The npos test must come before line.back(), which is undefined on an empty line.
        // Indentation is required, so a name in column 0 is skipped.
        if (start == 0 || start == std::string::npos || line.back() != ';') continue;
        // For "    CypInfo;" start is 4 and the size 12, so 7 characters are kept: "CypInfo".
        std::string name = line.substr(start, line.size() - start - 1);
        if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
            std::string::npos)
            names.insert(name);
    }
    return names;
}

std::set<std::string> defined_dynamic_symbols() {
    cx::test::ChildResult r = cx::test::run_program("/usr/bin/nm", {"-D", "--defined-only", CXCRYPT_LIBRARY_FILE});
    EXPECT_EQ(r.exit_code, 0);
    std::set<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.rfind(' ');
        // The name is the last field of a line. Without a space, npos + 1 wraps to 0 and the whole
        // line is taken.
        std::string name = line.substr(space + 1);
        // A versioned symbol such as "CypInfo@@CXCRYPT_1" is cut at the first '@', leaving
        // "CypInfo".
        if (size_t at = name.find('@'); at != std::string::npos) name.resize(at);
        // The version node itself shows up as an absolute symbol.
        if (name != "CXCRYPT_1" && !name.empty()) names.insert(name);
    }
    return names;
}

TEST(Exports, ListHas117Names) { EXPECT_EQ(version_script_names().size(), 117u); }

TEST(Exports, DynamicSymbolsAreOnlyListedNames) {
    std::set<std::string> listed = version_script_names();
    for (const std::string &name : defined_dynamic_symbols())
        EXPECT_TRUE(listed.count(name)) << name << " is exported but not listed";
}

// The reverse of the test above; the two together make the sets equal.
TEST(Exports, EveryListedNameIsDefined) {
    std::set<std::string> defined = defined_dynamic_symbols();
    for (const std::string &name : version_script_names())
        EXPECT_TRUE(defined.count(name)) << name << " is listed but not defined";
}

}  // namespace
