// cxcrypt genrsa BITS [-e N] [-out FILE] [--fips-mode]: a new RSA key from
// the library, written as PEM (PKCS#8), with progress dots on standard error.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "cxcrypt.h"
#include "fips_mode.h"
#include "platform/registry.h"

namespace cx::cli {
namespace {

struct GenrsaOptions {
    std::string bits;
    std::string exponent = "65537";
    std::string out_path;
    bool fips_mode = false;
};

// Decimal, or hex with 0x.
template <typename T>
bool parse_number(const std::string &text, T *out) {
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out, base);
    return !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size();
}

// The marks people know from other tools: '.' per candidate, '+' per
// primality round, '*' per prime found, a new line per prime kept.
extern "C" int progress(int stage, int, BN_GENCB *) {
    static constexpr char kMarks[] = ".+*\n";
    if (stage >= 0 && stage <= 3) std::fputc(kMarks[stage], stderr);
    return 1;
}

// The key as PEM; false when it cannot be encoded.
bool key_pem(EVP_PKEY *pkey, std::string &pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
    if (bio == nullptr || PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return false;
    }
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<size_t>(len));
    return true;
}

// A private key belongs to its owner alone: it goes into a new file readable
// by nobody else, never into a file or a link's target that is there already.
bool write_key(const std::string &path, const std::string &pem) {
    if (path.empty() || path == "-") {
        if (std::fwrite(pem.data(), 1, pem.size(), stdout) == pem.size() && std::fflush(stdout) == 0) return true;
        std::fprintf(stderr, "cxcrypt genrsa: cannot write standard output\n");
        return false;
    }
    errno = 0;
    if (os::write_new_file(path, pem, 0600) == os::RegStatus::kOk) return true;
    std::fprintf(stderr, "cxcrypt: %s: %s\n", path.c_str(), std::strerror(errno != 0 ? errno : EIO));
    return false;
}

int run_genrsa(const GenrsaOptions &opt) {
    int32_t bits = 0;
    uint32_t e = 0;
    if (!parse_number(opt.bits, &bits) || bits <= 0) {
        std::fprintf(stderr, "cxcrypt genrsa: BITS must be a positive number, not \"%s\"\n", opt.bits.c_str());
        return kExitUsage;
    }
    if (!parse_number(opt.exponent, &e)) {
        std::fprintf(stderr, "cxcrypt genrsa: -e must be a 32-bit number, not \"%s\"\n", opt.exponent.c_str());
        return kExitUsage;
    }
    if (opt.fips_mode) enter_fips_mode();

    std::unique_ptr<RSA, decltype(&CypRsaFree)> key(CypRsaGenerateKey(bits, e, progress), CypRsaFree);
    if (key == nullptr) {
        std::fprintf(stderr, "cxcrypt genrsa: generating a %d-bit key with exponent %u failed\n", bits, e);
        return kExitFailure;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_new(), EVP_PKEY_free);
    if (pkey == nullptr || EVP_PKEY_set1_RSA(pkey.get(), key.get()) != 1) {
        std::fprintf(stderr, "cxcrypt genrsa: out of memory\n");
        return kExitFailure;
    }
    std::string pem;
    if (!key_pem(pkey.get(), pem)) {
        std::fprintf(stderr, "cxcrypt genrsa: cannot write %s\n",
                     opt.out_path.empty() ? "standard output" : opt.out_path.c_str());
        return kExitFailure;
    }
    bool written = write_key(opt.out_path, pem);
    // The encoded key does not outlive its writing.
    OPENSSL_cleanse(pem.data(), pem.size());
    return written ? kExitOk : kExitFailure;
}

}  // namespace

void add_genrsa_command(CLI::App &app) {
    auto opt = std::make_shared<GenrsaOptions>();
    CLI::App *cmd = app.add_subcommand("genrsa", "A new RSA key pair under the library's FIPS rules, as PEM");
    cmd->add_option("BITS", opt->bits, "modulus length in bits")->required();
    cmd->add_option("-e,--exponent", opt->exponent, "public exponent (default 65537)");
    cmd->add_option("--out", opt->out_path, "output file, created readable by its owner only (standard output by default)");
    add_fips_mode_flag(*cmd, opt->fips_mode);
    cmd->callback([opt] { set_exit_status(run_genrsa(*opt)); });
}

}  // namespace cx::cli
