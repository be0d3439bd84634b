#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>

#include "commands.h"
#include "digest_table.h"
#include "io.h"

// HMAC_CTX has no non-deprecated constructor; the library's HMAC exports take one.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cx::cli {
namespace {

struct hmac_options {
    int digest = -1;
    std::string key_hex;
    std::vector<std::string> files;
};

// A key of zero bytes is a key (the MAC of RFC 2104 with an empty key); a
// null pointer would ask OpenSSL to reuse a key the context does not have.
const unsigned char kNoKeyBytes[1] = {0};

sum_result mac_stream(const digest_choice &d, const byte_vector &key, std::FILE *in, std::string *hex) {
    std::unique_ptr<HMAC_CTX, decltype(&HMAC_CTX_free)> ctx(HMAC_CTX_new(), HMAC_CTX_free);
    bool ok = ctx != nullptr && d.hmac_init(ctx.get(), key.empty() ? kNoKeyBytes : key.data(),
                                            static_cast<int32_t>(key.size())) == 1;
    bool read_ok = for_each_chunk(in, [&](const unsigned char *p, size_t n) {
        ok = ok && CypHmacUpdate(ctx.get(), p, n) == 1;
    });
    if (!read_ok) return sum_result::kReadError;
    unsigned char mac[EVP_MAX_MD_SIZE];
    uint32_t mac_len = 0;
    if (!ok || CypHmacFinal(ctx.get(), mac, &mac_len) != 1) return sum_result::kFailed;
    *hex = to_hex(mac, mac_len);
    return sum_result::kOk;
}

int run_hmac(const hmac_options &opt) {
    std::string why;
    std::optional<byte_vector> key = parse_hex(opt.key_hex, &why);
    if (!key) {
        print_error("--key must be hex digits: %s", why.c_str());
        return kExitUsage;
    }
    if (key->size() > INT32_MAX) {
        print_error("--key is too long");
        return kExitUsage;
    }
    // SHA-256 unless a digest is named, as dgst and openssl dgst -hmac.
    const digest_choice &d = kDigests[opt.digest < 0 ? 1 : static_cast<size_t>(opt.digest)];
    std::vector<std::string> files = opt.files.empty() ? std::vector<std::string>{"-"} : opt.files;
    int status = print_sums(files, [&](std::FILE *in, std::string *hex) { return mac_stream(d, *key, in, hex); });
    if (!key->empty()) OPENSSL_cleanse(key->data(), key->size());
    return status;
}

}  // namespace

void add_hmac_command(CLI::App &app) {
    auto opt = std::make_shared<hmac_options>();
    CLI::App *cmd =
        app.add_subcommand("hmac",
                           "HMAC of files (standard input when none), printed like dgst; SHA-256 unless a "
                           "digest is named (the last one named counts)");
    add_digest_flags(cmd, &opt->digest);
    cmd->add_option("--key", opt->key_hex, "key as hex digits (\"\" for an empty key)")->required();
    cmd->add_option("files", opt->files, "files to authenticate");
    cmd->callback([opt] { set_exit_status(run_hmac(*opt)); });
}

}  // namespace cx::cli
