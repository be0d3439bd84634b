#include "support/accounts.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include "build_settings.h"

namespace cx::test {

#ifdef _WIN32
// The daemon of a Windows test run is this account's own process.
std::string daemon_unavailable_reason() { return {}; }
#else
bool is_root() { return geteuid() == 0; }

bool become_account(uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

std::string daemon_unavailable_reason() {
    if (is_root()) return {};
    const passwd *pw = getpwnam(build::kDaemonAccount);
    if (pw != nullptr && pw->pw_uid == geteuid()) return {};
    return std::string("cxcryptd runs as ") + build::kDaemonAccount +
           " (CXCRYPT_DAEMON_ACCOUNT): run the tests as root or as that account, or build them with "
           "-DCXCRYPT_DAEMON_ACCOUNT=<this account>";
}

bool become_nobody() { return become_account(kNobody, kNogroup); }
#endif

}  // namespace cx::test
