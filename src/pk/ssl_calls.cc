#include <openssl/macros.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>
#include <type_traits>

#include "pk/internal.h"
#include "platform/library.h"
#include "platform/system.h"

namespace cx {
namespace {

// Each slot has the type of the call it stands for.
static_assert(std::is_same_v<decltype(SslCalls::ctx_new), decltype(&SSL_CTX_new)>);
static_assert(std::is_same_v<decltype(SslCalls::ctx_free), decltype(&SSL_CTX_free)>);
static_assert(std::is_same_v<decltype(SslCalls::ctx_get_options), decltype(&SSL_CTX_get_options)>);
static_assert(std::is_same_v<decltype(SslCalls::ctx_set_options), decltype(&SSL_CTX_set_options)>);
static_assert(std::is_same_v<decltype(SslCalls::ctx_clear_options), decltype(&SSL_CTX_clear_options)>);
static_assert(std::is_same_v<decltype(SslCalls::ctx_set_cipher_list), decltype(&SSL_CTX_set_cipher_list)>);

// The libssl of the libcrypto the library is built with, loaded at the first
// TLS call, so a host folder without libssl still loads the library; always
// by its full path, as a search would take a file planted in the working
// folder, on PATH or in a search path of the host's. On Windows the file of
// that name in the executable's folder, where the OpenSSL the library uses
// lives; elsewhere the one beside the libcrypto this process runs on, as the
// system installs them (a libssl the host has already loaded from there is
// the one found).
#ifdef _WIN32
const char *g_library = "libssl-3-x64.dll";
#else
const char *g_library = "libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);
#endif

std::once_flag g_once;
SslCalls g_calls{};
const SslCalls *g_found = nullptr;

template <typename Slot>
bool resolve(void *library, const char *name, Slot &slot) {
    void *address = os::library_symbol(library, name);
    slot = reinterpret_cast<Slot>(address);
    return address != nullptr;
}

void load() {
#ifdef _WIN32
    const std::string dir = os::exe_dir();
    if (dir.empty()) return;
    void *library = os::load_library(os::join_path(dir, g_library).c_str());
#else
    // The version text lies inside libcrypto itself; a function's address
    // may be a stub in the executable.
    const std::string dir = os::module_dir_of(OpenSSL_version(OPENSSL_VERSION));
    if (dir.empty()) return;
    void *library = os::load_library(os::join_path(dir, g_library).c_str());
#endif
    if (library == nullptr) return;
    bool all = resolve(library, "SSL_CTX_new", g_calls.ctx_new);
    all = resolve(library, "SSL_CTX_free", g_calls.ctx_free) && all;
    all = resolve(library, "SSL_CTX_get_options", g_calls.ctx_get_options) && all;
    all = resolve(library, "SSL_CTX_set_options", g_calls.ctx_set_options) && all;
    all = resolve(library, "SSL_CTX_clear_options", g_calls.ctx_clear_options) && all;
    all = resolve(library, "SSL_CTX_set_cipher_list", g_calls.ctx_set_cipher_list) && all;
    if (all) g_found = &g_calls;
}

}  // namespace

const SslCalls *ssl_calls() noexcept {
    std::call_once(g_once, load);
    return g_found;
}

void set_ssl_library_for_testing(const char *name) noexcept { g_library = name; }

}  // namespace cx
