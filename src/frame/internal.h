// Private declarations of the library frame.
#pragma once

#include <cstdarg>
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

// Where the library's FIPS failures are reported: the crypto daemon's error
// mode, which start-up puts here before anything can fail, so that the
// layers below the daemon client report without including it. The format
// follows the wide conventions (text/wide_format.h).
using FipsReportFn = int32_t (*)(const char16_t *format, va_list args);
void SetFipsReport(FipsReportFn report) noexcept;

// Reports a FIPS failure through that path: the daemon's status (0 when it
// acknowledged the report), or -1 when no path is set.
int32_t FipsReportErrorW(const char16_t *format, ...) noexcept;

// Reports an RSA FIPS failure the same way. The message is UTF-8; the result
// is always 0.
int32_t FipsReportError(const char *message) noexcept;

}  // namespace cx
