// Certificate decoding and the library's certificate rule.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <climits>
#include <functional>
#include <set>

#include "cxcrypt.h"
#include "tls/certs.h"

namespace {

using cx::test::Bytes;
using cx::test::Cert;
using cx::test::Pkey;

// Checks the library's verdict on a certificate's key, and its DER decoder, against certificates
// made on the spot. Each row of the parameterised suite builds a self-signed certificate and asks
// for the verdict before and after the FIPS flag is switched on. The decoding tests share one
// encoded certificate, made once for their suite, and work on copies when they pad or damage it,
// so they can run in any order. A successful decode is judged by encoding the result again, a
// refusal by a null result.
struct ComplianceCase {
    const char *name;
    std::function<Pkey()> key;
    std::function<const EVP_MD *()> md;
    int32_t expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const ComplianceCase &c, std::ostream *os) { *os << c.name; }

class Compliance : public ::testing::TestWithParam<ComplianceCase> {};

TEST_P(Compliance, JudgesOnlyTheRsaKeySize) {
    const ComplianceCase &c = GetParam();
    Pkey key = c.key();
    Cert cert = cx::test::self_signed(key.get(), c.md());
    EXPECT_EQ(CypX509IsFipsCompliant(cert.get()), c.expected);
    // Whatever the flag says.
    CypFipsSetFipsModeEnabled(1);
    EXPECT_EQ(CypX509IsFipsCompliant(cert.get()), c.expected);
    // Put back to 0 for the tests that follow. The checks above are EXPECT, not ASSERT, so a
    // mismatch still reaches this line.
    CypFipsSetFipsModeEnabled(0);
}

// The last argument turns each row's name into the test's suffix, as in
// Keys/Compliance.JudgesOnlyTheRsaKeySize/Rsa1024. Names must therefore be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, Compliance,
    ::testing::Values(ComplianceCase{"Rsa1024", [] { return cx::test::rsa_key(1024); }, EVP_sha256, 0},
                      ComplianceCase{"Rsa2048", [] { return cx::test::rsa_key(2048); }, EVP_sha256, 1},
                      ComplianceCase{"Rsa4096", [] { return cx::test::rsa_key(4096); }, EVP_sha256, 1},
                      ComplianceCase{"EcP256", [] { return cx::test::ec_key(); }, EVP_sha256, 0},
                      // The signature's digest is not judged.
                      ComplianceCase{"Rsa2048SignedWithSha1", [] { return cx::test::rsa_key(2048); }, EVP_sha1,
                                     1}),
    [](const ::testing::TestParamInfo<ComplianceCase> &case_info) { return case_info.param.name; });

// Registered as suite Compliance, while the rows above belong to Keys/Compliance, so the shared
// name causes no clash.
TEST(Compliance, CertificatesWithoutAnRsaKeyAreNot) {
    EXPECT_EQ(CypX509IsFipsCompliant(nullptr), 0);
    X509 *empty = CypX509New();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(CypX509IsFipsCompliant(empty), 0);
    CypX509Free(empty);
    CypX509Free(nullptr);
}

class Decode : public ::testing::Test {
protected:
    // Runs once before the first Decode test, so the costly RSA key is generated a single time.
    static void SetUpTestSuite() {
        Pkey key = cx::test::rsa_key(2048);
        Cert cert = cx::test::self_signed(key.get(), EVP_sha256());
        der_ = cx::test::to_der(cert.get());
    }

    // Decodes, checks the result re-encodes to exactly the certificate.
    static void expect_decodes_to_certificate(const unsigned char *p, int32_t len) {
        Cert cert(CypX509Decode(p, len));
        // A fatal failure here returns from this helper only; the calling test carries on.
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(cx::test::to_hex(cx::test::to_der(cert.get())), cx::test::to_hex(der_));
    }

    static Bytes der_;
};

Bytes Decode::der_;

TEST_F(Decode, ValidDer) { expect_decodes_to_certificate(der_.data(), int32_t(der_.size())); }

