// The bring-up's process-wide state, in children (it runs once per process
// in normal use), with a folder of the test's own as the executable's folder.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <string>

#include "cxcrypt.h"
#include "ossl/app_dir.h"
#include "ossl/internal.h"
#include "support/child.h"
#include "support/test_main.h"

namespace cx {
namespace {

using test::run_in_child;

// Tells whether this very provider handle is active in ctx, comparing pointers rather than names,
// so a provider of the same name in another context does not count. A null ctx means OpenSSL's
// default context.
bool provider_in(OSSL_LIB_CTX *ctx, OSSL_PROVIDER *wanted) {
    struct Search {
        OSSL_PROVIDER *wanted;
        bool found = false;
    } search{wanted};
    OSSL_PROVIDER_do_all(
        ctx,
        [](OSSL_PROVIDER *p, void *arg) {
            auto *s = static_cast<Search *>(arg);
            if (p == s->wanted) s->found = true;
            // Returning 1 keeps the walk going; zero would end it early.
            return 1;
        },
        &search);
    return search.found;
}

// Asks the provider itself for its name, whereas OSSL_PROVIDER_get0_name gives the name it was
// loaded under, here a file path. OpenSSL stores a pointer to the provider's own string, which is
// copied on return; a failed query yields an empty string.
std::string provider_name_param(OSSL_PROVIDER *prov) {
    const char *name = nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, &name, 0), OSSL_PARAM_END};
    return OSSL_PROVIDER_get_params(prov, params) == 1 && name != nullptr ? name : "";
}

// The child returns a different number for each failed check, so the exit code seen by the parent
// names the step that broke; 0 means all passed.
TEST(BringUpState, FipsModeLoadsFipsIntoItsOwnContextAndInstallsTheEngine) {
    CX_REQUIRE_FIPS_MODULE();
    const std::string dir = test::make_app_dir("app", {.host = false, .fips_module = true, .fips_config = true});
    test::ChildResult child = run_in_child([&] {
        CypFipsSetFipsModeEnabled(1);
        if (init_openssl_in_for_testing(dir) != 0) return 1;
        // Taken by value, so the first run's handles remain for comparison once the second run has
        // replaced the state.
        const OsslState first = ossl_state_for_testing();
        if (first.fips_ctx == nullptr || first.fips == nullptr || first.base == nullptr) return 2;
        // The module is loaded by its full path, and that path becomes the provider's name.
        if (std::string(OSSL_PROVIDER_get0_name(first.fips)) != test::app_file(dir, test::kFipsModuleFile))
            return 3;
        if (provider_name_param(first.fips) != "OpenSSL FIPS Provider") return 4;
        // FIPS must be in its own context and absent from the default one; base, checked next,
        // belongs to the default context.
        if (!provider_in(first.fips_ctx, first.fips) || provider_in(nullptr, first.fips)) return 5;
        if (!provider_in(nullptr, first.base) || std::string(OSSL_PROVIDER_get0_name(first.base)) != "base")
            return 6;
        if (first.engine_installed != 1 || RAND_get_rand_method() != &CryptdRandMethod) return 7;
        if (std::string(ENGINE_get_id(first.engine)) != "CXT_FIPS_RNG_ENGINE" ||
            std::string(ENGINE_get_name(first.engine)) != "CXT_FIPS_RNG_ENGINE" ||
            ENGINE_get_RAND(first.engine) != &CryptdRandMethod)
            return 16;

        // A second run: a new FIPS context, the first engine kept.
        if (init_openssl_in_for_testing(dir) != 0) return 8;
        const OsslState &second = ossl_state_for_testing();
        if (second.fips_ctx == nullptr || second.fips_ctx == first.fips_ctx || second.fips == nullptr) return 9;
        // The second run must leave the first context usable: its provider is still listed there.
        if (!provider_in(first.fips_ctx, first.fips)) return 10;
        if (second.engine_installed != 1 || second.engine != first.engine ||
            RAND_get_rand_method() != &CryptdRandMethod)
            return 11;

        if (CryptdFreeOpenSsl() != 0) return 12;
        const OsslState &freed = ossl_state_for_testing();
        if (freed.fips_ctx != nullptr || freed.fips != nullptr || freed.base != nullptr) return 13;
        // The engine outlives the contexts.
        if (RAND_get_rand_method() != &CryptdRandMethod) return 14;
        // Freeing again with nothing left to free must also succeed.
        return CryptdFreeOpenSsl() == 0 ? 0 : 15;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "");
}

TEST(BringUpState, FipsModeOffLoadsLegacyAndNoEngine) {
    const std::string dir = test::make_app_dir("app", {.host = false, .legacy_module = true});
    // Cleared before the child starts, so that finding it set in the child can only mean the
    // bring-up set it.
    cx::test::unset_env("OPENSSL_CONF");
    test::ChildResult child = run_in_child([&] {
        CypFipsSetFipsModeEnabled(0);
        // A folder ending in '/' gets no second one.
        const std::string folder = dir + "/";
        if (init_openssl_in_for_testing(folder) != 0) return 1;
        const OsslState &state = ossl_state_for_testing();
        if (state.legacy == nullptr || !provider_in(nullptr, state.legacy)) return 2;
        // Plain concatenation: for a folder "/x/app/" the name must be "/x/app/legacy.so" on
        // Linux, with a single slash.
        if (std::string(OSSL_PROVIDER_get0_name(state.legacy)) != folder + test::kLegacyModuleFile) return 3;
        if (state.fips_ctx != nullptr || state.fips != nullptr || state.base != nullptr) return 4;
        // With FIPS mode off, the default generator must still be OpenSSL's own.
        if (state.engine_installed != 0 || RAND_get_rand_method() != RAND_OpenSSL()) return 5;
        if (std::getenv("OPENSSL_CONF") != nullptr) return 6;
        const char *modules = std::getenv("OPENSSL_MODULES");
        // The comparison is by content, since folder is a std::string; the variable keeps the
        // trailing slash.
        return modules != nullptr && modules == folder ? 0 : 7;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out, "");
}

// An empty folder gives different results by mode: -1 with FIPS mode off, but 0 with it on, where
// the failure shows only as printed text. Both runs share one child, so the final state check
// covers the two together.
TEST(BringUpState, WithoutAFolderNothingIsLoaded) {
    test::ChildResult child = run_in_child([] {
        CypFipsSetFipsModeEnabled(0);
        if (init_openssl_in_for_testing("") != -1) return 1;
        CypFipsSetFipsModeEnabled(1);
        if (init_openssl_in_for_testing("") != 0) return 2;
        const OsslState &state = ossl_state_for_testing();
        return state.fips == nullptr && state.legacy == nullptr && state.engine_installed == 0 ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 0);
    // Only the ending is matched, so text printed ahead of the last line does not matter; the
    // leading newline ensures the message starts a line of its own.
    EXPECT_TRUE(child.out.ends_with("\nFailed to load FIPS provider\n")) << child.out;
}

}  // namespace
}  // namespace cx
