#include <openssl/evp.h>

#include <memory>

#include "commands.h"
#include "cxcrypt.h"
#include "io.h"

namespace cx::cli {
namespace {

struct EncOptions {
    bool encrypt = true;
    bool cbc = true;
    int32_t key_bits = 0;
    std::string key_hex, iv_hex, in_path, out_path;
};

int32_t init(EVP_CIPHER_CTX *ctx, const EncOptions &opt, const Bytes &key, const Bytes &iv) {
    if (opt.cbc)
        return opt.encrypt ? CypAesCbcEncryptInit(ctx, key.data(), opt.key_bits, iv.data())
                           : CypAesCbcDecryptInit(ctx, key.data(), opt.key_bits, iv.data());
    return opt.encrypt ? CypAesEcbEncryptInit(ctx, key.data(), opt.key_bits)
                       : CypAesEcbDecryptInit(ctx, key.data(), opt.key_bits);
}

// The library deals in whole blocks and never pads, so neither does this
// command: an input that is not a multiple of 16 bytes is refused rather than
// silently cut.
int run_enc(const EncOptions &opt) {
    const char *verb = opt.encrypt ? "enc" : "dec";
    if (opt.key_bits == 0) {
        std::fprintf(stderr, "cxcrypt %s: choose a cipher, e.g. -aes-256-cbc\n", verb);
        return kExitUsage;
    }
    std::optional<Bytes> key = parse_hex(opt.key_hex);
    if (!key || key->size() * 8 != static_cast<size_t>(opt.key_bits)) {
        std::fprintf(stderr, "cxcrypt %s: -K must be %d hex digits\n", verb, opt.key_bits / 4);
        return kExitUsage;
    }
    std::optional<Bytes> iv = opt.cbc ? parse_hex(opt.iv_hex) : Bytes(16);
    if (!iv || iv->size() != 16) {
        std::fprintf(stderr, "cxcrypt %s: CBC needs -iv of 32 hex digits\n", verb);
        OPENSSL_cleanse(key->data(), key->size());
        return kExitUsage;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&CYP_EVP_CIPHER_CTX_free)> ctx(
        CYP_EVP_CIPHER_CTX_new(), CYP_EVP_CIPHER_CTX_free);
    bool ok = ctx != nullptr && init(ctx.get(), opt, *key, *iv) == 0;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        std::fprintf(stderr, "cxcrypt %s: cannot set up the cipher\n", verb);
        return kExitFailure;
    }
    std::FILE *in = open_input(opt.in_path);
    if (in == nullptr) return kExitFailure;
    std::FILE *out = open_output(opt.out_path);
    if (out == nullptr) {
        close_stream(in);
        return kExitFailure;
    }
    Bytes block(64 * 1024 + 16);
    size_t total = 0;
    // Init fixed mode and direction; the Update exports of one direction are one operation.
    bool read_ok = for_each_chunk(in, [&](const unsigned char *p, size_t n) {
        int32_t written = 0;
        total += n;
        ok = ok &&
             (opt.encrypt
                  ? CypAesCbcEncryptUpdate(ctx.get(), block.data(), &written, p, static_cast<int32_t>(n))
                  : CypAesCbcDecryptUpdate(ctx.get(), block.data(), &written, p, static_cast<int32_t>(n))) == 0 &&
             std::fwrite(block.data(), 1, static_cast<size_t>(written), out) == static_cast<size_t>(written);
    });
    close_stream(in);
    CypAesCbcEncryptFinal(ctx.get());
    OPENSSL_cleanse(block.data(), block.size());
    bool flushed = std::fflush(out) == 0;
    close_stream(out);
    if (!read_ok || !ok || !flushed) {
        std::fprintf(stderr, "cxcrypt %s: input or output failed\n", verb);
        return kExitFailure;
    }
    if (total % 16 != 0) {
        std::fprintf(stderr, "cxcrypt %s: input is %zu bytes, not a whole number of 16-byte blocks; "
                     "the last %zu bytes were not processed\n", verb, total, total % 16);
        return kExitFailure;
    }
    return kExitOk;
}

void add_enc_command(CLI::App &app, bool encrypt) {
    auto opt = std::make_shared<EncOptions>();
    opt->encrypt = encrypt;
    CLI::App *cmd = app.add_subcommand(
        encrypt ? "enc" : "dec",
        std::string(encrypt ? "Encrypt" : "Decrypt") +
            " with AES in ECB or CBC mode. Whole 16-byte blocks only, as the library works: "
            "no padding is added or removed, and input that is not a multiple of 16 bytes is refused.");
    for (int bits : {128, 192, 256}) {
        for (bool cbc : {true, false}) {
            std::string name = "--aes-" + std::to_string(bits) + (cbc ? "-cbc" : "-ecb");
            cmd->add_flag_callback(name, [opt, bits, cbc] { opt->key_bits = bits; opt->cbc = cbc; },
                                   "AES-" + std::to_string(bits) + (cbc ? " in CBC mode" : " in ECB mode"));
        }
    }
    cmd->add_option("-K", opt->key_hex, "key as hex digits")->required();
    cmd->add_option("--iv", opt->iv_hex, "CBC initialisation vector as 32 hex digits");
    cmd->add_option("--in", opt->in_path, "input file")->required();
    cmd->add_option("--out", opt->out_path, "output file")->required();
    cmd->callback([opt] { set_exit_status(run_enc(*opt)); });
}

}  // namespace

void add_enc_commands(CLI::App &app) {
    add_enc_command(app, true);
    add_enc_command(app, false);
}

}  // namespace cx::cli
