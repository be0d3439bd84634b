#include <string_view>

#include "frame/internal.h"
#include "text/utf.h"

namespace cx {
namespace {
// Set once by the load-time start-up, before any host thread can call in.
FipsReportFn g_fips_report = nullptr;
}  // namespace

void SetFipsReport(FipsReportFn report) noexcept { g_fips_report = report; }

int32_t FipsReportErrorW(const char16_t *format, ...) noexcept {
    FipsReportFn report = g_fips_report;
    if (report == nullptr) return -1;
    va_list args;
    va_start(args, format);
    int32_t status = report(format, args);
    va_end(args);
    return status;
}

int32_t FipsReportError(const char *message) noexcept {
    // 1023 units at most, so the text handed on is always terminated.
    char16_t text[1024] = {};
    if (message != nullptr) text::utf8_to_utf16(std::string_view(message), text, 1023);
    // The report is an argument, never a format: a '%' in it stays text.
    FipsReportErrorW(u"%s", text);
    return 0;
}

}  // namespace cx
