// Result codes of the daemon pipe client and the daemon requests.
#pragma once

#include <cstdint>

namespace cx::cryptd {

inline constexpr int32_t kOk = 0;
// Missing argument (record, pipe name, reply header, buffer, descriptor),
// negative size, or a record that is not connected.
inline constexpr int32_t kBadArgument = -1;
inline constexpr int32_t kLockCreateFailed = -2;
inline constexpr int32_t kEventCreateFailed = -3;
inline constexpr int32_t kConnectLockFailed = -4;
// Opening the pipe failed other than busy, or its server failed the peer check.
inline constexpr int32_t kOpenFailed = -5;
inline constexpr int32_t kWaitInstanceFailed = -6;
inline constexpr int32_t kWriteLockFailed = -11;
inline constexpr int32_t kWriteShort = -12;
inline constexpr int32_t kWriteFailed = -13;
inline constexpr int32_t kPendingWriteFailed = -14;
inline constexpr int32_t kPendingWriteShort = -15;
inline constexpr int32_t kWriteWaitFailed = -16;
inline constexpr int32_t kPayloadTooLong = -17;
inline constexpr int32_t kWriteBroken = -18;
inline constexpr int32_t kWriteNotConnected = -19;
inline constexpr int32_t kReadLockFailed = -21;
inline constexpr int32_t kReadEmpty = -22;
inline constexpr int32_t kReadFailed = -23;
inline constexpr int32_t kPendingReadFailed = -24;
inline constexpr int32_t kReadWaitFailed = -25;
inline constexpr int32_t kReplyTooShort = -26;
inline constexpr int32_t kReplyTooLong = -27;
inline constexpr int32_t kReadBroken = -28;
inline constexpr int32_t kReadNotConnected = -29;
inline constexpr int32_t kClosing = -30;
// A time-out (readiness event, lock, pending read or write); for the daemon
// requests also a reply with the wrong id.
inline constexpr int32_t kTimeout = -100;
inline constexpr int32_t kWrongReplyId = -100;
// Random bytes: the reply's count differs from the chunk. String query: no.
inline constexpr int32_t kWrongCount = -200;
inline constexpr int32_t kAnswerNo = -200;
// FIPS error report: the reply carried the wrong id (positive on purpose).
inline constexpr int32_t kReportWrongReplyId = 100;

}  // namespace cx::cryptd
