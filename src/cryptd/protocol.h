// The crypto daemon's wire format, shared by its client (cryptd/) and the
// daemon (daemon/): the pipe it serves, the layout of a message, the
// requests and the words of their replies.
#pragma once

#include <cstdint>

namespace cx {

inline constexpr char16_t kCryptdPipeName[] = u"\\\\.\\pipe\\CX_{A8690EB5-B40F-4438-A4EF-5D5132FC73FE}";

// One message per request and per reply: the header, then the payload.
inline constexpr uint32_t kPipeMessageMax = 102400;
inline constexpr uint32_t kPipeHeaderLen = 12;
inline constexpr uint32_t kPipePayloadMax = kPipeMessageMax - kPipeHeaderLen;  // 102388

// The three little-endian words at the head of every message.
struct PipeMessageHeader {
    uint32_t word0;
    uint32_t word1;
    uint32_t word2;
};

// Request ids; every reply id is its request id plus one.
inline constexpr uint32_t CRYPTD_CTRL_CMD_ID_CONFIGURATION_REQ = 2;
inline constexpr uint32_t CRYPTD_CTRL_CMD_ID_GET_RANDOM_BYTES_REQ = 4;
inline constexpr uint32_t CRYPTD_CTRL_CMD_ID_STRING_QUERY_REQ = 6;
inline constexpr uint32_t CRYPTD_CTRL_CMD_ID_FIPS_ENTER_ERROR_MODE_REQ = 8;
inline constexpr uint32_t CRYPTD_CTRL_CMD_ID_CONFIGURATION_MUTATE_STATE_REQ = 10;
inline constexpr uint32_t CRYPTD_CTRL_CMD_ID_CONFIGURATION_COMMIT_MUTATION_STATE_REQ = 12;
inline constexpr uint32_t CRYPTD_CTRL_CMD_ID_CONFIGURATION_STATE_VERIFY_REQ = 14;

// Random bytes: the largest request of one exchange, and the sources asked for.
inline constexpr int32_t kCryptdRandomChunkMax = 101376;
inline constexpr uint32_t kRbgGenerator = 0;
inline constexpr uint32_t kCryptdRbgEntropy = 1;

// Configuration selectors of request 2:
// 0 status: result 1 = 1, result 2 = 1 while in FIPS error mode;
// 1 generator settings: result 1 = "EntropyTokenMode", result 2 = "DrbgReseedMinutes".
inline constexpr uint32_t kSelectorStatus = 0;
inline constexpr uint32_t kSelectorGeneratorConfig = 1;
// Selectors the client sends as requests of their own.
inline constexpr uint32_t kCryptdSelectorMutate = 7;
inline constexpr uint32_t kCryptdSelectorCommit = 8;
inline constexpr uint32_t kCryptdSelectorVerify = 9;
inline constexpr uint32_t kCryptdSelectorVerifyAlt = 6;

// Result 1 of a refused request is 0 and result 2 says why.
inline constexpr uint32_t kRefusedUnknownRequest = 1;
inline constexpr uint32_t kRefusedErrorMode = 2;
inline constexpr uint32_t kRefusedBadArgument = 3;
inline constexpr uint32_t kRefusedFailed = 4;
inline constexpr uint32_t kRefusedNotPrivileged = 5;
inline constexpr uint32_t kRefusedNothingStaged = 6;

// Capability names the string query answers yes to; "FipsErrorMode" is yes
// only while the daemon is in FIPS error mode.
inline constexpr const char16_t *kCapabilities[] = {u"GetRandomBytes", u"GetEntropyBytes", u"FipsEnterErrorMode"};
inline constexpr char16_t kErrorModeQuery[] = u"FipsErrorMode";

}  // namespace cx
