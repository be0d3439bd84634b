#include "commands.h"

namespace cx::cli {
namespace {

// One line per test and a closing count; non-zero exit on any failure.
int run_selftest() {
    std::vector<SelfTest> tests;
    add_sym_selftests(tests);
    add_pk_selftests(tests);
    add_pk_keygen_selftests(tests);
    add_rng_selftests(tests);
    add_x931_selftests(tests);
    int passed = 0, failed = 0;
    for (const SelfTest &t : tests) {
        bool ok = t.run();
        std::printf("%-4s  %s\n", ok ? "PASS" : "FAIL", t.name.c_str());
        ++(ok ? passed : failed);
    }
    std::printf("selftest: %d passed, %d failed\n", passed, failed);
    std::printf("%s\n", failed == 0 ? "PASS" : "FAIL");
    return failed == 0 ? kExitOk : kExitFailure;
}

}  // namespace

void add_selftest_command(CLI::App &app) {
    CLI::App *cmd = app.add_subcommand(
        "selftest", "Run the known-answer tests of the library through its exports");
    cmd->callback([] { set_exit_status(run_selftest()); });
}

}  // namespace cx::cli
