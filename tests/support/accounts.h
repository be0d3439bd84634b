// Accounts in tests: whether this process is root, taking on another account
// in a child, and skipping what needs root or the daemon's account.
#pragma once

#include <string>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace cx::test {

#ifndef _WIN32
bool is_root();

// The unprivileged account (and group) a test switches to for "another account".
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Takes on an account for good: no supplementary groups, then its group, then
// the user itself (real, effective and saved). False if any step fails.
bool become_account(uid_t uid, gid_t gid);
bool become_nobody();
#endif

// Why this process cannot start the build's cxcryptd, or empty when it can.
// The daemon runs as the account the build names (CXCRYPT_DAEMON_ACCOUNT) and
// clients refuse a daemon of any other, so only root or that account can run
// it for a test.
std::string daemon_unavailable_reason();

}  // namespace cx::test

// Skips the current test unless this process is root; what says what for.
#define CX_SKIP_UNLESS_ROOT(what) \
    if (!::cx::test::is_root()) GTEST_SKIP() << "needs root " what

// Skips the current test when this account cannot run the build's daemon.
#define CX_REQUIRE_DAEMON() \
    if (std::string cx_why = ::cx::test::daemon_unavailable_reason(); !cx_why.empty()) GTEST_SKIP() << cx_why
