// Digest exports: published examples one-shot and in steps, and the rules of
// a stepwise context (Init binds the algorithm, Final resets).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "cxcrypt.h"
#include "support/hex.h"
#include "sym/feed.h"

namespace {

using cx::test::to_hex;

using OneShotFn = unsigned char *(*)(unsigned char *, uint32_t *, const void *, int32_t);
using InitFn = int32_t (*)(EVP_MD_CTX *);
using UpdateFn = int32_t (*)(EVP_MD_CTX *, const void *, int32_t);
using FinalFn = int32_t (*)(EVP_MD_CTX *, unsigned char *, uint32_t *);

// The messages of the FIPS 180-4 and FIPS 202 examples, in table order.
const std::array<std::string, 5> &messages() {
    // Function-local static, built on first use and then shared by reference, so the million-byte
    // string is made once rather than per test. The position of a message is its key elsewhere:
    // kMessageNames, Digest::expected, kAbc and kEmpty all index by it, so a change of order here
    // must be made there too.
    static const std::array<std::string, 5> kMessages = {
        "abc",
        "",
        "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
        "qrsmnopqrstnopqrstu",
        std::string(1000000, 'a'),
    };
    return kMessages;
}
// The 448-bit message is 56 bytes. SHA-256 adds at least 9 bytes of padding and length, giving 65,
// one more than its 64-byte block, so the padding spills into a second block. The 896-bit message
// does the same to the 128-byte block of SHA-384 and SHA-512: 112 + 17 = 129.
constexpr const char *kMessageNames[] = {"abc", "empty", "448-bit", "896-bit", "million a"};

// One algorithm as the tests see it: its four exports and what they must give. The tests take
// everything from the row, so a further algorithm needs a row in kDigests and no new test code.
struct Digest {
    const char *name;
    // Digest length in bytes. It is the value expected in the stored length and also the number of
    // bytes turned to hex for comparison.
    size_t size;
    OneShotFn one_shot;
    InitFn init;
    UpdateFn update;
    FinalFn final;
    // Expected digests of messages(), in the same order.
    std::array<const char *, 5> expected;
};

// Names the parameter in test listings instead of dumping its bytes.
void PrintTo(const Digest &d, std::ostream *os) { *os << d.name; }

// FIPS 180-4 and FIPS 202 examples (NIST's published example computations
// for SHA-1, SHA-256, SHA-384, SHA-512, SHA3-256, SHA3-384, SHA3-512).
const Digest kDigests[] = {
    {"Sha1",
     20,
     CypSha1,
     CypSha1Init,
     CypSha1Update,
     CypSha1Final,
     {"a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
      "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "a49b2446a02c645bf419f995b67091253a04a259",
      "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}},
    {"Sha256",
     32,
     CypSha256,
     CypSha256Init,
     CypSha256Update,
     CypSha256Final,
     {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
      "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}},
    {"Sha384",
     48,
     CypSha384,
     CypSha384Init,
     CypSha384Update,
     CypSha384Final,
     {"cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
      "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
      "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b",
      "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039",
      "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"}},
    {"Sha512",
     64,
     CypSha512,
     CypSha512Init,
     CypSha512Update,
     CypSha512Final,
     {"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
      "454d4423643ce80e2a9ac94fa54ca49f",
      "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
      "63b931bd47417a81a538327af927da3e",
      "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca0"
      "31ad85c7a71dd70354ec631238ca3445",
      "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
      "c7d329eeb6dd26545e96e55b874be909",
      "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
      "eb009c5c2c49aa2e4eadb217ad8cc09b"}},
    {"Sha3_256",
     32,
     CypSha3_256,
     CypSha3_256Init,
     CypSha3_256Update,
     CypSha3_256Final,
     {"3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532",
      "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a",
      "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376",
      "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18",
      "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"}},
    {"Sha3_384",
     48,
     CypSha3_384,
     CypSha3_384Init,
     CypSha3_384Update,
     CypSha3_384Final,
     {"ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25",
      "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004",
      "991c665755eb3a4b6bbdfb75c78a492e8c56a22c5c4d7e429bfdbc32b9d4ad5aa04a1f076e62fea19eef51acd0657c22",
      "79407d3b5916b59c3e30b09822974791c313fb9ecc849e406f23592d04f625dc8c709b98b43b3852b337216179aa7fc7",
      "eee9e24d78c1855337983451df97c8ad9eedf256c6334f8e948d252d5e0e76847aa0774ddb90a842190d2c558b4b8340"}},
    {"Sha3_512",
     64,
     CypSha3_512,
     CypSha3_512Init,
     CypSha3_512Update,
     CypSha3_512Final,
     {"b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39340"
      "57340b4cf408d5a56592f8274eec53f0",
      "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558"
      "f500199d95b6d3e301758586281dcd26",
      "04a371e84ecfb5b8b77cb48610fca8182dd457ce6f326a0fd3d7ec2f1e91636dee691fbe0c985302ba1b0d8dc78c0863"
      "46b533b49c030d99a27daf1139d6e75e",
      "afebb2ef542e6579c50cad06d2e578f9f8dd6881d7dc824d26360feebf18a4fa73e3261122948efcfd492e74e82e2189"
      "ed0fb440d187f382270cb455f21dd185",
      "3c3a876da14034ab60627c077bb98f7e120a2a5370212dffb3385a18d4f38859ed311d0a9d5141ce9cc5c66ee689b266"
      "a8aa18ace8282a0e0db596c90b0a7b87"}},
};

// Indexes into messages() and Digest::expected for the tests that need one known message rather
// than the whole table. They must follow any reordering there.
constexpr size_t kAbc = 0;
constexpr size_t kEmpty = 1;

// Lets unique_ptr release the context on every way out of a test, including the early return of a
// failed ASSERT.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// GoogleTest builds a new fixture object for each test and parameter, so no context state passes
// from one test to another. Within a test the one context is reused on purpose, which is how the
// loops below exercise Init after Final.
class DigestTest : public ::testing::TestWithParam<Digest> {
protected:
    // The context is allocated by the member initializer, where ASSERT cannot be used. A fatal
    // failure here keeps the test body from running with a null context.
    void SetUp() override { ASSERT_NE(ctx_, nullptr); }

    // Feeds msg through the given Update export in uneven pieces.
    void update_in_pieces(UpdateFn update, const std::string &msg) {
        // Piece sizes cycle through 1, 0, 10, 17 and 31, so the 56-byte message arrives as 1, 0,
        // 10, 17 and 28 bytes. For the empty message the callback is not called at all, and Final
        // then follows Init directly.
        cx::test::feed_in_pieces(msg.size(), [&](size_t offset, size_t n) {
            EXPECT_EQ(update(ctx_.get(), msg.data() + offset, static_cast<int32_t>(n)), 0)
                << "piece at " << offset << " of " << n << " bytes";
            // Stops at the first failure, since the million-byte message has about 85,000 pieces
            // and could report each of them. HasFailure covers the whole test so far, so after one
            // failure later messages are cut short too and their digests differ as a consequence.
            return !HasFailure();
        });
    }

    // Finishes with the given Final export and returns the digest in hex.
    std::string final_hex(FinalFn final) {
        // EVP_MAX_MD_SIZE has room for the longest digest in the table, 64 bytes. The zero fill
        // gives defined bytes to compare even if Final writes nothing.
        unsigned char md[EVP_MAX_MD_SIZE] = {};
        uint32_t md_len = 0;
        EXPECT_EQ(final(ctx_.get(), md, &md_len), 0);
        EXPECT_EQ(md_len, GetParam().size);
        // Uses the table's size, not md_len, so a wrong stored length fails the check above
        // without making this read past the buffer.
        return to_hex(md, GetParam().size);
    }

    MdCtx ctx_{EVP_MD_CTX_new()};
};

// A negative length would reach OpenSSL as a huge size; null buffers it
// reads or writes through.
TEST_P(DigestTest, NegativeLengthsAndNullArgumentsAreRefused) {
    const Digest &d = GetParam();
    const std::string &abc = messages()[kAbc];
    unsigned char md[EVP_MAX_MD_SIZE] = {};
    uint32_t md_len = 0;
    // The context is started first, so that the refusals below come from the bad argument and not
    // from a context without an algorithm.
    ASSERT_EQ(d.init(ctx_.get()), 0);
    // INT32_MIN is included because it has no positive counterpart in int32_t: a check that
    // negated the length would overflow on it.
    for (int32_t len : {-1, -17, INT32_MIN}) {
        SCOPED_TRACE(len);
        // The one-shot exports report refusal with a null result, the stepwise ones with -1.
        EXPECT_EQ(d.one_shot(md, &md_len, abc.data(), len), nullptr);
        EXPECT_EQ(d.update(ctx_.get(), abc.data(), len), -1);
    }
    // A refused one-shot stores no length either: md_len still has its starting value after three
    // refusals.
    EXPECT_EQ(md_len, 0u);
    // From here each call has a single bad argument, so a failing line tells which check is
    // missing.
    EXPECT_EQ(d.one_shot(nullptr, &md_len, abc.data(), 3), nullptr);
    EXPECT_EQ(d.one_shot(md, &md_len, nullptr, 3), nullptr);
    EXPECT_EQ(d.init(nullptr), -1);
    EXPECT_EQ(d.update(nullptr, abc.data(), 3), -1);
    EXPECT_EQ(d.update(ctx_.get(), nullptr, 3), -1);
    EXPECT_EQ(d.final(nullptr, md, &md_len), -1);
    EXPECT_EQ(d.final(ctx_.get(), nullptr, &md_len), -1);
    // Empty input may come without a buffer, and the refusals left the
    // context as it was: it still gives the digest of what was fed.
    EXPECT_EQ(d.one_shot(md, &md_len, nullptr, 0), md);
    // Null data with length 0 counts as the empty message, where null data with length 3 was
    // refused above. The rule depends on the pointer and the length together.
    EXPECT_EQ(to_hex(md, d.size), d.expected[kEmpty]);
    EXPECT_EQ(d.update(ctx_.get(), nullptr, 0), 0);
    EXPECT_EQ(d.update(ctx_.get(), abc.data(), 3), 0);
    // Equality needs two things: no refused Update added bytes, and the refused Final did not end
    // the digest. Either would give something other than the digest of "abc".
    EXPECT_EQ(final_hex(d.final), d.expected[kAbc]);
}

TEST_P(DigestTest, OneShotGivesPublishedDigests) {
    const Digest &d = GetParam();
    for (size_t i = 0; i < messages().size(); ++i) {
        SCOPED_TRACE(kMessageNames[i]);
        const std::string &msg = messages()[i];
        // Declared inside the loop, so each message starts with a zeroed buffer and the digest of
        // the previous one cannot pass for this one.
        unsigned char md[EVP_MAX_MD_SIZE] = {};
        uint32_t md_len = 0;
        // Success is shown by returning the caller's own buffer. The cast to int32_t loses
        // nothing, as the longest message has 1,000,000 bytes.
        EXPECT_EQ(d.one_shot(md, &md_len, msg.data(), static_cast<int32_t>(msg.size())), md);
        EXPECT_EQ(md_len, d.size);
        EXPECT_EQ(to_hex(md, d.size), d.expected[i]);
    }
}

TEST_P(DigestTest, StepwiseInUnevenPiecesGivesPublishedDigests) {
    const Digest &d = GetParam();
    for (size_t i = 0; i < messages().size(); ++i) {
        SCOPED_TRACE(kMessageNames[i]);
        // The same context serves all five messages: from the second on, Init has to start over on
        // a context that Final has just finished.
        ASSERT_EQ(d.init(ctx_.get()), 0);
        update_in_pieces(d.update, messages()[i]);
        EXPECT_EQ(final_hex(d.final), d.expected[i]);
    }
}

// Update and Final of every other algorithm continue what this Init started.
TEST_P(DigestTest, UpdateAndFinalOfOtherAlgorithmsKeepInitsAlgorithm) {
    const Digest &d = GetParam();
    // Covers all 49 pairs, the algorithm with itself included. For example, Sha1's Init followed
    // by Sha512's Update and Final must give the 20-byte SHA-1 digest; final_hex checks the length
    // against the parameter, which is Init's algorithm, not against other.
    for (const Digest &other : kDigests) {
        SCOPED_TRACE(std::string("Update and Final of ") + other.name);
        ASSERT_EQ(d.init(ctx_.get()), 0);
        update_in_pieces(other.update, messages()[kAbc]);
        EXPECT_EQ(final_hex(other.final), d.expected[kAbc]);
    }
}

TEST_P(DigestTest, InitAfterFinalStartsAFreshDigest) {
    const Digest &d = GetParam();
    ASSERT_EQ(d.init(ctx_.get()), 0);
    ASSERT_EQ(d.update(ctx_.get(), "abc", 3), 0);
    EXPECT_EQ(final_hex(d.final), d.expected[kAbc]);
    ASSERT_EQ(d.init(ctx_.get()), 0);
    // No Update comes between this Init and Final, so any state left from the first round would
    // show as something other than the empty message's digest.
    EXPECT_EQ(final_hex(d.final), d.expected[kEmpty]);
}

TEST_P(DigestTest, NullLengthPointerStillWritesDigest) {
    const Digest &d = GetParam();
    unsigned char md[EVP_MAX_MD_SIZE] = {};
    // The length pointer is optional, for callers who know the digest size. With nothing stored,
    // the digest bytes are the evidence that the call did its work.
    EXPECT_EQ(d.one_shot(md, nullptr, "abc", 3), md);
    EXPECT_EQ(to_hex(md, d.size), d.expected[kAbc]);

    // A separate buffer, so the bytes left by the one-shot above cannot stand in for what Final
    // should write.
    unsigned char stepwise[EVP_MAX_MD_SIZE] = {};
    ASSERT_EQ(d.init(ctx_.get()), 0);
    ASSERT_EQ(d.update(ctx_.get(), "abc", 3), 0);
    EXPECT_EQ(d.final(ctx_.get(), stepwise, nullptr), 0);
    EXPECT_EQ(to_hex(stepwise, d.size), d.expected[kAbc]);
}

// The row's name becomes the last part of the test name, as in
// AllDigests/DigestTest.OneShotGivesPublishedDigests/Sha3_256. GoogleTest refuses duplicate names
// and names with hyphens, which is why the table has an underscore there.
INSTANTIATE_TEST_SUITE_P(AllDigests, DigestTest, ::testing::ValuesIn(kDigests),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

// Compares pointers, not properties: the exports must return the very objects OpenSSL returns, so
// code that compares descriptors by address can mix the two sources.
TEST(DigestDescriptors, AreOpenSslsOwn) {
    EXPECT_EQ(CypEvpMdSha1(), EVP_sha1());
    EXPECT_EQ(CypEvpMdSha256(), EVP_sha256());
    EXPECT_EQ(CypEvpMdSha384(), EVP_sha384());
    EXPECT_EQ(CypEvpMdSha512(), EVP_sha512());
}

}  // namespace
