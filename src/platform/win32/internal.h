// Private helpers of the Win32 layer.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace cx::os::win32 {

// UTF-16 text as the "W" calls take it (wchar_t is 16 bits here).
std::wstring wide(std::u16string_view s);
std::wstring wide_from_utf8(std::string_view s);
std::string utf8_from_wide(std::wstring_view s);

// The prefix that keeps the pipes and Global\ objects of one runtime folder
// apart from every other's: empty when CXCRYPT_RUNTIME_DIR is unset or the
// build is the release one (the machine's real names), else "cx-<16 hex digits of its hash>-". Tests run
// side by side in one session, each with a runtime folder of its own.
std::wstring name_scope();

// A self-relative security descriptor built from SDDL, freed with the object.
class security_descriptor {
public:
    explicit security_descriptor(const wchar_t *sddl) noexcept;
    ~security_descriptor();
    security_descriptor(const security_descriptor &) = delete;
    security_descriptor &operator=(const security_descriptor &) = delete;
    bool valid() const noexcept { return sd_ != nullptr; }
    // Not inheritable.
    SECURITY_ATTRIBUTES *attributes() noexcept { return valid() ? &sa_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
};

// The user SID of a process's token as an SDDL string; empty on failure.
std::wstring process_user_sid(DWORD pid);
// The SID of a token's user as text, or empty.
std::wstring token_user_sid(HANDLE token);
// Whether the token holds the Administrators group for granting: an elevated
// administrator, not a filtered one.
bool token_is_elevated_admin(HANDLE token);

}  // namespace cx::os::win32
