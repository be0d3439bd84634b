// The command line holds one copy of the library's process-wide state: of the
// modules its process maps (the program and every library the loader finds
// for it), exactly one defines the named-mutex table and the routine that
// registers its fork handlers (libcxcrypt.so always holds both, hidden). Two copies would keep two tables and two
// sets of fork handlers, each taking only its own locks around a fork().
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

using cx::test::ChildResult;
using cx::test::run_program;

// The program and the files of the libraries it needs, as the loader finds them.
std::vector<std::string> mapped_modules(const std::string &program) {
    std::vector<std::string> modules{program};
    ChildResult r = run_program("/usr/bin/ldd", {program});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // "\tlibx.so.1 => /path/libx.so.1 (0x...)"
        size_t arrow = line.find("=> /");
        if (arrow == std::string::npos) continue;
        size_t end = line.find(" (", arrow);
        modules.push_back(line.substr(arrow + 3, end == std::string::npos ? std::string::npos : end - arrow - 3));
    }
    return modules;
}

// nm -D lists an export as "ADDRESS T NAME", with "@@VERSION" after a
// versioned one.
bool exports_library_info(const std::string &nm_dynamic) {
    for (size_t at = nm_dynamic.find(" T CypInfo"); at != std::string::npos;
         at = nm_dynamic.find(" T CypInfo", at + 1)) {
        char next = at + 10 < nm_dynamic.size() ? nm_dynamic[at + 10] : '\n';
        if (next == '\n' || next == '@') return true;
    }
    return false;
}

TEST(CliLink, OneCopyOfTheProcessWideState) {
    const std::vector<std::string> modules = mapped_modules(CXCRYPT_CLI_FILE);
    ASSERT_GE(modules.size(), 2u);
    // Local symbols count: a copy hidden inside a shared library is a copy.
    const char *const kStateful[] = {
        "cx::os::(anonymous namespace)::g_mutex_table",
        "cx::os::named_object_fork_init()",
    };
    for (const char *symbol : kStateful) {
        std::vector<std::string> holders;
        for (const std::string &module : modules) {
            // Installed libraries come without a symbol table (nm prints
            // nothing): the shared library holds its copy hidden all the
            // same, and shows itself by its exports.
            ChildResult r = run_program("/usr/bin/nm", {"-C", "--defined-only", module});
            ChildResult exports = run_program("/usr/bin/nm", {"-D", "--defined-only", module});
            if (r.out.find(symbol) != std::string::npos || exports_library_info(exports.out))
                holders.push_back(module);
        }
        std::string list;
        for (const std::string &h : holders) list += "\n  " + h;
        EXPECT_EQ(holders.size(), 1u) << symbol << " is defined by:" << list;
    }
}

}  // namespace
