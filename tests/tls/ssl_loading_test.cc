// libssl is bound at the first TLS call, not when the library is mapped: a
// process that only hashes never maps it, and without it the TLS exports fail
// cleanly. This program links the library's objects and not libssl, so what
// maps libssl here is the library; each case runs in a child of its own, as
// the binding holds for the life of a process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/ssl.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cxcrypt.h"
#include "pk/internal.h"
#include "support/child.h"
#include "support/late_ssl_steps.h"

namespace {

constexpr uint64_t kExclusions = 0x16000000;
constexpr char kLibssl[] = "libssl.so.3";

bool libssl_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/libssl.so") != std::string::npos;
}

// What a host that uses the TLS exports has: libssl's own calls, from the
// libssl it loaded itself.
template <typename Fn>
Fn host_call(const char *name) {
    void *libssl = dlopen(kLibssl, RTLD_NOW | RTLD_LOCAL);
    return libssl != nullptr ? reinterpret_cast<Fn>(dlsym(libssl, name)) : nullptr;
}

TEST(SslLoading, MappedOnlyAtTheFirstTlsCall) {
    cx::test::ChildResult r = cx::test::run_in_child([] {
        if (int step = cx::test::digest_then_first_tls_call(libssl_mapped, true); step != 0) return step;
        if (dlopen(kLibssl, RTLD_NOW | RTLD_NOLOAD) == nullptr) return 14;

        auto tls_method = host_call<const SSL_METHOD *(*)()>("TLS_method");
        if (tls_method == nullptr) return 15;
        CypFipsSetFipsModeEnabled(1);
        SSL_CTX *ctx = CypTlsCtxNew(tls_method());
        if (ctx == nullptr) return 16;
        int rc = 0;
        if ((CypTlsCtxGetOptions(ctx) & kExclusions) != kExclusions) rc = 17;
        // The library's list replaces any text in FIPS mode.
        if (rc == 0 && CypTlsSetCipherList(ctx, "no such suite") != 1) rc = 18;
        if (rc == 0 && (CypTlsCtxClearOptions(ctx, static_cast<int32_t>(kExclusions)) & kExclusions) != 0) rc = 19;
        if (rc == 0 && (CypTlsCtxSetOptions(ctx, 0) & kExclusions) != kExclusions) rc = 20;
        CypTlsCtxFree(ctx);
        return rc;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(SslLoading, WithoutLibsslTheTlsExportsFail) {
    cx::test::ChildResult r = cx::test::run_in_child([] {
        cx::set_ssl_library_for_testing("libcxcrypt-test-no-such-libssl.so");
        auto tls_method = host_call<const SSL_METHOD *(*)()>("TLS_method");
        auto ctx_new = host_call<SSL_CTX *(*)(const SSL_METHOD *)>("SSL_CTX_new");
        auto ctx_free = host_call<void (*)(SSL_CTX *)>("SSL_CTX_free");
        auto get_options = host_call<uint64_t (*)(const SSL_CTX *)>("SSL_CTX_get_options");
        if (tls_method == nullptr || ctx_new == nullptr || ctx_free == nullptr || get_options == nullptr)
            return 10;
        if (CypTlsCtxNew(tls_method()) != nullptr) return 11;
        // A context the host made itself is left as it is.
        SSL_CTX *ctx = ctx_new(tls_method());
        if (ctx == nullptr) return 12;
        uint64_t before = get_options(ctx);
        int rc = 0;
        if (CypTlsCtxGetOptions(ctx) != 0)
            rc = 13;
        else if (CypTlsCtxSetOptions(ctx, static_cast<int32_t>(kExclusions)) != 0)
            rc = 14;
        else if (CypTlsCtxClearOptions(ctx, -1) != 0)
            rc = 15;
        else if (CypTlsSetCipherList(ctx, "AES128-SHA") != 0)
            rc = 16;
        else if (get_options(ctx) != before)
            rc = 17;
        CypTlsCtxFree(ctx);  // does nothing without libssl
        ctx_free(ctx);
        return rc;
    });
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// The shared library names libssl nowhere among what it needs at load.
TEST(SslLoading, LibraryDoesNotNeedLibsslAtLoad) {
    cx::test::ChildResult r = cx::test::run_program("/usr/bin/readelf", {"-d", CXCRYPT_LIBRARY_FILE});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[libcrypto.so.3]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libssl"), std::string::npos) << r.out;
}

}  // namespace
