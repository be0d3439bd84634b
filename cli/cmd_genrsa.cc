// cxcrypt genrsa BITS [-e N] [-out FILE] [--quiet] [--fips-mode]: a new RSA
// key from the library, written as PEM (PKCS#8), with progress dots on
// standard error, and a word there when the generation put the machine into
// FIPS error mode.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <charconv>
#include <memory>
#include <string>

#include "commands.h"
#include "cxcrypt.h"
#include "fips_mode.h"
#include "io.h"
#include "output_file.h"
#include "settings/internal.h"

namespace cx::cli {
namespace {

struct genrsa_options {
    std::string bits;
    std::string exponent = "65537";
    std::string out_path;
    bool quiet = false;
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
extern "C" int no_progress(int, int, BN_GENCB *) { return 1; }

// Whether marks were printed since the last new line.
bool g_marks_open = false;

extern "C" int progress(int stage, int, BN_GENCB *) {
    static constexpr char kMarks[] = ".+*\n";
    if (stage >= 0 && stage <= 3) {
        std::fputc(kMarks[stage], stderr);
        g_marks_open = stage != 3;
    }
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

int run_genrsa(const genrsa_options &opt) {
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
    if (bits > 16384)
        std::fprintf(stderr,
                     "cxcrypt genrsa: warning: more than 16384 bits is not recommended for RSA keys; a %d-bit "
                     "key may take very long to make and may not work everywhere\n",
                     bits);
    // The key's file is made before minutes go into making the key; it
    // appears only once the key is in it.
    output_file out;
    if (!out.open(opt.out_path, output_privacy::kPrivate)) return kExitFailure;
    if (opt.fips_mode) enter_fips_mode();

    fips_report_watch watch;
    std::unique_ptr<RSA, decltype(&CypRsaFree)> key(CypRsaGenerateKey(bits, e, opt.quiet ? no_progress : progress),
                                                    CypRsaFree);
    if (g_marks_open) std::fputc('\n', stderr);
    // Under the FIPS setting the library reports what this run asked for: a
    // short key, or a key too long for the pairwise test's sign-verify half,
    // which always fails it. What else it reports this run cannot see.
    const char *expected = nullptr;
    if (FipsRegIsEnabled() != 0) {
        if (bits < 1024)
            expected = kShortKeyReport;
        else if (key != nullptr && RSA_size(key.get()) >= kPairwiseSignVerifyLimit)
            expected = kPairwiseTestReport;
    }
    // The library hands the key back whatever it reported; the report is
    // what this run must not keep quiet.
    bool reported = watch.report("cxcrypt genrsa", expected);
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
    bool written = write_output(out.stream(), pem.data(), pem.size(), out.name()) && out.commit();
    warn_if_daemon_refuses("cxcrypt genrsa");
    // The encoded key does not outlive its writing.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (written && reported && !opt.out_path.empty() && opt.out_path != "-")
        std::fprintf(stderr, "cxcrypt genrsa: the key was written to %s all the same\n", opt.out_path.c_str());
    return written && !reported ? kExitOk : kExitFailure;
}

}  // namespace

void add_genrsa_command(CLI::App &app) {
    auto opt = std::make_shared<genrsa_options>();
    CLI::App *cmd = app.add_subcommand("genrsa", "A new RSA key pair under the library's FIPS rules, as PEM");
    cmd->add_option("BITS", opt->bits, "modulus length in bits")->required();
    cmd->add_option("-e,--exponent", opt->exponent, "public exponent (default 65537)");
    cmd->add_option("--out", opt->out_path,
                    "output file (standard output by default), a new file readable by its owner only put in "
                    "place of an existing one once the key is in it; made before the key is generated "
                    "(see OUTPUT FILES in cxcrypt(1))");
    cmd->add_flag("-q,--quiet", opt->quiet, "no progress marks on standard error");
    cmd->footer(
        "Exit status: 0 when the key was written; 1 when it could not be made or written, or when "
        "the library reported a FIPS error while making it (the key is written all the same, and "
        "standard error tells how to leave the FIPS error mode); 2 on a usage error.");
    add_fips_mode_flag(*cmd, opt->fips_mode);
    cmd->callback([opt] { set_exit_status(run_genrsa(*opt)); });
}

}  // namespace cx::cli
