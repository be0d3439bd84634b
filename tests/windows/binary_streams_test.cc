// cxcrypt.exe reads standard input and writes standard output as bytes: no
// CR added before LF, no end of input at a 0x1A byte.
#include <gtest/gtest.h>
#include <windows.h>

#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/hex.h"
#include "support/test_main.h"
#include "tls/certs.h"

namespace {

// Runs cxcrypt as a child process and compares what crosses its standard streams with values
// worked out here, in memory or through OpenSSL. Input is first written to a scratch file in
// binary mode, and that file then stands in as standard input while the child runs. The payloads
// carry CR LF pairs, lone LFs and 0x1A, which a text-mode stream would alter or stop at, so a
// single changed byte shows up in a digest, a ciphertext or a length.
std::string write_file(const std::string &name, const std::string &data) {
    std::string path = cx::test::scratch_dir() + "/" + name;
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return path;
}

// Runs cxcrypt with `input` as its standard input (a file, so that the child
// reads it as it would a redirection).
cx::test::ChildResult run_with_input(const std::vector<std::string> &args, const std::string &input) {
    // Gives each run its own file, stdin-1, stdin-2 and so on, so a later run does not overwrite
    // an earlier input.
    static int count = 0;
    std::string path = write_file("stdin-" + std::to_string(++count), input);
    // The TRUE makes the handle inheritable; a child process could not use it otherwise.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, file);
    cx::test::ChildResult r = cx::test::run_program(CXCRYPT_CLI, args);
    // Restored before the file is closed, so this process is not left with a closed handle as its
    // standard input.
    SetStdHandle(STD_INPUT_HANDLE, saved);
    CloseHandle(file);
    return r;
}

std::string sha256_hex(const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return cx::test::to_hex(cx::test::Bytes(md, md + len));
}

// Every byte value, CR LF pairs and 0x1A among them, in whole AES blocks.
std::string all_bytes(size_t size) {
    std::string data(size, '\0');
    // As 7 is odd, any 256 consecutive multiples of it cover every byte value once. The i / 256
    // term shifts each further run of 256 by one, so they differ: index 0 gives 0, index 256 gives
    // 1793 & 0xff = 1.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    // Overwrites four bytes with four, so the size stays a whole number of blocks.
    data.replace(0, 4, "\r\n\x1a\n");
    return data;
}

std::string aes_256_cbc(const std::string &plain, const cx::test::Bytes &key, const cx::test::Bytes &iv) {
    std::string out(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // Without padding the ciphertext is as long as the plaintext, 4096 bytes for 4096, where
    // padding would add a block of 16. The plaintext must then be a multiple of 16 bytes, or the
    // final step fails.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                      reinterpret_cast<const unsigned char *>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + tail));
    return out;
}

TEST(BinaryStreams, RandWritesExactlyTheBytesAsked) {
    cx::test::ChildResult r = cx::test::run_program(CXCRYPT_CLI, {"rand", "100000"});
    EXPECT_EQ(r.exit_code, 0);
    // About one random byte in 256 is an LF, some 390 here, so adding a CR before each would
    // plainly change the size.
    EXPECT_EQ(r.out.size(), 100000u);
}

TEST(BinaryStreams, DgstDigestsStandardInputByteForByte) {
    // The literal is split because the c would otherwise be read as another hex digit of \x1a. The
    // 7 counts a, CR, LF, b, 0x1A, c and LF.
    const std::string input(
        "a\r\nb\x1a"
        "c\n",
        7);
    cx::test::ChildResult r = run_with_input({"dgst", "-sha256"}, input);
    EXPECT_EQ(r.exit_code, 0);
    // The input read byte for byte; the digest a text line, ended as Windows
    // tools end theirs.
    EXPECT_EQ(r.out, sha256_hex(input) + "  -\r\n");
}

TEST(BinaryStreams, EncAndDecThroughStandardStreams) {
    const std::string plain = all_bytes(4096);
    // Two hex digits make a byte: 64 give the 32-byte key, 32 the 16-byte IV.
    const std::string key_hex(64, '1'), iv_hex(32, '2');
    const std::vector<std::string> key{"-K", key_hex, "-iv", iv_hex, "-in", "-", "-out", "-"};
    std::vector<std::string> enc{"enc", "-aes-256-cbc"};
    enc.insert(enc.end(), key.begin(), key.end());
    cx::test::ChildResult sealed = run_with_input(enc, plain);
    ASSERT_EQ(sealed.exit_code, 0);
    // Nothing added or lost on the way out.
    EXPECT_TRUE(sealed.out == aes_256_cbc(plain, cx::test::from_hex(key_hex), cx::test::from_hex(iv_hex)))
        << sealed.out.size() << " bytes of " << plain.size();

    std::vector<std::string> dec{"dec", "-aes-256-cbc"};
    dec.insert(dec.end(), key.begin(), key.end());
    cx::test::ChildResult opened = run_with_input(dec, sealed.out);
    EXPECT_EQ(opened.exit_code, 0);
    EXPECT_TRUE(opened.out == plain) << opened.out.size() << " bytes back of " << plain.size();
}

TEST(BinaryStreams, X509ReadsDerFromStandardInput) {
    cx::test::Pkey key = cx::test::rsa_key(2048);
    cx::test::Cert cert = cx::test::self_signed(key.get(), EVP_sha256());
    cx::test::Bytes der = cx::test::to_der(cert.get());
    // Built from a range rather than a C string, so zero bytes in the DER do not cut it short.
    cx::test::ChildResult r = run_with_input({"x509", "-inform", "DER"}, std::string(der.begin(), der.end()));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Public key:     RSA, 2048 bits\n"), std::string::npos) << r.out;
}

}  // namespace
