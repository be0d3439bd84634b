// Private declarations of the library frame.
#pragma once

#include <cstdint>

#include "cxcrypt.h"

// The host's callbacks as registered by CypFipsSetFipsModeHandler. The
// forwarders read their slots straight from this table.
extern "C" CypFipsModeHandler cx_fips_mode_handlers;

namespace cx {

// The library's TLS cipher string (CypGetCipherList, FIPS-mode TLS contexts).
extern const char kCipherList[];

// printf to standard output, nothing added; the result is ignored.
void DebugPrint(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Reports an RSA FIPS failure to the crypto daemon's error mode. The message
// is UTF-8; the result is always 0.
int32_t FipsReportError(const char *message) noexcept;

}  // namespace cx
