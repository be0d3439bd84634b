// Algorithm descriptors of the one-shot exports, fetched once from the
// default library context and fetched again after its providers or default
// properties change.
//
// OpenSSL 3 looks a legacy descriptor such as EVP_sha256() up again in the
// provider store on every initialisation (a lock, a name look-up and the
// method cache), which costs as much as hashing 64 bytes. A fetched
// descriptor skips that, but it stays bound to the provider it came from: it
// must be dropped when the answer the store would give changes. OpenSSL tells
// a provider of every such change through its child-provider callbacks (a
// provider activated or deactivated, the default properties set), so a small
// provider of ours with no algorithms, loaded into the default context,
// counts the changes; a descriptor is used only while the count it was
// fetched at still holds.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <new>

#include "platform/library.h"
#include "sym/internal.h"

namespace cx::sym {
namespace {

constexpr char kWatchProviderName[] = "cxt_watch";

// Bumped by OpenSSL's callbacks; starts odd so that no slot's zero matches.
std::atomic<uint32_t> g_changes{1};
std::atomic<bool> g_watching{false};
// Held for the life of the process, as the default context holds the
// provider itself.
OSSL_PROVIDER *g_watch_provider = nullptr;

extern "C" {

static int on_provider_added(const OSSL_CORE_HANDLE *, void *) {
    g_changes.fetch_add(1, std::memory_order_acq_rel);
    return 1;
}

static int on_provider_removed(const OSSL_CORE_HANDLE *, void *) {
    g_changes.fetch_add(1, std::memory_order_acq_rel);
    return 1;
}

static int on_default_properties(const char *, void *) {
    g_changes.fetch_add(1, std::memory_order_acq_rel);
    return 1;
}

static const OSSL_ALGORITHM *watch_query_operation(void *, int, int *no_cache) {
    *no_cache = 0;
    return nullptr;
}

static int watch_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out,
                               void **provctx) {
    static const OSSL_DISPATCH kFunctions[] = {
        {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(watch_query_operation)},
        {0, nullptr},
    };
    OSSL_FUNC_provider_register_child_cb_fn *register_cb = nullptr;
    for (; in != nullptr && in->function_id != 0; ++in)
        if (in->function_id == OSSL_FUNC_PROVIDER_REGISTER_CHILD_CB)
            register_cb = OSSL_FUNC_provider_register_child_cb(in);
    if (register_cb == nullptr ||
        register_cb(handle, on_provider_added, on_provider_removed, on_default_properties, nullptr) != 1)
        return 0;
    *out = kFunctions;
    *provctx = nullptr;
    return 1;
}

}  // extern "C"

// Loads the counting provider into the default context once. Until it runs
// (or when it cannot), descriptors are not kept.
bool watch_changes() noexcept {
    if (g_watching.load(std::memory_order_acquire)) return true;
    static std::once_flag once;
    std::call_once(once, [] {
        // The context keeps the init function and its tables for good, past
        // any unloading of this library by its host (a program's own code
        // needs no pin).
        os::pin_module_of(reinterpret_cast<const void *>(&watch_provider_init));
        ERR_set_mark();
        // Fallbacks are kept: the context's default provider still loads as
        // it would without this one.
        bool ok = OSSL_PROVIDER_add_builtin(nullptr, kWatchProviderName, watch_provider_init) == 1 &&
                  (g_watch_provider = OSSL_PROVIDER_try_load(nullptr, kWatchProviderName, 1)) != nullptr;
        ERR_pop_to_mark();
        g_watching.store(ok, std::memory_order_release);
    });
    return g_watching.load(std::memory_order_acquire);
}

// Only for the process-wide default context: a thread given another default
// context takes the descriptor path unchanged.
bool on_global_default_context() noexcept {
    return OSSL_LIB_CTX_set0_default(nullptr) == OSSL_LIB_CTX_get0_global_default();
}

// One algorithm's descriptor with the change count it was fetched at.
// Descriptors that a change replaced are kept, not freed: another thread may
// still be using one.
template <typename Method>
struct Fetched {
    Method *method;
    uint32_t changes;
    Fetched *replaced;
};

template <typename Method>
struct Slot {
    std::atomic<Fetched<Method> *> current{nullptr};
    std::mutex refetch;
};

template <typename Method, typename FetchFn>
const Method *lookup(Slot<Method> &slot, const char *name, FetchFn fetch) noexcept {
    if (!on_global_default_context() || !watch_changes()) return nullptr;
    const uint32_t changes = g_changes.load(std::memory_order_acquire);
    Fetched<Method> *f = slot.current.load(std::memory_order_acquire);
    if (f != nullptr && f->changes == changes) return f->method;
    std::lock_guard<std::mutex> guard(slot.refetch);
    f = slot.current.load(std::memory_order_acquire);
    if (f != nullptr && f->changes == changes) return f->method;
    // A failed fetch leaves no error behind: the caller's own path then
    // fails as it always did, with OpenSSL's errors.
    ERR_set_mark();
    Method *method = fetch(nullptr, name, nullptr);
    ERR_pop_to_mark();
    if (method == nullptr) return nullptr;
    // Tagged with the count read before the fetch: a change during it makes
    // the next call fetch again.
    auto *next = new (std::nothrow) Fetched<Method>{method, changes, f};
    if (next == nullptr) return method;  // used once, then kept as the slot's
    slot.current.store(next, std::memory_order_release);
    return method;
}

const char *const kDigestNames[] = {"SHA1", "SHA256", "SHA384", "SHA512", "SHA3-256", "SHA3-384", "SHA3-512"};
const char *const kCipherNames[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC",
                                    "AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};

Slot<EVP_MD> g_digests[std::size(kDigestNames)];
Slot<EVP_CIPHER> g_ciphers[std::size(kCipherNames)];
Slot<EVP_MAC> g_hmac;
Slot<EVP_MAC_CTX> g_hmac_templates[std::size(kDigestNames)];

// An HMAC context with its digest set by name, as HMAC() sets it on every
// call (which makes the provider fetch the digest each time), and no key.
EVP_MAC_CTX *new_hmac_template(OSSL_LIB_CTX *, const char *digest, const char *) {
    const EVP_MAC *mac = lookup(g_hmac, "HMAC", EVP_MAC_fetch);
    EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(const_cast<EVP_MAC *>(mac)) : nullptr;
    if (ctx == nullptr) return nullptr;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                                  const_cast<char *>(digest), 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

const EVP_MD *fetched_digest(Digest d) noexcept {
    const auto i = static_cast<size_t>(d);
    return lookup(g_digests[i], kDigestNames[i], EVP_MD_fetch);
}

const EVP_CIPHER *fetched_cipher(Cipher c) noexcept {
    const auto i = static_cast<size_t>(c);
    return lookup(g_ciphers[i], kCipherNames[i], EVP_CIPHER_fetch);
}

const EVP_MAC_CTX *fetched_hmac_template(Digest d) noexcept {
    const auto i = static_cast<size_t>(d);
    return lookup(g_hmac_templates[i], kDigestNames[i], new_hmac_template);
}

uint32_t fetch_changes_for_testing() noexcept { return g_changes.load(std::memory_order_acquire); }

}  // namespace cx::sym
