// Security descriptors from SDDL and the accounts of processes.
#include "platform/win32/internal.h"

namespace cx::os::win32 {

security_descriptor::security_descriptor(const wchar_t *sddl) noexcept {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_, nullptr)) {
        sd_ = nullptr;
        return;
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
}

security_descriptor::~security_descriptor() {
    if (sd_ != nullptr) LocalFree(sd_);
}

std::wstring token_user_sid(HANDLE token) {
    std::wstring out;
    // TOKEN_USER with room for the largest SID.
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD len = 0;
    wchar_t *text = nullptr;
    if (GetTokenInformation(token, TokenUser, &info, sizeof info, &len) &&
        ConvertSidToStringSidW(info.user.User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    return out;
}

bool token_is_elevated_admin(HANDLE token) {
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_len = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sid_len)) return false;
    // In a filtered (not elevated) administrator's token the group is there
    // for denying only, and does not count.
    BOOL member = FALSE;
    return CheckTokenMembership(token, sid, &member) && member;
}

std::wstring process_user_sid(DWORD pid) {
    std::wstring out;
    HANDLE process = pid == GetCurrentProcessId() ? GetCurrentProcess()
                                                  : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return out;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        out = token_user_sid(token);
        CloseHandle(token);
    }
    if (process != GetCurrentProcess()) CloseHandle(process);
    return out;
}

}  // namespace cx::os::win32
