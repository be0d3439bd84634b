#include "rng/drbg_vectors.h"

#include "support/cavp.h"
#include "support/test_main.h"

namespace cx::test {

std::vector<CtrDrbgVector> load_ctr_drbg_vectors() {
    std::vector<CtrDrbgVector> out;
    if (vectors_dir().empty()) return out;
    auto hex_of = [](const cavp::Case &c, const char *name, size_t nth = 0) {
        const std::string *v = c.get(name, nth);
        return v != nullptr ? from_hex(*v) : Bytes();
    };
    auto text_of = [](const std::string *v) { return v != nullptr ? *v : std::string("?"); };
    for (const cavp::Case &c :
         cavp::parse_file(vectors_dir() + "/ctr_drbg_aes256_df_pr_false.rsp")) {
        CtrDrbgVector v;
        v.label = "line " + std::to_string(c.line) + " PersonalizationStringLen=" +
                  text_of(c.section_value("PersonalizationStringLen")) +
                  " AdditionalInputLen=" + text_of(c.section_value("AdditionalInputLen")) +
                  " COUNT=" + text_of(c.get("COUNT"));
        v.entropy = hex_of(c, "EntropyInput");
        v.nonce = hex_of(c, "Nonce");
        v.personalization = hex_of(c, "PersonalizationString");
        v.entropy_reseed = hex_of(c, "EntropyInputReseed");
        v.additional_reseed = hex_of(c, "AdditionalInputReseed");
        v.additional_1 = hex_of(c, "AdditionalInput", 0);
        v.additional_2 = hex_of(c, "AdditionalInput", 1);
        v.returned_bits = hex_of(c, "ReturnedBits");
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace cx::test
