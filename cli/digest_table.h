// The digests the CLI offers, by their option names.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "cxcrypt.h"

namespace cx::cli {

struct DigestChoice {
    const char *option;  // "sha256" for -sha256
    const char *label;   // "SHA256" for output labels
    int32_t (*init)(EVP_MD_CTX *);
    int (*hmac_init)(HMAC_CTX *, const void *, int32_t);
};

inline constexpr std::array<DigestChoice, 7> kDigests{{
    {"sha1", "SHA1", CypSha1Init, CypHmacSha1Init},
    {"sha256", "SHA256", CypSha256Init, CypHmacSha256Init},
    {"sha384", "SHA384", CypSha384Init, CypHmacSha384Init},
    {"sha512", "SHA512", CypSha512Init, CypHmacSha512Init},
    {"sha3-256", "SHA3-256", CypSha3_256Init, CypHmacSha3_256Init},
    {"sha3-384", "SHA3-384", CypSha3_384Init, CypHmacSha3_384Init},
    {"sha3-512", "SHA3-512", CypSha3_512Init, CypHmacSha3_512Init},
}};

// Adds one flag per digest to cmd, all writing the chosen index to *choice
// (-1 until one is given); exactly one must be given.
inline void add_digest_flags(CLI::App *cmd, int *choice) {
    for (size_t i = 0; i < kDigests.size(); ++i) {
        cmd->add_flag_callback(std::string("--") + kDigests[i].option,
                               [choice, i] { *choice = static_cast<int>(i); },
                               std::string("use ") + kDigests[i].label);
    }
}

}  // namespace cx::cli
