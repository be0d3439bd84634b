#include "ossl/app_dir.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cryptd/internal.h"
#include "platform/text.h"
#include "support/child.h"
#include "support/fake_daemon.h"
#include "support/test_main.h"

namespace fs = std::filesystem;

namespace cx::test {
namespace {

void write_file(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string loaded_libcrypto() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&OpenSSL_version_num), &info) == 0 ||
        info.dli_fname == nullptr)
        throw std::runtime_error("cannot find the loaded libcrypto");
    return info.dli_fname;
}

}  // namespace

std::string fips_app_files_dir() { return CXCRYPT_FIPS_APP_FILES_DIR; }

std::string make_app_dir(const std::string &name, const AppDirFiles &files) {
    const fs::path dir = fs::path(scratch_dir()) / name;
    fs::create_directories(dir);
    const auto copy = [&dir](const fs::path &from, const char *to) {
        fs::copy_file(from, dir / to, fs::copy_options::overwrite_existing);
    };
    if (files.host) copy(CX_TEST_HOST_PATH, "cx_test_host");
    if (files.fips_module) copy(fs::path(fips_app_files_dir()) / "fips.so", "fips.so");
    if (files.fips_config) copy(fs::path(fips_app_files_dir()) / "fipsmodule.cnf", "fipsmodule.cnf");
    if (files.legacy_module)
        copy(fs::path(OPENSSL_info(OPENSSL_INFO_MODULES_DIR)) / "legacy.so", "legacy.so");
    if (files.crypto_copy) copy(loaded_libcrypto(), "libcrypto.so.3");
    return dir.string();
}

void write_fips_setting(bool enabled) {
    const char *store = std::getenv("CXCRYPT_REGISTRY");
    if (store == nullptr) throw std::runtime_error("CXCRYPT_REGISTRY is not set");
    write_file(store, std::string("Windows Registry Editor Version 5.00\r\n"
                                  "\r\n"
                                  "[HKEY_LOCAL_MACHINE\\software\\Brisane\\Calyxo\\KA_FIPS]\r\n"
                                  "\"enabled\"=dword:0000000") +
                          (enabled ? "1" : "0") + "\r\n");
}

HostRun run_host(const std::string &dir, const std::vector<std::string> &actions) {
    ChildResult child = run_program((fs::path(dir) / "cx_test_host").string(), actions);
    HostRun run;
    run.exit_code = child.exit_code;
    std::istringstream lines(child.out);
    std::string line;
    constexpr std::string_view kPrefix = "host: ";
    while (std::getline(lines, line)) {
        if (line.rfind(kPrefix, 0) == 0) {
            run.host.push_back(line.substr(kPrefix.size()));
        } else {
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
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(request.payload[2 * i] | request.payload[2 * i + 1] << 8);
        if (!text.empty() && text.back() == u'\0') text.pop_back();
        reports.push_back(text::utf16_to_utf8(text));
    }
    return reports;
}

int random_requests(const FakeDaemon &daemon) {
    int count = 0;
    for (const FakeRequest &request : daemon.requests())
        if (request.word0 == CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ) ++count;
    return count;
}

}  // namespace cx::test
