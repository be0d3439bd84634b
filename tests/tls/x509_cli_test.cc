// `cxcrypt x509`: what it prints and its exit status for compliant,
// non-compliant and unreadable certificates.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/child.h"
#include "support/test_main.h"
#include "tls/certs.h"

namespace {

using cx::test::Bytes;

// The stream is a temporary, closed at the end of its statement, so the data is on file before a
// child process opens the path. Binary mode keeps DER bytes unchanged on platforms that translate
// newlines. Writing the same name again replaces the earlier file.
std::string write_file(const std::string &name, const Bytes &data) {
    std::string path = cx::test::scratch_dir() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return path;
}

std::string write_pem(const std::string &name, X509 *cert) {
    std::string path = cx::test::scratch_dir() + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "w");
    EXPECT_EQ(PEM_write_X509(f, cert), 1);
    // Closing flushes the text, which has to happen before the command reads the path.
    std::fclose(f);
    return path;
}

// Puts the subcommand name before the arguments and runs the real executable, so the tests see its
// exit status and output as a shell user would.
cx::test::ChildResult x509(const std::vector<std::string> &args) {
    std::vector<std::string> all{"x509"};
    all.insert(all.end(), args.begin(), args.end());
    return cx::test::run_program(CXCRYPT_CLI, all);
}

TEST(X509Command, CompliantRsaCertificateInPemAndDer) {
    cx::test::Pkey key = cx::test::rsa_key(2048);
    // Signed with SHA-1 on purpose: the report names that signature and the certificate still has
    // to count as compliant.
    cx::test::Cert cert = cx::test::self_signed(key.get(), EVP_sha1());
    std::string pem = write_pem("rsa2048.pem", cert.get());
    std::string der = write_file("rsa2048.der", cx::test::to_der(cert.get()));

    // The options may come in either order, and the format name is accepted in lower case too.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-in", pem},
                                                 {"-in", pem, "-inform", "PEM"},
                                                 {"-in", der, "-inform", "DER"},
                                                 {"-inform", "der", "-in", der},
                                                 {"-in", der}}) {  // DER told from the bytes
        cx::test::ChildResult r = x509(args);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // Only the labels of the two dates are checked, since their values change with each run.
        for (const char *line : {"Subject:        CN = cxcrypt test\n", "Issuer:         CN = cxcrypt test\n",
                                 "Public key:     RSA, 2048 bits\n", "Signature:      sha1WithRSAEncryption\n",
                                 "Not before:     ", "Not after:      ", "FIPS compliant: yes\n"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
    }
}

TEST(X509Command, KeysOutsideTheRuleExitWithOne) {
    cx::test::Pkey rsa = cx::test::rsa_key(1024);
    cx::test::Pkey ec = cx::test::ec_key();
    // Both are signed with SHA-256, and the keys are what differs from the compliant case: RSA of
    // 1024 bits here, an elliptic curve key next.
    cx::test::Cert small = cx::test::self_signed(rsa.get(), EVP_sha256());
    cx::test::Cert curve = cx::test::self_signed(ec.get(), EVP_sha256());

    cx::test::ChildResult r = x509({"-in", write_pem("rsa1024.pem", small.get())});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Public key:     RSA, 1024 bits\n"), std::string::npos) << r.out;
    // No newline is expected after "no", so the check holds whether or not more text follows on
    // that line.
    EXPECT_NE(r.out.find("FIPS compliant: no"), std::string::npos) << r.out;

    r = x509({"-in", write_file("ec.der", cx::test::to_der(curve.get())), "-inform", "DER"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // prime256v1 is OpenSSL's name for the curve that ec_key asks for as P-256.
    EXPECT_NE(r.out.find("Public key:     EC, 256 bits (prime256v1)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Signature:      ecdsa-with-SHA256\n"), std::string::npos) << r.out;
}

TEST(X509Command, UnreadableInputAndUsageErrorsExitApart) {
    cx::test::Pkey key = cx::test::rsa_key(2048);
    cx::test::Cert cert = cx::test::self_signed(key.get(), EVP_sha256());
    Bytes der = cx::test::to_der(cert.get());
    std::string der_path = write_file("good.der", der);
    // Half of the encoding is left, while its outer length field still announces the full size, so
    // parsing must fail. The whole copy is already in good.der and stays intact.
    der.resize(der.size() / 2);
    std::string truncated = write_file("truncated.der", der);
    std::string text = write_file("text.pem", cx::test::bytes("not a certificate\n"));

    // 3: unreadable; 2 stays the usage error of every command.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    // An explicit format is binding: a good DER file read as PEM gives 3, although without -inform
    // the same kind of file is recognised. The last two rows use the good file, so only the bad
    // option value or unknown option can cause the 2.
    for (const Case &c : std::vector<Case>{{{"-in", truncated, "-inform", "DER"}, 3},
                                           {{"-in", truncated}, 3},
                                           {{"-in", der_path, "-inform", "PEM"}, 3},
                                           {{"-in", text}, 3},
                                           {{"-in", text, "-inform", "DER"}, 3},
                                           {{"-in", cx::test::scratch_dir() + "/missing.pem"}, 3},
                                           {{"-in", der_path, "-inform", "XML"}, 2},
                                           {{"-in", der_path, "--no-such-option"}, 2}}) {
        cx::test::ChildResult r = x509(c.args);
        // Each row starts with "-in", so args[1] is the file path; the last argument tells apart
        // rows that share a file.
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << c.args.back();
        // A failed run must leave the captured output empty, with no partial report before the
        // error.
        EXPECT_EQ(r.out, "") << c.args[1];
    }
}

}  // namespace
