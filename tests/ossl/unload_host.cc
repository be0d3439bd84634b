// A host that loads the library at run time instead of linking it: it turns
// FIPS mode on, generates a key (which installs the library's generator into
// OpenSSL), unloads the library, then asks OpenSSL for random bytes and exits
// normally, so that libcrypto's exit-time clean-up runs too.
//
// Usage: cx_unload_host LIBRARY_PATH
// Prints "generated 1", "unloaded 1" and "rand-bytes N" and exits 0; a host
// that crashes on the way never prints its last line.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <openssl/rand.h>
#include <openssl/types.h>

#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

using SetFipsModeFn = void (*)(int32_t);
using GenerateKeyFn = RSA *(*)(int32_t, uint32_t, int (*)(int, int, BN_GENCB *));
using FreeKeyFn = void (*)(RSA *);

#ifdef _WIN32
using Library = HMODULE;
Library open_library(const char *path) { return LoadLibraryA(path); }
void *find(Library lib, const char *name) { return reinterpret_cast<void *>(GetProcAddress(lib, name)); }
bool close_library(Library lib) { return FreeLibrary(lib) != 0; }
#else
using Library = void *;
Library open_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void *find(Library lib, const char *name) { return dlsym(lib, name); }
bool close_library(Library lib) { return dlclose(lib) == 0; }
#endif

}  // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    // Lines end in LF alone, as the tests compare them on every platform.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc != 2) {
        std::fprintf(stderr, "usage: cx_unload_host LIBRARY_PATH\n");
        return 2;
    }
    Library lib = open_library(argv[1]);
    if (lib == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 2;
    }
    auto set_fips = reinterpret_cast<SetFipsModeFn>(find(lib, "CypFipsSetFipsModeEnabled"));
    auto generate = reinterpret_cast<GenerateKeyFn>(find(lib, "CypRsaGenerateKey"));
    auto free_key = reinterpret_cast<FreeKeyFn>(find(lib, "CypRsaFree"));
    if (set_fips == nullptr || generate == nullptr || free_key == nullptr) {
        std::fprintf(stderr, "exports missing\n");
        return 2;
    }
    set_fips(1);
    // On a thread of its own: a thread that is gone holds nothing of the
    // library (its thread-local objects are destroyed), so the unload is real.
    std::thread([&] {
        RSA *key = generate(2048, 65537, nullptr);
        std::printf("generated %d\n", key != nullptr ? 1 : 0);
        free_key(key);
    }).join();
    std::printf("unloaded %d\n", close_library(lib) ? 1 : 0);
    std::fflush(stdout);
    unsigned char buf[32];
    std::printf("rand-bytes %d\n", RAND_bytes(buf, sizeof buf));
    std::fflush(stdout);
    return 0;
}
