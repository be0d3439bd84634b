// Certificate self-tests through the library's exports: a self-signed
// certificate with a 2048-bit RSA key, made once with
// `openssl req -x509 -newkey rsa:2048 -sha256 -subj "/CN=cxcrypt self-test"`.
#include <openssl/x509.h>

#include <memory>

#include "commands.h"
#include "cxcrypt.h"
#include "io.h"

namespace cx::cli {
namespace {

// Both tests below parse this one DER certificate. The text must stay well-formed hex with an even
// number of digits, because they use the parse result straight away.
constexpr char kRsa2048CertHex[] =
    "3082031b30820203a0030201020214396d46ea6d2a72c05e3f8bbd5b1c0aae6405413b300d06092a864886f70d01010b"
    "0500301c311a301806035504030c11637863727970742073656c662d746573743020170d323631323232313730333035"
    "5a180f32313236313132383137303330355a301c311a301806035504030c11637863727970742073656c662d74657374"
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100bf05e1bdaa05dbf71c0aff48964bb2"
    "867ecdfeb217565f28d1cdb61be53eb83404b71c7f50bb9086d235e13401cc407984b129229f479d9bfa0dd23638bd40"
    "7d663d878fe95587b027b65c543307cad5889fc40a8ef3ce5c8b0d487d7d8e56c3a62a80d96544314c1fb48bfd8033d8"
    "cd70cf7084c5e7374e1b70da4ba9baa823a742c2b74c23a6474113787ebd8aa0c7fc0837db32ae7024d7fa8c25c0c757"
    "938d38470f9f5718b469aa57e9f1be25576806eb8bf9eb0df55b7cedb6e0744964de1ee55896092caa4d24b36359eaae"
    "aa8d2d609f529790f25e1a4e5e63a5792825fcb1a2e54174d93645c884d5f6da04afe53ebbe560b8279d2c729efca91f"
    "b70203010001a3533051301d0603551d0e04160414b704dec3e312c84d2eacdda90587779823d33ab6301f0603551d23"
    "041830168014b704dec3e312c84d2eacdda90587779823d33ab6300f0603551d130101ff040530030101ff300d06092a"
    "864886f70d01010b05000382010100b5b123de5f501a1ea8653e19f4a44d3a6a8afbc16b7a4a03c82649728b1c3cf6fa"
    "4fb7905f7aff1fe334dbbf3ecec8d655cc4e55a8b47760db126909aedc6abe51a2558ae0a8d87a7b9a061e0530d4aed4"
    "b74d83f048cd05511e9990af6c4bb4e9dc7736f25039372832414304888e35fab3f2da03b71335cf86a7a7cacd0b7654"
    "6bb43c71511d8b851dbdf47897da4bfb0c503af7b40bd36b41faf96a0c61aa09176a3d2653c88828396153003fb494e2"
    "60f8233b468595e79984be77d65aaa0d58c794815e0beb7ed59956e69bb4346ebd18b0fb12ff09f28efd47e1d77b139a"
    "24599f2e8381cafaa87a74e53bbdec08a9a4748fb437978537dd3a06acb995";

// Hands the certificate back to the library that made it. unique_ptr calls this only for a
// non-null pointer, so a cert_ptr holding a failed decode frees nothing.
struct cert_free {
    void operator()(X509 *c) const { CypX509Free(c); }
};
using cert_ptr = std::unique_ptr<X509, cert_free>;

bool x509_decode_test() {
    byte_vector der = *parse_hex(kRsa2048CertHex);
    cert_ptr cert(CypX509Decode(der.data(), static_cast<int32_t>(der.size())));
    // With a null output pointer i2d_X509 writes nothing and returns the length the certificate
    // would take encoded. Equality with the input's size shows that the decoder took in the whole
    // input, not just a valid start of it.
    if (!cert || i2d_X509(cert.get(), nullptr) != static_cast<int>(der.size())) return false;
    // Half a certificate is no certificate.
    return cert_ptr(CypX509Decode(der.data(), static_cast<int32_t>(der.size() / 2))) == nullptr;
}

// Checks three answers of the rule: 1 for the 2048-bit RSA certificate, 0 for a new certificate
// that has no key set, and 0 for a null pointer.
bool x509_rule_test() {
    byte_vector der = *parse_hex(kRsa2048CertHex);
    cert_ptr cert(CypX509Decode(der.data(), static_cast<int32_t>(der.size())));
    cert_ptr keyless(CypX509New());
    // Both pointers are tested first, so a failed decode or allocation fails the test here; a null
    // keyless would otherwise get the very 0 expected of it and hide the failure.
    return cert && keyless && CypX509IsFipsCompliant(cert.get()) == 1 &&
           CypX509IsFipsCompliant(keyless.get()) == 0 && CypX509IsFipsCompliant(nullptr) == 0;
}

}  // namespace

void add_pk_selftests(std::vector<self_test> &tests) {
    tests.push_back({"X.509 DER decoding", x509_decode_test});
    tests.push_back({"X.509 RSA key-size rule", x509_rule_test});
}

}  // namespace cx::cli
