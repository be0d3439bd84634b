// TLS contexts: OpenSSL's defaults with the FIPS mode flag off, the protocol
// exclusions and the library's cipher list with it on.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <climits>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cxcrypt.h"
#include "tls/certs.h"

namespace {

// Checks library TLS contexts against plain OpenSSL ones, so the expected options and suites are
// computed at run time rather than written down. The FIPS flag steers both creation and later
// changes, so tests set it just before the call under test and the fixture resets it afterwards.
// The handshake tests then run a library client against a plain server to show that the settings
// take effect on a connection. This mask lies below 2^31, so casting it to int32_t and widening it
// again leaves it unchanged.
constexpr uint64_t kExclusions = 0x16000000;

// Frees contexts from CypTlsCtxNew and from SSL_CTX_new alike; unique_ptr skips the call for null.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// Keeps OpenSSL's preference order, so comparing two results checks the order as well as the set.
// The stack still belongs to the context and must not be freed here.
std::vector<std::string> cipher_names(const SSL_CTX *ctx) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return names;
}

// The suites OpenSSL makes of the library's cipher string.
std::vector<std::string> library_cipher_names() {
    // Built by calling OpenSSL directly, so the result is the same whatever the FIPS flag says at
    // the time.
    Ctx reference(SSL_CTX_new(TLS_method()));
    EXPECT_EQ(SSL_CTX_set_cipher_list(reference.get(), CypGetCipherList()), 1);
    return cipher_names(reference.get());
}

class Tls : public ::testing::Test {
protected:
    // The flag is not tied to a context and would carry over into the next test. TearDown also
    // runs after a failed ASSERT, which a reset at the end of the test body would miss.
    void TearDown() override { CypFipsSetFipsModeEnabled(0); }
};

TEST_F(Tls, FlagOffGivesOpenSslDefaults) {
    CypFipsSetFipsModeEnabled(0);
    for (const SSL_METHOD *method : {TLS_method(), TLS_client_method(), TLS_server_method()}) {
        Ctx ours(CypTlsCtxNew(method));
        Ctx plain(SSL_CTX_new(method));
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(CypTlsCtxGetOptions(ours.get()), SSL_CTX_get_options(plain.get()));
        EXPECT_EQ(cipher_names(ours.get()), cipher_names(plain.get()));
        // Keeps the check above meaningful: if OpenSSL's defaults equalled the library's list,
        // imposing that list with the flag off would go unnoticed.
        EXPECT_NE(cipher_names(ours.get()), library_cipher_names());
    }
}

TEST_F(Tls, NullMethodGivesNull) {
    for (int flag : {0, 1}) {
        CypFipsSetFipsModeEnabled(flag);
        EXPECT_EQ(CypTlsCtxNew(nullptr), nullptr);
    }
}

bool is_tls13(const std::string &name) { return name.rfind("TLS_", 0) == 0; }

// The pre-TLS 1.3 suites this OpenSSL offers for each name of the library's
// string taken alone: a system policy or a build may drop some (DHE, say).
std::set<std::string> suites_offered_for_each_name() {
    std::string list = CypGetCipherList();
    list = list.substr(0, list.find('@'));
    std::set<std::string> offered;
    for (size_t start = 0; start <= list.size();) {
        size_t end = std::min(list.find(':', start), list.size());
        Ctx probe(SSL_CTX_new(TLS_method()));
        if (SSL_CTX_set_cipher_list(probe.get(), list.substr(start, end - start).c_str()) == 1)
            for (const std::string &name : cipher_names(probe.get()))
                if (!is_tls13(name)) offered.insert(name);
        ERR_clear_error();
        start = end + 1;
    }
    return offered;
}

