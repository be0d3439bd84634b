/*
 * Builds throwaway installation folders for the OpenSSL bring-up tests, runs the test host in them
 * and sorts what comes back. make_app_dir copies in the requested files, and run_host starts the
 * host copy from that same folder, so such a folder needs the host flag left on. The remaining
 * functions write the FIPS setting, script a fake daemon's replies and read back the requests it
 * recorded.
 */
#include "ossl/app_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cryptd/internal.h"
#include "platform/system.h"
#include "support/child.h"
#include "support/fake_daemon.h"
#include "support/test_main.h"
#include "text/utf.h"

namespace fs = std::filesystem;

namespace cx::test {
namespace {

// Found by the version text, which lies inside libcrypto: a function's
// address may be an import stub in this program (Windows).
std::string loaded_libcrypto() {
    const char *inside = OpenSSL_version(OPENSSL_VERSION);
#ifdef _WIN32
    // The unchanged-refcount flag takes no reference on the module, so this handle must not be
    // passed to FreeLibrary.
    HMODULE module = nullptr;
    char path[MAX_PATH * 4];
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            inside, &module))
        throw std::runtime_error("cannot find the loaded libcrypto");
    return std::string(path, GetModuleFileNameA(module, path, sizeof path));
#else
    Dl_info info{};
    // dladdr reports failure with zero, not with a negative value.
    if (dladdr(inside, &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("cannot find the loaded libcrypto");
    return info.dli_fname;
#endif
}

// Where OpenSSL's legacy provider module is found.
std::string legacy_module_dir() {
#ifdef CXCRYPT_LEGACY_MODULE_DIR
    return CXCRYPT_LEGACY_MODULE_DIR;
#else
    return OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
#endif
}

}  // namespace

std::string fips_app_files_dir() { return CXCRYPT_FIPS_APP_FILES_DIR; }

std::string app_file(const std::string &dir, const char *name) { return os::join_path(dir, name); }

std::string make_app_dir(const std::string &name, const AppDirFiles &files) {
    const fs::path dir = fs::path(scratch_dir()) / name;
    // An existing folder is accepted and its files stay, so reusing a name within one scratch
    // folder adds to what is there.
    fs::create_directories(dir);
    // copy_file throws when the source is missing, which is why tests asking for the FIPS files
    // first call CX_REQUIRE_FIPS_MODULE.
    const auto copy = [&dir](const fs::path &from, const char *to) {
        fs::copy_file(from, dir / to, fs::copy_options::overwrite_existing);
    };
    if (files.host) copy(CX_TEST_HOST_PATH, kHostFile);
    if (files.fips_module) copy(fs::path(fips_app_files_dir()) / kFipsModuleFile, kFipsModuleFile);
    if (files.fips_config) copy(fs::path(fips_app_files_dir()) / "fipsmodule.cnf", "fipsmodule.cnf");
    if (files.legacy_module) copy(fs::path(legacy_module_dir()) / kLegacyModuleFile, kLegacyModuleFile);
    if (files.crypto_copy) copy(loaded_libcrypto(), kCryptoLibraryFile);
    return dir.string();
}

void write_fips_setting(bool enabled) {
    // The literal ends in seven of the eight dword digits; the last comes from enabled, giving
    // 00000001 or 00000000.
    write_settings_store(std::string("Windows Registry Editor Version 5.00\r\n"
                                     "\r\n"
                                     "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                     "\"enabled\"=dword:0000000") +
                         (enabled ? "1" : "0") + "\r\n");
}

HostRun run_host(const std::string &dir, const std::vector<std::string> &actions) {
    ChildResult child = run_program((fs::path(dir) / kHostFile).string(), actions);
    HostRun run;
    run.exit_code = child.exit_code;
    std::istringstream lines(child.out);
    std::string line;
    constexpr std::string_view kPrefix = "host: ";
    while (std::getline(lines, line)) {
        // rfind from position 0 matches only at the line's start: "host: rand-bytes 1" is stored
        // as "rand-bytes 1".
        if (line.rfind(kPrefix, 0) == 0) {
            run.host.push_back(line.substr(kPrefix.size()));
        } else {
            // getline strips the newline, so it is put back; blank lines survive, and an
            // unterminated last line gains one.
            run.library += line;
            run.library += '\n';
        }
    }
    return run;
}

std::vector<std::string> fips_reports(const FakeDaemon &daemon) {
    std::vector<std::string> reports;
    for (const FakeRequest &request : daemon.requests()) {
        if (request.word0 != CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ) continue;
        std::u16string text(request.payload.size() / 2, u'\0');
        // Units are little-endian whatever the machine: bytes 41 00 become u'A'. An odd last byte
        // is dropped by the halved size.
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(request.payload[2 * i] | request.payload[2 * i + 1] << 8);
        if (!text.empty() && text.back() == u'\0') text.pop_back();
        reports.push_back(text::utf16_to_utf8(text));
    }
    return reports;
}

FakeAction random_reply(const FakeRequest &request) {
    FakeAction action = fake_good_reply(request);
    // Only the bytes are replaced; the length stays as fake_good_reply chose it.
    if (request.word0 == CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ && !action.payload.empty())
        RAND_bytes(action.payload.data(), static_cast<int>(action.payload.size()));
    return action;
}

int random_requests(const FakeDaemon &daemon) {
    int count = 0;
    for (const FakeRequest &request : daemon.requests())
        if (request.word0 == CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ) ++count;
    return count;
}

}  // namespace cx::test
