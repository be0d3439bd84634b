// The digests the CLI offers, by their option names.
#pragma once

#include <openssl/evp.h>

#include <CLI/CLI.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cxcrypt.h"

namespace cx::cli {

struct digest_choice {
    const char *option;  // "sha256" for -sha256
    const char *label;   // "SHA256" for output labels
    size_t md_len;
    int32_t (*init)(EVP_MD_CTX *);
    int (*hmac_init)(HMAC_CTX *, const void *, int32_t);
};

inline constexpr std::array<digest_choice, 7> kDigests{{
    {"sha1", "SHA1", 20, CypSha1Init, CypHmacSha1Init},
    {"sha256", "SHA256", 32, CypSha256Init, CypHmacSha256Init},
    {"sha384", "SHA384", 48, CypSha384Init, CypHmacSha384Init},
    {"sha512", "SHA512", 64, CypSha512Init, CypHmacSha512Init},
    {"sha3-256", "SHA3-256", 32, CypSha3_256Init, CypHmacSha3_256Init},
    {"sha3-384", "SHA3-384", 48, CypSha3_384Init, CypHmacSha3_384Init},
    {"sha3-512", "SHA3-512", 64, CypSha3_512Init, CypHmacSha3_512Init},
}};

// Adds one flag per digest to cmd, all writing the chosen index to *choice
// (-1 until one is given); the last one on the command line counts.
inline void add_digest_flags(CLI::App *cmd, int *choice) {
    for (size_t i = 0; i < kDigests.size(); ++i) {
        cmd->add_flag_callback(
               std::string("--") + kDigests[i].option, [choice, i] { *choice = static_cast<int>(i); },
               std::string("use ") + kDigests[i].label)
            ->trigger_on_parse();
    }
}

enum class sum_result { kOk, kReadError, kFailed };

// One line per file (standard input for "-") as sha256sum prints them: hex,
// two spaces, the name; a name with a backslash or a line break escaped and
// the line then starting with a backslash. sum digests or authenticates an
// open stream into hex; kReadError leaves errno telling why. Messages for
// the files that fail; 0 when all went through, else 1 (dgst and hmac).
// With tag, each line is "TAG (NAME) = HEX" as sha256sum --tag prints it.
int print_sums(const std::vector<std::string> &files,
               const std::function<sum_result(std::FILE *, std::string *)> &sum, const char *tag = nullptr);

}  // namespace cx::cli
