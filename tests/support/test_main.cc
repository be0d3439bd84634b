// Test entry point: every test process gets a private settings store and
// runtime folder, so tests never touch the machine's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/system.h"
#include "settings/registry.h"
#include "support/child.h"
#include "support/test_main.h"

namespace cx::test {
namespace {
std::string g_scratch;
}

const std::string &scratch_dir() { return g_scratch; }

bool open_scratch_to_others(bool with_runtime) {
#ifdef _WIN32
    (void)with_runtime;
    return true;  // access lists, not modes, guard the folders there
#else
    bool ok = chmod(g_scratch.c_str(), 0755) == 0;
    return with_runtime ? chmod(os::runtime_dir().c_str(), 0755) == 0 && ok : ok;
#endif
}

void write_settings_store(const std::string &reg_text) {
#ifdef _WIN32
    os::reg_delete_tree(os::reg_hklm(), u"SOFTWARE");
    if (reg_text.empty()) return;
    const std::string file = g_scratch + "\\settings-store.reg";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << reg_text;
    // A text the import refuses leaves the store empty, as a malformed hive
    // file reads as holding no keys.
    std::string error;
    os::reg_import(file, &error);
#else
    if (reg_text.empty()) {
        std::filesystem::remove(os::reg_hive_path());
        return;
    }
    std::ofstream(os::reg_hive_path(), std::ios::binary | std::ios::trunc) << reg_text;
#endif
}

std::string read_settings_store() {
#ifdef _WIN32
    const std::string file = g_scratch + "\\settings-export.reg";
    if (os::reg_export(os::reg_hklm(), file) != os::reg_status::kOk) return {};
#else
    const std::string file = os::reg_hive_path();
#endif
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void unset_env(const char *name) {
#ifdef _WIN32
    os::set_env(name, "");
    SetEnvironmentVariableA(name, nullptr);
#else
    unsetenv(name);
#endif
}

std::string vectors_dir() {
    const char *dir = CXCRYPT_VECTORS_DIR;
    return std::filesystem::is_directory(dir) ? std::string(dir) : std::string();
}

}  // namespace cx::test

#ifdef _WIN32
namespace {
// Empties this process's registry store. It is named after the scratch
// folder, whose name holds the process id: the system reuses those, and a
// store an earlier process left behind (in FIPS error mode, say) would
// otherwise be this one's from the start.
void clear_settings_store() {
    std::u16string key;
    while (cx::os::reg_enum_key(cx::os::reg_hklm(), 0, &key) == cx::os::reg_status::kOk) {
        if (cx::os::reg_delete_tree(cx::os::reg_hklm(), key) != cx::os::reg_status::kOk) break;
    }
}
}  // namespace

// The scratch folder of a test process; a child that run_in_child started
// keeps its parent's (and with it the parent's settings store and runtime).
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    cx::test::child_process_init();
    if (cx::test::is_child_process()) {
        const char *scratch = std::getenv("CXCRYPT_TEST_SCRATCH");
        if (scratch == nullptr) return 2;
        cx::test::g_scratch = scratch;
        return RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    for (unsigned attempt = 0; cx::test::g_scratch.empty(); ++attempt) {
        if (attempt == 100) return 2;
        std::filesystem::path dir =
            base / ("cxcrypt-test-" + std::to_string(cx::os::process_id()) + "-" + std::to_string(attempt));
        if (std::filesystem::create_directory(dir, ec)) cx::test::g_scratch = dir.string();
    }
    std::filesystem::create_directories(cx::test::g_scratch + "/run");
    cx::os::set_env("CXCRYPT_TEST_SCRATCH", cx::test::g_scratch.c_str());
    // In the form cxcryptd gives them (it takes full paths), since on Windows
    // they name the registry store and the objects' scope by their text.
    cx::os::set_env("CXCRYPT_REGISTRY", cx::os::full_path(cx::test::g_scratch + "/hklm.reg").c_str());
    cx::os::set_env("CXCRYPT_RUNTIME_DIR", cx::os::full_path(cx::test::g_scratch + "/run").c_str());
    clear_settings_store();
    int rc = RUN_ALL_TESTS();
    clear_settings_store();
    std::filesystem::remove_all(cx::test::g_scratch, ec);
    return rc;
}
#else
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char tmpl[] = "/tmp/cxcrypt-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    cx::test::g_scratch = tmpl;
    std::filesystem::create_directories(cx::test::g_scratch + "/run");
    setenv("CXCRYPT_REGISTRY", (cx::test::g_scratch + "/hklm.reg").c_str(), 1);
    setenv("CXCRYPT_RUNTIME_DIR", (cx::test::g_scratch + "/run").c_str(), 1);
    pid_t self = getpid();
    int rc = RUN_ALL_TESTS();
    // Children forked by tests return through their own _exit, never here.
    if (getpid() == self) {
        std::error_code ec;
        std::filesystem::remove_all(cx::test::g_scratch, ec);
    }
    return rc;
}
#endif
