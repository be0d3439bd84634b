// cxcrypt selftest [--fips-mode] [--trace-requests]: every known-answer and
// pairwise test of the library through its exports, one line each, and the
// crypto daemon's state.
#include <openssl/rand.h>

#include <memory>

#include "commands.h"
#include "fips_mode.h"
#include "tls_suites.h"

namespace cx::cli {
namespace {

struct selftest_options {
    bool fips_mode = false;
    bool trace_requests = false;
};

// After the key generation has run the bring-up: OpenSSL's random numbers go
// through the library's engine, which exists only when the FIPS provider
// loaded, and a draw through it succeeds.
bool fips_bringup_test() {
    unsigned char buf[32];
    return fips_rng_engine_installed() && RAND_bytes(buf, sizeof buf) == 1;
}

// One line per test and a closing count; non-zero exit on any failure.
int run_selftest(const selftest_options &opt) {
    // The switch outlives this process; it is turned off again at the end
    // unless it was on before.
    bool tracing_was_on = opt.trace_requests && request_tracing_on();
    os::named_mutex tracing;
    if (opt.trace_requests && !tracing_was_on && !set_request_tracing(true, "cxcrypt selftest", &tracing))
        return kExitFailure;
    if (opt.fips_mode) enter_fips_mode();
    std::vector<self_test> tests;
    add_sym_selftests(tests);
    add_pk_selftests(tests);
    add_pk_keygen_selftests(tests);
#ifdef _WIN32
    if (std::string why = folder_name_problem(); opt.fips_mode && !why.empty()) std::printf("%s\n", why.c_str());
#endif
    if (opt.fips_mode)
        tests.push_back(
            {"OpenSSL on the FIPS provider, random numbers from the library's engine", fips_bringup_test});
    add_rng_selftests(tests);
    add_x931_selftests(tests);
    int passed = 0, failed = 0;
    // A test that makes the library report a FIPS error is told apart from
    // its row: the report changes the machine, not only this run.
    fips_report_watch watch;
    for (const self_test &t : tests) {
        bool ok = t.run();
        std::printf("%-4s  %s\n", ok ? "PASS" : "FAIL", t.name.c_str());
        std::fflush(stdout);
        ++(ok ? passed : failed);
    }
    std::fflush(stdout);
    watch.report("cxcrypt selftest");
    if (opt.fips_mode) {
        // What TLS contexts of the library offer here: told, not tested.
        tls_suites tls = fips_tls_suites();
        if (tls.error.empty()) {
            std::printf("NOTE  TLS 1.2 suites of the FIPS cipher list here: %s\n", joined(tls.offered).c_str());
            if (!tls.missing.empty()) std::printf("WARN  %s\n", missing_suites_warning(tls).c_str());
        } else {
            std::printf("WARN  TLS 1.2 suites of the FIPS cipher list: unknown (%s)\n", tls.error.c_str());
        }
    }
    // Last, so that it shows what the tests above left behind. A daemon in
    // FIPS error mode refuses random bytes: a failure. One
    // that does not answer is no failure of this library, whose random
    // numbers then come from its own generator: skipped, and said why.
    int skipped = 0;
    daemon_state daemon = query_daemon();
    if (daemon.kind == daemon_state::kServing) {
        std::printf("PASS  crypto daemon serving\n");
        ++passed;
    } else if (daemon.kind == daemon_state::kErrorMode) {
        std::printf(
            "FAIL  crypto daemon serving: in FIPS error mode, random bytes refused (programs draw from "
            "the library's own generator; to leave it: %s)\n",
            kLeaveErrorModeCommand);
        ++failed;
    } else {
        std::printf("SKIP  crypto daemon serving: %s (%s)\n",
                    daemon.kind == daemon_state::kRefused ? "refused" : "not answering", daemon.reason.c_str());
        ++skipped;
    }
    std::fflush(stdout);
    if (skipped == 0)
        std::printf("selftest: %d passed, %d failed\n", passed, failed);
    else
        std::printf("selftest: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
    std::printf("%s\n", failed == 0 ? "PASS" : "FAIL");
    if (opt.trace_requests && !tracing_was_on && !set_request_tracing(false, "cxcrypt selftest"))
        return kExitFailure;
    return failed == 0 ? kExitOk : kExitFailure;
}

}  // namespace

void add_selftest_command(CLI::App &app) {
    auto opt = std::make_shared<selftest_options>();
    CLI::App *cmd = app.add_subcommand(
        "selftest",
        "Run every known-answer and pairwise test of the library through its exports, then check "
        "that the crypto daemon serves (FAIL in FIPS error mode, SKIP when it does not answer)");
    add_fips_mode_flag(*cmd, opt->fips_mode);
    cmd->add_flag("--trace-requests", opt->trace_requests,
                  "turn on the trace of crypto daemon requests in the runtime folder, so that they are "
                  "written to the message file while the FIPS setting is on, and off again at the end unless it "
                  "was on before (needs root)");
    cmd->callback([opt] { set_exit_status(run_selftest(*opt)); });
}

}  // namespace cx::cli