TEST_F(Tls, FlagOnExcludesOldProtocolsAndImposesTheCipherList) {
    std::vector<std::string> library = library_cipher_names();
    // Every suite of the string this OpenSSL offers, and no other, plus the
    // TLS 1.3 defaults the string leaves alone.
    std::set<std::string> pre_tls13;
    for (const std::string &name : library)
        if (!is_tls13(name)) pre_tls13.insert(name);
    EXPECT_EQ(pre_tls13, suites_offered_for_each_name());
    EXPECT_FALSE(pre_tls13.empty());

    CypFipsSetFipsModeEnabled(1);
    Ctx ctx(CypTlsCtxNew(TLS_client_method()));
    ASSERT_NE(ctx, nullptr);
    Ctx plain(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(CypTlsCtxGetOptions(ctx.get()), SSL_CTX_get_options(plain.get()) | kExclusions);
    EXPECT_EQ(cipher_names(ctx.get()), library);

    EXPECT_EQ(CypTlsCtxSetOptions(ctx.get(), 0) & kExclusions, kExclusions);
}

TEST_F(Tls, SetOptionsAddsTheExclusionsOnlyInFipsMode) {
    Ctx ctx(SSL_CTX_new(TLS_method()));
    SSL_CTX_clear_options(ctx.get(), UINT64_MAX);
    CypFipsSetFipsModeEnabled(0);
    EXPECT_EQ(CypTlsCtxSetOptions(ctx.get(), int32_t(SSL_OP_NO_TICKET)), SSL_OP_NO_TICKET);
    CypFipsSetFipsModeEnabled(1);
    EXPECT_EQ(CypTlsCtxSetOptions(ctx.get(), int32_t(SSL_OP_NO_COMPRESSION)),
              SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | kExclusions);
    EXPECT_EQ(CypTlsCtxGetOptions(ctx.get()), SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | kExclusions);
}

TEST_F(Tls, ClearOptionsRemovesTheExclusionsEvenInFipsMode) {
    CypFipsSetFipsModeEnabled(1);
    Ctx ctx(CypTlsCtxNew(TLS_method()));
    uint64_t before = CypTlsCtxGetOptions(ctx.get());
    ASSERT_EQ(before & kExclusions, kExclusions);
    // The call returns the mask left after clearing. The second read shows that the context itself
    // changed and that the exclusions are not put back on reading.
    EXPECT_EQ(CypTlsCtxClearOptions(ctx.get(), int32_t(kExclusions)), before & ~kExclusions);
    EXPECT_EQ(CypTlsCtxGetOptions(ctx.get()), before & ~kExclusions);
}

TEST_F(Tls, OptionsAreWidenedWithTheirSign) {
    Ctx ctx(SSL_CTX_new(TLS_method()));
    SSL_CTX_clear_options(ctx.get(), UINT64_MAX);
    // INT32_MIN is 0x80000000; widened with its sign it also sets the upper 32 bits. Clearing must
    // widen the same way, or those upper bits would remain after the next call.
    EXPECT_EQ(CypTlsCtxSetOptions(ctx.get(), INT32_MIN), 0xffffffff80000000u);
    EXPECT_EQ(CypTlsCtxClearOptions(ctx.get(), INT32_MIN), 0u);
    EXPECT_EQ(CypTlsCtxSetOptions(ctx.get(), 0x40000000), 0x40000000u);
    EXPECT_EQ(CypTlsCtxClearOptions(ctx.get(), -1), 0u);
}

TEST_F(Tls, SetCipherList) {
    const std::vector<std::string> library = library_cipher_names();
    Ctx ctx(SSL_CTX_new(TLS_method()));

    CypFipsSetFipsModeEnabled(0);
    EXPECT_EQ(CypTlsSetCipherList(ctx.get(), "no-such-suite"), 0);
    // The refused string leaves an entry in this thread's OpenSSL error queue; drop it so that
    // later calls start with an empty one.
    ERR_clear_error();
    ASSERT_EQ(CypTlsSetCipherList(ctx.get(), "AES128-SHA"), 1);
    std::vector<std::string> names = cipher_names(ctx.get());
    EXPECT_EQ(std::count(names.begin(), names.end(), "AES128-SHA"), 1);
    // AES256-SHA is absent, so the given string replaced the earlier list instead of adding to it.
    EXPECT_EQ(std::count(names.begin(), names.end(), "AES256-SHA"), 0);

    // In FIPS mode the caller's text is not used, valid or not.
    CypFipsSetFipsModeEnabled(1);
    // An unknown name, a narrower list and a wider one: each must return 1 and leave the library's
    // list, even the text refused with 0 above.
    for (const char *text : {"no-such-suite", "AES128-SHA", "ALL:eNULL"}) {
        EXPECT_EQ(CypTlsSetCipherList(ctx.get(), text), 1) << text;
        EXPECT_EQ(cipher_names(ctx.get()), library) << text;
    }
}

// A handshake between a library client context and a plain OpenSSL server
// over a socket pair; the server runs on its own thread.
class Handshake : public Tls {
protected:
    static void SetUpTestSuite() {
        // A side that gives up closes its end; the other's writes must fail,
        // not kill the test.
#ifndef _WIN32
        signal(SIGPIPE, SIG_IGN);
#endif
        // One key and certificate serve the whole suite, since RSA key generation is slow.
        // release() passes ownership to the raw static pointers, which TearDownTestSuite frees.
        key_ = cx::test::rsa_key(2048).release();
        cert_ = cx::test::self_signed(key_, EVP_sha256()).release();
    }
    static void TearDownTestSuite() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    static Ctx server(int version) {
        Ctx ctx(SSL_CTX_new(TLS_server_method()));
        // The context takes its own references to the certificate and key, so destroying it leaves
        // the shared ones usable by the next test.
        EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert_), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key_), 1);
        // DHE suites need the server's group.
        SSL_CTX_set_dh_auto(ctx.get(), 1);
        // Equal minimum and maximum leave the server a single version: the handshake runs at that
        // version or fails.
        SSL_CTX_set_min_proto_version(ctx.get(), version);
        SSL_CTX_set_max_proto_version(ctx.get(), version);
        return ctx;
    }

    struct Result {
        bool ok = false;
        int version = 0;
        std::string cipher;
    };

