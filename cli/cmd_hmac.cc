#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "commands.h"
#include "digest_table.h"
#include "io.h"

// HMAC_CTX has no non-deprecated constructor; the library's HMAC exports take one.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cx::cli {
namespace {

struct HmacOptions {
    int digest = -1;
    std::string key_hex;
    std::string file = "-";
};

int run_hmac(const HmacOptions &opt) {
    if (opt.digest < 0) {
        std::fprintf(stderr, "cxcrypt hmac: choose a digest, e.g. -sha256\n");
        return kExitUsage;
    }
    std::optional<Bytes> key = parse_hex(opt.key_hex);
    if (!key) {
        std::fprintf(stderr, "cxcrypt hmac: -key must be an even number of hex digits\n");
        return kExitUsage;
    }
    std::FILE *in = open_input(opt.file);
    if (in == nullptr) return kExitFailure;
    std::unique_ptr<HMAC_CTX, decltype(&HMAC_CTX_free)> ctx(HMAC_CTX_new(), HMAC_CTX_free);
    const DigestChoice &d = kDigests[static_cast<size_t>(opt.digest)];
    bool ok = ctx != nullptr &&
              d.hmac_init(ctx.get(), key->data(), static_cast<int32_t>(key->size())) == 1;
    ok = for_each_chunk(in, [&](const unsigned char *p, size_t n) {
             ok = ok && CypHmacUpdate(ctx.get(), p, n) == 1;
         }) && ok;
    close_stream(in);
    unsigned char mac[EVP_MAX_MD_SIZE];
    uint32_t mac_len = 0;
    ok = ok && CypHmacFinal(ctx.get(), mac, &mac_len) == 1;
    if (!key->empty()) OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        std::fprintf(stderr, "cxcrypt hmac: %s: cannot compute the MAC\n", opt.file.c_str());
        return kExitFailure;
    }
    std::printf("%s  %s\n", to_hex(mac, mac_len).c_str(), opt.file.c_str());
    return kExitOk;
}

}  // namespace

void add_hmac_command(CLI::App &app) {
    auto opt = std::make_shared<HmacOptions>();
    CLI::App *cmd = app.add_subcommand("hmac", "HMAC of a file (standard input when none)");
    add_digest_flags(cmd, &opt->digest);
    cmd->add_option("--key", opt->key_hex, "key as hex digits")->required();
    cmd->add_option("file", opt->file, "file to authenticate");
    cmd->callback([opt] { set_exit_status(run_hmac(*opt)); });
}

}  // namespace cx::cli
