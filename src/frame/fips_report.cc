#include <string_view>

#include "cryptd/internal.h"
#include "frame/internal.h"
#include "text/utf.h"

namespace cx {

int32_t FipsReportError(const char *message) noexcept {
    // 1023 units at most, so the text handed on is always terminated.
    char16_t text[1024] = {};
    if (message != nullptr) text::utf8_to_utf16(std::string_view(message), text, 1023);
    // The report is an argument, never a format: a '%' in it stays text.
    CryptdFipsEnterErrorMode(u"%s", text);
    return 0;
}

}  // namespace cx