#ifdef _WIN32
    // A connected pair of loopback TCP sockets: Windows has no socketpair().
    using Socket = SOCKET;
    static bool socket_pair(Socket fds[2]) {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
        Socket listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        bool ok = listener != INVALID_SOCKET && bind(listener, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
                  getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
                  listen(listener, 1) == 0;
        fds[0] = ok ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
        ok = ok && fds[0] != INVALID_SOCKET && ::connect(fds[0], reinterpret_cast<sockaddr *>(&addr), len) == 0;
        fds[1] = ok ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
        closesocket(listener);
        return ok && fds[1] != INVALID_SOCKET;
    }
    static void close(Socket s) { closesocket(s); }
#else
    using Socket = int;
    static bool socket_pair(Socket fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0; }
#endif

    // Runs one handshake, with the client on fds[0] in this thread and the server on fds[1] in
    // another. Both calls block waiting for the peer, so a single thread would hang. Both contexts
    // stay with the caller and can be used again.
    static Result connect(SSL_CTX *client_ctx, SSL_CTX *server_ctx) {
        Socket fds[2];
        EXPECT_TRUE(socket_pair(fds));
        bool server_ok = false;
        std::thread server_thread([&] {
            SSL *s = SSL_new(server_ctx);
            SSL_set_fd(s, fds[1]);
            server_ok = SSL_accept(s) == 1;
            if (server_ok) SSL_shutdown(s);
            SSL_free(s);
            // SSL_set_fd does not hand over the socket, so SSL_free leaves it open and it is
            // closed separately. Closing it also wakes a client still waiting for a server that
            // gave up.
            close(fds[1]);
        });
        Result r;
        SSL *c = SSL_new(client_ctx);
        SSL_set_fd(c, fds[0]);
        r.ok = SSL_connect(c) == 1;
        if (r.ok) {
            r.version = SSL_version(c);
            r.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(c));
            SSL_shutdown(c);
        }
        SSL_free(c);
        // Wakes a server still waiting for a client that gave up.
        close(fds[0]);
        // Join before reading server_ok: the thread writes it through a reference to this frame,
        // so the join both orders the accesses and keeps the variable alive.
        server_thread.join();
        ERR_clear_error();
        r.ok = r.ok && server_ok;
        return r;
    }

    static EVP_PKEY *key_;
    static X509 *cert_;
};

EVP_PKEY *Handshake::key_ = nullptr;
X509 *Handshake::cert_ = nullptr;

TEST_F(Handshake, FipsClientNegotiatesTls12WithALibrarySuite) {
    CypFipsSetFipsModeEnabled(1);
    Ctx client(CypTlsCtxNew(TLS_client_method()));
    Ctx srv = server(TLS1_2_VERSION);
    Result r = connect(client.get(), srv.get());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, TLS1_2_VERSION);
    std::vector<std::string> library = library_cipher_names();
    // The server keeps OpenSSL's own cipher list, so the client's list is what must confine the
    // choice to a library suite.
    EXPECT_NE(std::find(library.begin(), library.end(), r.cipher), library.end()) << r.cipher;
}

TEST_F(Handshake, FipsClientRefusesATls10Server) {
    CypFipsSetFipsModeEnabled(1);
    Ctx client(CypTlsCtxNew(TLS_client_method()));
    Ctx srv = server(TLS1_VERSION);
    // OpenSSL's default security level refuses TLS 1.0 by itself; lower it
    // on both sides so that only the library's exclusions are left to refuse.
    SSL_CTX_set_security_level(srv.get(), 0);
    SSL_CTX_set_security_level(client.get(), 0);
    EXPECT_FALSE(connect(client.get(), srv.get()).ok);

    // Control: without the exclusions the same pair does speak TLS 1.0.
    CypTlsCtxClearOptions(client.get(), int32_t(kExclusions));
    // SSL_new copies the options from the context, so the new connection sees the cleared mask.
    // The flag is still on: the refusal came from the context's options, not from the flag itself.
    Result r = connect(client.get(), srv.get());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version, TLS1_VERSION);
}

}  // namespace
