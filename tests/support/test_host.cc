// A host program for tests: it uses libcxcrypt.so through its exports only,
// like the client's programs, and runs the actions named on its command line
// in order:
//
//   cx_test_host ACTION [ARG...] [ACTION [ARG...]]...
//
// Each action prints its result as one line "host: NAME RESULT" on standard
// output, so tests can tell the host's lines from the library's own output.
// Tests copy the host into a folder of their own to choose the executable's
// folder. To add an action, write a function and add a row to kActions.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <psapi.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cxcrypt.h"

namespace {

struct Host {
    RSA *key = nullptr;
};

using ActionFn = bool (*)(Host &host, char **args);

struct Action {
    const char *name;
    int arg_count;
    ActionFn run;
    const char *usage;
};

void say(const char *name, const std::string &result) { std::printf("host: %s %s\n", name, result.c_str()); }

bool parse_int(const char *text, long *out) {
    char *end = nullptr;
    *out = std::strtol(text, &end, 0);
    return end != text && *end == '\0';
}

std::string key_result(const RSA *key) {
    return key != nullptr ? "bits=" + std::to_string(RSA_bits(key)) : std::string("null");
}

void replace_key(Host &host, RSA *key) {
    CypRsaFree(host.key);
    host.key = key;
}

bool fips_mode(Host &, char **args) {
    long value = 0;
    if (!parse_int(args[0], &value)) return false;
    CypFipsSetFipsModeEnabled(static_cast<int32_t>(value));
    say("fips-mode", std::to_string(CypFipsIsFipsModeEnabled()));
    return true;
}

extern "C" int abort_generation(int, int, BN_GENCB *) { return 0; }

bool generate(Host &host, const char *action, const char *bits_text, int (*callback)(int, int, BN_GENCB *)) {
    long bits = 0;
    if (!parse_int(bits_text, &bits)) return false;
    replace_key(host, CypRsaGenerateKey(static_cast<int32_t>(bits), RSA_F4, callback));
    say(action, key_result(host.key));
    return true;
}

bool genrsa(Host &host, char **args) { return generate(host, "genrsa", args[0], nullptr); }

// A generation whose callback stops it at its first call: it runs the
// bring-up (from 1024 bits) but draws only a few random numbers.
bool genrsa_abort(Host &host, char **args) { return generate(host, "genrsa-abort", args[0], abort_generation); }

// Signs a SHA-256 digest with the last generated key and verifies it.
bool sign_key(Host &host, char **) {
    if (host.key == nullptr) {
        say("sign-key", "no-key");
        return true;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>("test host"), 9, digest);
    std::string sig(static_cast<size_t>(CypRsaSize(host.key)), '\0');
    auto *sig_bytes = reinterpret_cast<unsigned char *>(sig.data());
    uint32_t sig_len = 0;
    bool ok = CypRsaSign(host.key, NID_sha256, sig_bytes, &sig_len, digest, sizeof digest) == 1 &&
              CypRsaVerify(host.key, NID_sha256, digest, sizeof digest, sig_bytes, sig_len) == 1;
    say("sign-key", ok ? "ok" : "failed");
    return true;
}

bool free_key(Host &host, char **) {
    replace_key(host, nullptr);
    say("free-key", "ok");
    return true;
}

bool rand_bytes(Host &, char **args) {
    long count = 0;
    if (!parse_int(args[0], &count) || count < 0) return false;
    std::string buf(static_cast<size_t>(count), '\0');
    say("rand-bytes",
        std::to_string(RAND_bytes(reinterpret_cast<unsigned char *>(buf.data()), static_cast<int>(count))));
    return true;
}

bool print_env(Host &, char **args) {
    const char *value = std::getenv(args[0]);
    std::string line = args[0];
    if (value != nullptr) {
        line += '=';
        line += value;
    } else {
        line += " unset";
    }
    say("print-env", line);
    return true;
}

bool unset_env(Host &, char **args) {
#ifdef _WIN32
    SetEnvironmentVariableA(args[0], nullptr);
    _putenv_s(args[0], "");
#else
    unsetenv(args[0]);
#endif
    say("unset-env", args[0]);
    return true;
}

#ifdef _WIN32
constexpr char kLibraryFile[] = "CXCryptDLL.dll";

// The file of the module holding code address, or empty.
std::string module_file_of(const void *address) {
    HMODULE module = nullptr;
    char path[MAX_PATH * 4];
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char *>(address), &module))
        return {};
    DWORD n = GetModuleFileNameA(module, path, sizeof path);
    return std::string(path, n);
}

