// UTF-8 <-> UTF-16 (text/utf.h) through the system's converter.
#include "text/utf.h"

#include <windows.h>

#include <climits>

namespace cx::text {

size_t u16len(const char16_t *s) {
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0) ++n;
    return n;
}

std::u16string utf8_to_utf16(std::string_view in) {
    if (in.empty() || in.size() > INT_MAX) return {};
    int len = static_cast<int>(in.size());
    // No flags: ill-formed input becomes U+FFFD instead of failing the call.
    int need = MultiByteToWideChar(CP_UTF8, 0, in.data(), len, nullptr, 0);
    if (need <= 0) return {};
    std::u16string out(static_cast<size_t>(need), u'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, in.data(), len, reinterpret_cast<wchar_t *>(out.data()), need);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

size_t utf8_to_utf16(std::string_view in, char16_t *out, size_t cap) {
    std::u16string all = utf8_to_utf16(in);
    size_t n = all.size() < cap ? all.size() : cap;
    // Never keep the first half of a pair without its second.
    if (n > 0 && n < all.size() && all[n - 1] >= 0xD800 && all[n - 1] <= 0xDBFF) --n;
    all.copy(out, n);
    return n;
}

std::string utf16_to_utf8(std::u16string_view in) {
    if (in.empty() || in.size() > INT_MAX) return {};
    const auto *w = reinterpret_cast<const wchar_t *>(in.data());
    int len = static_cast<int>(in.size());
    // No flags and no default character: unpaired surrogates become U+FFFD.
    int need = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return {};
    std::string out(static_cast<size_t>(need), '\0');
    int n = WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), need, nullptr, nullptr);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace cx::text
