/*
 * Gives each process one temporary folder, publishes its paths through environment variables and
 * removes it at normal exit. The setup has to run before code that reads those variables. A failed
 * check aborts, which skips the exit handler and leaves the folder behind.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace cx::fuzz {
namespace {

std::string g_folder;
pid_t g_owner = 0;

void remove_folder() {
    // A forked child leaves the folder to its parent.
    if (getpid() != g_owner) return;
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
}

}  // namespace

const std::string &private_environment() {
    if (!g_folder.empty()) return g_folder;
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cxcrypt-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        abort();
    }
    // mkdtemp has filled in the X's in place, so tmpl now holds the real name.
    g_folder = tmpl;
    g_owner = getpid();
    std::string run = g_folder + "/run";
    // The parent folder comes first, as mkdir makes one level only.
    for (const std::string &dir : {run, run + "/pipe", run + "/global"}) {
        if (mkdir(dir.c_str(), 0755) != 0) {
            std::perror(dir.c_str());
            abort();
        }
    }
    setenv("CXCRYPT_REGISTRY", (g_folder + "/hklm.reg").c_str(), 1);
    setenv("CXCRYPT_RUNTIME_DIR", run.c_str(), 1);
    atexit(remove_folder);
    return g_folder;
}

void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    abort();
}

}  // namespace cx::fuzz