// File names (without folder) of every loaded module.
std::vector<std::string> loaded_files() {
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules.data(),
                            static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed))
        return {};
    modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
    std::vector<std::string> files;
    for (HMODULE module : modules) {
        char path[MAX_PATH * 4];
        std::string name(path, GetModuleFileNameA(module, path, sizeof path));
        size_t cut = name.find_last_of("\\/");
        files.push_back(cut == std::string::npos ? name : name.substr(cut + 1));
    }
    return files;
}
#else
constexpr char kLibraryFile[] = "libcxcrypt.so";

std::string module_file_of(const void *address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? std::string(info.dli_fname) : std::string();
}

std::vector<std::string> loaded_files() {
    std::vector<std::string> files;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            size_t slash = name.rfind('/');
            if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
            static_cast<std::vector<std::string> *>(data)->emplace_back(name);
            return 0;
        },
        &files);
    return files;
}
#endif

// Who serves RAND_bytes: "library" when the current RAND method's bytes
// entry lives in libcxcrypt, "openssl" for OpenSSL's own method.
bool rand_method(Host &, char **) {
    const RAND_METHOD *method = RAND_get_rand_method();
    std::string result = "other";
    if (method == RAND_OpenSSL()) {
        result = "openssl";
    } else if (method != nullptr && method->bytes != nullptr &&
               module_file_of(reinterpret_cast<const void *>(method->bytes)).find(kLibraryFile) !=
                   std::string::npos) {
        result = "library";
    }
    say("rand-method", result);
    return true;
}

// The providers activated in the default library context.
bool providers(Host &, char **) {
    std::string names;
    OSSL_PROVIDER_do_all(
        nullptr,
        [](OSSL_PROVIDER *provider, void *out) {
            auto *list = static_cast<std::string *>(out);
            if (!list->empty()) list->push_back(' ');
            list->append(OSSL_PROVIDER_get0_name(provider));
            return 1;
        },
        &names);
    say("providers", names.empty() ? "none" : names);
    return true;
}

// How many loaded objects have the file name BASENAME (any folder).
bool count_mapped(Host &, char **args) {
    int n = 0;
    for (const std::string &file : loaded_files()) n += file == args[0];
    say("count-mapped", std::string(args[0]) + "=" + std::to_string(n));
    return true;
}

constexpr Action kActions[] = {
    {"fips-mode", 1, fips_mode, "N: CypFipsSetFipsModeEnabled(N)"},
    {"genrsa", 1, genrsa, "BITS: CypRsaGenerateKey(BITS, 65537, no callback), keeps the key"},
    {"genrsa-abort", 1, genrsa_abort, "BITS: as genrsa, with a callback that returns 0"},
    {"sign-key", 0, sign_key, "sign and verify a SHA-256 digest with the kept key"},
    {"free-key", 0, free_key, "CypRsaFree the kept key"},
    {"rand-bytes", 1, rand_bytes, "N: RAND_bytes of N bytes, prints its result"},
    {"print-env", 1, print_env, "NAME: the variable's value or 'unset'"},
    {"unset-env", 1, unset_env, "NAME: removes the variable"},
    {"rand-method", 0, rand_method, "library, openssl or other"},
    {"providers", 0, providers, "names of the default context's providers"},
    {"count-mapped", 1, count_mapped, "BASENAME: number of loaded objects of that file name"},
};

const Action *find_action(std::string_view name) {
    for (const Action &action : kActions)
        if (name == action.name) return &action;
    return nullptr;
}

int usage(const char *problem) {
    std::fprintf(stderr, "cx_test_host: %s\nactions:\n", problem);
    for (const Action &action : kActions) std::fprintf(stderr, "  %s %s\n", action.name, action.usage);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Host host;
#ifdef _WIN32
    // Lines end in LF alone, as the tests compare them on every platform.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    for (int i = 1; i < argc;) {
        const Action *action = find_action(argv[i]);
        if (action == nullptr) return usage((std::string("unknown action ") + argv[i]).c_str());
        if (i + action->arg_count >= argc) return usage((std::string("missing argument of ") + argv[i]).c_str());
        if (!action->run(host, argv + i + 1)) return usage((std::string("bad argument of ") + argv[i]).c_str());
        i += 1 + action->arg_count;
    }
    replace_key(host, nullptr);
    std::fflush(stdout);
    return 0;
}
