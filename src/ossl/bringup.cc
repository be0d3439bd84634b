// Points OpenSSL at the modules and configuration in the executable's folder
// and, in FIPS mode, makes the library's generator OpenSSL's random method.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <mutex>
#include <string>

#include "cxcrypt.h"
#include "frame/internal.h"
#include "ossl/internal.h"
#include "ossl/status.h"
#include "platform/library.h"
#include "platform/system.h"

namespace cx {
namespace {

#ifdef _WIN32
// The DLL name of the architecture this library is built for.
constexpr char kCryptoLibraryFile[] = "libcrypto-3-x64.dll";
#else
constexpr char kCryptoLibraryFile[] = "libcrypto.so.3";
#endif
constexpr char kFipsConfigFile[] = "fipsmodule.cnf";
// OpenSSL adds no suffix to a module name that is a path.
#ifdef _WIN32
constexpr char kFipsModuleFile[] = "fips.dll";
constexpr char kLegacyModuleFile[] = "legacy.dll";
#else
constexpr char kFipsModuleFile[] = "fips.so";
constexpr char kLegacyModuleFile[] = "legacy.so";
#endif
constexpr char kEngineId[] = "CXT_FIPS_RNG_ENGINE";

OsslState g_state;
// One run of the bring-up at a time.
std::mutex g_bringup_lock;

// OpenSSL's error queue as text (emptied on the way); empty when no memory
// BIO can be had.
std::string openssl_errors() {
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    ERR_print_errors(bio);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string text = data != nullptr && len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
    BIO_free(bio);
    return text;
}

int32_t install_engine_locked() {
    ENGINE *engine = ENGINE_new();
    if (engine == nullptr) return ossl::kFail;
    ENGINE_set_id(engine, kEngineId);
    ENGINE_set_name(engine, kEngineId);
    ENGINE_set_RAND(engine, &CryptdRandMethod);
    // OpenSSL calls the method until the process ends, and its exit-time
    // clean-up calls into it too: the library must outlive its host's unload.
    os::pin_module_of(&CryptdRandMethod);
    if (RAND_set_rand_engine(engine) != 1) {
        ENGINE_free(engine);
        return ossl::kFail;
    }
    // The engine stays OpenSSL's random method for the life of the process.
    g_state.engine = engine;
    g_state.engine_installed = 1;
    return ossl::kOk;
}

int32_t bring_up_locked(const std::string &exe_dir) {
    // The default context reads its configuration and activates its default
    // provider (where nothing else was activated) at its first use. The
    // library's load takes nothing from it any more, so in a host that has
    // not used OpenSSL yet that would come after the variables below and
    // after the base provider's load: the FIPS configuration would land in
    // the default context, and no default provider with it. A fetch here, as
    // the load's hashing did, gives the default context the state it had.
    ERR_set_mark();
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    ERR_pop_to_mark();
    // OpenSSL opens files through narrow calls: the folder in the form they
    // take (Windows: the file-system code page or the short name). Without
    // it no file name can be built; the steps that need one then fail as if
    // the file were not there.
    const std::string dir = exe_dir.empty() ? std::string() : os::narrow_path(exe_dir);
    const bool have_dir = !dir.empty();
    const std::string config = os::join_path(dir, kFipsConfigFile);

    if (have_dir) os::set_env("OPENSSL_MODULES", dir.c_str());
    if (!exe_dir.empty()) {
        // Only ever the libcrypto this process already runs on: a second copy
        // would have its own providers, contexts and random method. The
        // version text lies inside libcrypto itself; a function's address
        // may be an import stub in the caller's own module (Windows).
        os::load_library_if_mapped(os::join_path(exe_dir, kCryptoLibraryFile), OpenSSL_version(OPENSSL_VERSION));
    }

    if (CypFipsIsFipsModeEnabled() == 0) {
        if (!have_dir || OSSL_PROVIDER_set_default_search_path(nullptr, dir.c_str()) == 0) return ossl::kFail;
        // Keep fallbacks: an explicit load, even a failed one, would otherwise
        // stop OpenSSL from activating its default provider, and with it its
        // own random generator, in a context that has not used it yet.
        g_state.legacy = OSSL_PROVIDER_try_load(nullptr, os::join_path(dir, kLegacyModuleFile).c_str(), 1);
        return ossl::kOk;
    }

    if (have_dir) os::set_env("OPENSSL_CONF", config.c_str());
    // A later run replaces the handle; the earlier context stays alive.
    g_state.fips_ctx = OSSL_LIB_CTX_new();
    g_state.fips = nullptr;
    if (have_dir) {
        OSSL_PROVIDER_set_default_search_path(g_state.fips_ctx, dir.c_str());
        OSSL_LIB_CTX_load_config(g_state.fips_ctx, config.c_str());
        g_state.fips = OSSL_PROVIDER_load(g_state.fips_ctx, os::join_path(dir, kFipsModuleFile).c_str());
    }
    if (g_state.fips == nullptr) {
        DebugPrint("%s\n", openssl_errors().c_str());
        DebugPrint("Failed to load FIPS provider\n");
        return ossl::kOk;
    }

    g_state.base = OSSL_PROVIDER_load(nullptr, "base");
    if (g_state.base == nullptr) {
        OSSL_PROVIDER_unload(g_state.fips);
        g_state.fips = nullptr;
        DebugPrint("Failed to load base provider\n");
        return ossl::kOk;
    }

    if (g_state.engine_installed != 0) return ossl::kOk;
    return install_engine_locked();
}

}  // namespace

int32_t CryptdInitOpenSsl() noexcept {
    std::lock_guard<std::mutex> guard(g_bringup_lock);
    return bring_up_locked(os::exe_dir());
}

int32_t CryptdFreeOpenSsl() noexcept {
    std::lock_guard<std::mutex> guard(g_bringup_lock);
    // Forgotten, not unloaded: the base provider lives on in the default
    // context, and freeing the FIPS context unloads what was loaded into it.
    g_state.base = nullptr;
    g_state.fips = nullptr;
    CryptdRandProviderForget();
    if (g_state.fips_ctx != nullptr) {
        OSSL_LIB_CTX_free(g_state.fips_ctx);
        g_state.fips_ctx = nullptr;
    }
    return ossl::kOk;
}

int32_t init_openssl_in_for_testing(const std::string &dir) noexcept {
    std::lock_guard<std::mutex> guard(g_bringup_lock);
    return bring_up_locked(dir);
}

const OsslState &ossl_state_for_testing() noexcept { return g_state; }

}  // namespace cx
