/*
 * Works out which suites below TLS 1.3 a library context offers in FIPS mode, and which suites of
 * the library's cipher list are absent from it. fips_tls_suites first reads the offered names from
 * a context the library makes, then expands each list entry in a context of its own and records
 * what the first step did not yield. That order matters, since missing is filled by comparison
 * with offered. missing_suites_warning and joined turn the result into text.
 */
#include "tls_suites.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

#include "cxcrypt.h"

namespace cx::cli {
namespace {

bool is_tls13(const std::string &name) { return name.rfind("TLS_", 0) == 0; }

void add_suites(const SSL_CTX *ctx, std::vector<std::string> &out) {
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
        // TLS 1.3 suites are configured apart from the cipher list and sit in a context whatever
        // the list says; kept, they would make a probe below seem to yield something when its
        // entry yields nothing.
        if (!is_tls13(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
}

}  // namespace

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : " ") + n;
    return out.empty() ? "none" : out;
}

std::string missing_suites_warning(const tls_suites &t) {
    if (t.missing.empty()) return {};
    bool forward_secrecy = std::any_of(t.offered.begin(), t.offered.end(), [](const std::string &s) {
        return s.rfind("DHE-", 0) == 0 || s.rfind("ECDHE-", 0) == 0;
    });
    // The total is missing plus offered: 2 missing and 6 offered read as "2 of the 8".
    return "this machine's OpenSSL or its policy leaves out " + std::to_string(t.missing.size()) + " of the " +
           std::to_string(t.missing.size() + t.offered.size()) +
           " TLS 1.2 suites of the FIPS cipher list: " + joined(t.missing) +
           (forward_secrecy ? "" : "; none of those left has forward secrecy");
}

tls_suites fips_tls_suites() {
    tls_suites t;
    // The context the library makes while the FIPS mode flag is on.
    int was_on = CypFipsIsFipsModeEnabled();
    CypFipsSetFipsModeEnabled(1);
    std::unique_ptr<SSL_CTX, decltype(&CypTlsCtxFree)> ours(CypTlsCtxNew(TLS_method()), CypTlsCtxFree);
    // Put back before the result is looked at, so that the early return also leaves the flag as it
    // was.
    CypFipsSetFipsModeEnabled(was_on);
    if (ours == nullptr) {
        t.error = "the library made no TLS context";
        ERR_clear_error();
        return t;
    }
    add_suites(ours.get(), t.offered);
    // Each name of the list alone, in a library context that read no
    // configuration file: what the list means on this OpenSSL without any
    // system policy. A name that yields nothing there is not in this build.
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> bare(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
    std::string list = CypGetCipherList();
    list = list.substr(0, list.find('@'));
    // For "A:B" the passes take [0,1) and [2,3); then start is 4, past the size 3, which ends the
    // loop.
    for (size_t start = 0; start <= list.size();) {
        size_t end = std::min(list.find(':', start), list.size());
        std::string name = list.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        std::vector<std::string> yields;
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> probe(bare != nullptr
                                                                    ? SSL_CTX_new_ex(bare.get(), nullptr,
                                                                                     TLS_method())
                                                                    : nullptr,
                                                                SSL_CTX_free);
        if (probe != nullptr && SSL_CTX_set_cipher_list(probe.get(), name.c_str()) == 1)
            add_suites(probe.get(), yields);
        ERR_clear_error();
        // An entry that expands to nothing stands for itself, so it is still reported as missing.
        if (yields.empty()) yields.push_back(name);
        for (const std::string &suite : yields)
            if (std::find(t.offered.begin(), t.offered.end(), suite) == t.offered.end() &&
                std::find(t.missing.begin(), t.missing.end(), suite) == t.missing.end())
                t.missing.push_back(suite);
    }
    return t;
}

}  // namespace cx::cli