TEST_F(Decode, TrailingBytesAreIgnored) {
    Bytes padded = der_;
    // The outer SEQUENCE's length still covers only the original bytes, so the re-encoding must
    // equal der_ without these six.
    padded.insert(padded.end(), {0x30, 0x82, 0xff, 0xff, 0x00, 0xa5});
    expect_decodes_to_certificate(padded.data(), int32_t(padded.size()));
}

TEST_F(Decode, RefusesNullAndNonPositiveCountsWithoutAskingOpenSsl) {
    // OpenSSL itself would queue an error for an empty input, so an empty
    // queue afterwards shows the library answered on its own.
    ERR_clear_error();
    // d2i_X509 may advance the pointer it is given, so it gets a copy.
    const unsigned char *p = der_.data();
    X509 *direct = d2i_X509(nullptr, &p, 0);
    EXPECT_EQ(direct, nullptr);
    EXPECT_NE(ERR_peek_error(), 0u) << "control: OpenSSL queues no error for an empty input";
    ERR_clear_error();

    // A null pointer with a real count would crash inside OpenSSL.
    EXPECT_EQ(CypX509Decode(nullptr, int32_t(der_.size())), nullptr);
    EXPECT_EQ(CypX509Decode(nullptr, 0), nullptr);
    for (int32_t len : {0, -1, -int32_t(der_.size()), INT32_MIN})
        EXPECT_EQ(CypX509Decode(der_.data(), len), nullptr) << len;
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Decode, EveryTruncationIsRefused) {
    // The count 0 has its own test above; the longest prefix tried lacks just the last byte.
    for (size_t len = 1; len < der_.size(); ++len)
        EXPECT_EQ(CypX509Decode(der_.data(), int32_t(len)), nullptr) << "prefix of " << len;
    ERR_clear_error();
}

// Offsets of the tag and length bytes of the outer SEQUENCE and of its three
// members (to-be-signed part, signature algorithm, signature value).
std::set<size_t> header_offsets(const Bytes &der) {
    std::set<size_t> offsets;
    // Records every byte of the header at `at` and returns the header and content lengths. A tag
    // followed by three length bytes, for example, gives a header of 4 and adds offsets at to at +
    // 3.
    auto header = [&](size_t at) {
        const unsigned char *p = der.data() + at;
        long content_len = 0;
        int tag = 0, cls = 0;
        ASN1_get_object(&p, &content_len, &tag, &cls, long(der.size() - at));
        size_t header_len = size_t(p - (der.data() + at));
        for (size_t i = 0; i < header_len; ++i) offsets.insert(at + i);
        return std::pair{header_len, size_t(content_len)};
    };
    auto [outer_header, outer_len] = header(0);
    // Steps from one member to its next sibling without descending into it. This needs a
    // well-formed certificate, since each step trusts the lengths just read.
    for (size_t at = outer_header; at < outer_header + outer_len;) {
        auto [h, len] = header(at);
        at += h + len;
    }
    return offsets;
}

TEST_F(Decode, BrokenStructureIsRefused) {
    std::set<size_t> offsets = header_offsets(der_);
    // Four headers of at least a tag and one length byte each make 8; fewer would mean the walk
    // missed a member.
    ASSERT_GE(offsets.size(), 8u);
    for (size_t at : offsets) {
        Bytes bad = der_;
        bad[at] ^= 0xff;
        EXPECT_EQ(CypX509Decode(bad.data(), int32_t(bad.size())), nullptr) << "byte " << at;
    }
    ERR_clear_error();
}

TEST_F(Decode, AnySingleByteFlipIsSurvived) {
    // Flips inside names, key or signature may still decode (nothing is
    // verified here); every outcome must be clean and released.
    size_t decoded = 0;
    for (size_t at = 0; at < der_.size(); ++at) {
        for (unsigned char mask : {0x01, 0x80}) {
            Bytes bad = der_;
            bad[at] ^= mask;
            Cert cert(CypX509Decode(bad.data(), int32_t(bad.size())));
            if (cert) ++decoded;
        }
    }
    ERR_clear_error();
    // Two masks per byte give 2 * size attempts. Some must decode and some must fail, or the loop
    // would have exercised only one of the two outcomes.
    EXPECT_GT(decoded, 0u);
    EXPECT_LT(decoded, 2 * der_.size());
}

}  // namespace
