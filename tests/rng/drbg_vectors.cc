/*
 * Parses the CTR_DRBG response file into byte strings, then replays each case against a zeroed
 * state and compares the result with the recorded bits. A field missing from a case becomes an
 * empty string, which the check passes on as a null pointer with length 0. The check stops at the
 * first call that fails, so the later steps run only on a state that the earlier ones accepted.
 */
#include "rng/drbg_vectors.h"

#include <gtest/gtest.h>

#include <cstring>

#include "rng/internal.h"
#include "rng/status.h"
#include "support/cavp.h"
#include "support/test_main.h"

namespace cx::test {

std::vector<CtrDrbgVector> load_ctr_drbg_vectors() {
    std::vector<CtrDrbgVector> out;
    // Without this return the path below would start at the filesystem root.
    if (vectors_dir().empty()) return out;
    auto hex_of = [](const cavp::Case &c, const char *name, size_t nth = 0) {
        const std::string *v = c.get(name, nth);
        return v != nullptr ? from_hex(*v) : Bytes();
    };
    auto text_of = [](const std::string *v) { return v != nullptr ? *v : std::string("?"); };
    for (const cavp::Case &c : cavp::parse_file(vectors_dir() + "/ctr_drbg_aes256_df_pr_false.rsp")) {
        CtrDrbgVector v;
        v.label = "line " + std::to_string(c.line) +
                  " PersonalizationStringLen=" + text_of(c.section_value("PersonalizationStringLen")) +
                  " AdditionalInputLen=" + text_of(c.section_value("AdditionalInputLen")) +
                  " COUNT=" + text_of(c.get("COUNT"));
        v.entropy = hex_of(c, "EntropyInput");
        v.nonce = hex_of(c, "Nonce");
        v.personalization = hex_of(c, "PersonalizationString");
        v.entropy_reseed = hex_of(c, "EntropyInputReseed");
        v.additional_reseed = hex_of(c, "AdditionalInputReseed");
        // AdditionalInput occurs twice in a case, once per generate call; the index picks the
        // occurrence.
        v.additional_1 = hex_of(c, "AdditionalInput", 0);
        v.additional_2 = hex_of(c, "AdditionalInput", 1);
        v.returned_bits = hex_of(c, "ReturnedBits");
        out.push_back(std::move(v));
    }
    return out;
}

void check_ctr_drbg_vector(const CtrDrbgVector &v, size_t off, bool *evp_path) {
    using namespace cx::rng;
    SCOPED_TRACE(v.label);
    ASSERT_EQ(ctr_drbg_init_tables(), 0);
    // Rows of 112 bytes, a multiple of 16, keep each slot on a 16-byte boundary, so off alone sets
    // the misalignment. off plus the data length must not exceed 112: at off 15, at most 97 bytes
    // fit.
    alignas(16) unsigned char buf[7][96 + 16];
    auto place = [&](int slot, const Bytes &b) -> const unsigned char * {
        if (b.empty()) return nullptr;
        std::memcpy(buf[slot] + off, b.data(), b.size());
        return buf[slot] + off;
    };
    auto len = [](const Bytes &b) { return static_cast<int32_t>(b.size()); };
    ctr_drbg_state s{};
    ASSERT_EQ(ctr_drbg_instantiate(&s, place(0, v.entropy), len(v.entropy), place(1, v.nonce), len(v.nonce),
                                   place(2, v.personalization), len(v.personalization)),
              kDrbgOk);
    ASSERT_EQ(ctr_drbg_reseed(&s, place(3, v.entropy_reseed), len(v.entropy_reseed), place(4, v.additional_reseed),
                              len(v.additional_reseed)),
              kDrbgOk);
    unsigned char *out = buf[6] + off;
    const int32_t out_len = len(v.returned_bits);
    ASSERT_EQ(ctr_drbg_generate(&s, out, out_len, place(5, v.additional_1), len(v.additional_1)), kDrbgOk);
    // Overwrites the first output, so only the second is compared. Slot 5 can be reused because
    // the first call has returned.
    ASSERT_EQ(ctr_drbg_generate(&s, out, out_len, place(5, v.additional_2), len(v.additional_2)), kDrbgOk);
    EXPECT_EQ(to_hex(out, v.returned_bits.size()), to_hex(v.returned_bits));
    // The reseed leaves the counter at 1 and each generate adds 1. A failed ASSERT above returns
    // early and leaves *evp_path unwritten.
    EXPECT_EQ(s.reseed_counter, 3u);
    *evp_path = s.key.on_evp_path();
}

}  // namespace cx::test
