/*
 * Loads one certificate, has the library decode it and judge it, prints its main fields and turns
 * the verdict into the exit status. The callback enters run_x509, which takes the bytes from
 * read_all, picks PEM or DER, unwraps PEM with pem_to_der and passes the DER to CypX509Decode. The
 * print helpers then write through one BIO laid over stdout, so the closing flush_output can find
 * a write that failed on the way. Messages go to stderr, and a certificate that breaks the rule is
 * still printed in full.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "commands.h"
#include "cxcrypt.h"
#include "io.h"

namespace cx::cli {
namespace {

// Status of `cxcrypt x509`: the certificate meets the library's rule, does
// not, or could not be read at all; a usage error is kExitUsage (2), as with
// every command.
constexpr int kExitCompliant = kExitOk;
constexpr int kExitNotCompliant = kExitFailure;
constexpr int kExitUnreadable = 3;
// Scripts tell a mistyped command from a bad certificate by the status, so the two values must
// stay apart.
static_assert(kExitUnreadable != kExitUsage);

// Certificates are small; anything far larger is not one.
constexpr size_t kMaxInputLen = 16 * 1024 * 1024;

struct x509_options {
    std::string in_path = "-";
    std::string inform;  // PEM, DER, or empty: told from the bytes
};

// Lets a unique_ptr hand the certificate back to the library that decoded it on each return path.
struct cert_free {
    void operator()(X509 *c) const { CypX509Free(c); }
};
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};

// Reads path, or standard input for "-", into memory. Each failure has printed its message by the
// time nullopt comes back, so the caller adds none.
std::optional<byte_vector> read_all(const std::string &path) {
    std::FILE *in = open_input(path);
    if (in == nullptr) return std::nullopt;
    byte_vector data;
    // A chunk is added only while the data is within the limit. The vector can therefore pass the
    // limit by at most one chunk, which is enough for the size test below to notice, and the rest
    // of an endless input takes no memory.
    bool ok = for_each_chunk(in, [&](const unsigned char *p, size_t n) {
        if (data.size() <= kMaxInputLen) data.insert(data.end(), p, p + n);
    });
    close_stream(in);
    if (!ok) {
        print_read_error(path);
        return std::nullopt;
    }
    if (data.size() > kMaxInputLen) {
        print_error("%s: too large for a certificate", quote_name(path).c_str());
        return std::nullopt;
    }
    return data;
}

// The DER bytes of the first certificate block of a PEM text.
std::optional<byte_vector> pem_to_der(const byte_vector &pem) {
    // The cast to int holds because read_all caps the size at 16 MiB. The BIO reads the vector's
    // bytes in place, so pem must outlive it.
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    unsigned char *der = nullptr;
    long der_len = 0;
    char *name = nullptr;
    // OpenSSL skips blocks of other types, such as a private key placed before the certificate. It
    // allocates der and name on success only, and both are then ours to free.
    if (!bio || PEM_bytes_read_bio(&der, &der_len, &name, PEM_STRING_X509, bio.get(), nullptr, nullptr) != 1)
        return std::nullopt;
    byte_vector out(der, der + der_len);
    OPENSSL_free(der);
    OPENSSL_free(name);
    return out;
}

void print_name(BIO *out, const char *label, const X509_NAME *name) {
    // The label is padded to 16 columns, so that the values of all lines start in the same column.
    BIO_printf(out, "%-16s", label);
    X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE);
    BIO_printf(out, "\n");
}

void print_time(BIO *out, const char *label, const ASN1_TIME *t) {
    BIO_printf(out, "%-16s", label);
    ASN1_TIME_print(out, t);
    BIO_printf(out, "\n");
}

void print_key(BIO *out, X509 *cert) {
    BIO_printf(out, "%-16s", "Public key:");
    // The key is borrowed from the certificate and must not be freed here.
    const EVP_PKEY *key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        BIO_printf(out, "none or unsupported\n");
        return;
    }
    const char *type = EVP_PKEY_get0_type_name(key);
    BIO_printf(out, "%s, %d bits", type != nullptr ? type : "unknown", EVP_PKEY_get_bits(key));
    char group[80];
    // Only a key with a named group gets the bracketed part: a P-256 key adds its curve name, an
    // RSA key ends after its bits.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1) BIO_printf(out, " (%s)", group);
    BIO_printf(out, "\n");
}

void print_signature(BIO *out, const X509 *cert) {
    const X509_ALGOR *alg = nullptr;
    X509_get0_signature(nullptr, &alg, cert);
    const ASN1_OBJECT *oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    char text[128] = "unknown";
    // With 0 as the last argument the text is the algorithm's name where OpenSSL knows one, and
    // the dotted number otherwise.
    if (oid != nullptr) OBJ_obj2txt(text, sizeof text, oid, 0);
    BIO_printf(out, "%-16s%s\n", "Signature:", text);
}

int run_x509(const x509_options &opt) {
    std::optional<byte_vector> input = read_all(opt.in_path);
    if (!input) return kExitUnreadable;
    // Without --inform, PEM is told by its armour line and anything else is
    // taken as DER.
    std::string form = opt.inform;
    // The whole input is searched, as PEM files may carry plain text ahead of the first block.
    if (form.empty()) {
        static constexpr std::string_view kArmour = "-----BEGIN";
        form = std::search(input->begin(), input->end(), kArmour.begin(), kArmour.end()) != input->end() ? "PEM"
                                                                                                         : "DER";
    }
    std::optional<byte_vector> der = form == "DER" ? input : pem_to_der(*input);
    // The library decodes; OpenSSL only prints what it decoded.
    std::unique_ptr<X509, cert_free> cert;
    // cert stays null for bad PEM and for bad DER alike, so the one message below serves both.
    if (der && der->size() <= INT32_MAX) cert.reset(CypX509Decode(der->data(), static_cast<int32_t>(der->size())));
    if (!cert) {
        print_error("%s: no %s certificate could be read",
                    quote_name(opt.in_path == "-" ? "standard input" : opt.in_path).c_str(), form.c_str());
        return kExitUnreadable;
    }

    bool compliant = CypX509IsFipsCompliant(cert.get()) == 1;
    // BIO_NOCLOSE leaves stdout open when the BIO is freed; flush_output still needs it.
    std::unique_ptr<BIO, bio_free> out(BIO_new_fp(stdout, BIO_NOCLOSE));
    if (!out) return kExitUnreadable;
    print_name(out.get(), "Subject:", X509_get_subject_name(cert.get()));
    print_name(out.get(), "Issuer:", X509_get_issuer_name(cert.get()));
    print_key(out.get(), cert.get());
    print_signature(out.get(), cert.get());
    print_time(out.get(), "Not before:", X509_get0_notBefore(cert.get()));
    print_time(out.get(), "Not after:", X509_get0_notAfter(cert.get()));
    BIO_printf(out.get(), "%-16s%s\n",
               "FIPS compliant:", compliant ? "yes" : "no (an RSA key of at least 2048 bits is required)");
    // The print calls above go unchecked. Lost output shows here and gives 1, even for a compliant
    // certificate.
    if (!flush_output()) return kExitFailure;
    return compliant ? kExitCompliant : kExitNotCompliant;
}

}  // namespace

// The callback runs during parsing, after this function has returned; the shared_ptr it holds
// keeps the options alive until then.
void add_x509_command(CLI::App &app) {
    auto opt = std::make_shared<x509_options>();
    CLI::App *cmd = app.add_subcommand("x509",
                                       "Show a certificate and whether its key meets the library's FIPS rule "
                                       "(exit 0 compliant, 1 not, 2 usage error, 3 unreadable)");
    cmd->add_option("--in", opt->in_path, "certificate file (standard input when absent)");
    // The transform also rewrites "der" to "DER", and run_x509 relies on that when it compares the
    // form exactly.
    cmd->add_option("--inform", opt->inform, "input format (told from the input when absent)")
        ->transform(CLI::IsMember({"PEM", "DER"}, CLI::ignore_case));
    cmd->callback([opt] { set_exit_status(run_x509(*opt)); });
}

}  // namespace cx::cli
