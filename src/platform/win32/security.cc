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

std::wstring process_user_sid(DWORD pid) {
    std::wstring out;
    HANDLE process = pid == GetCurrentProcessId()
                         ? GetCurrentProcess()
                         : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return out;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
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
        CloseHandle(token);
    }
    if (process != GetCurrentProcess()) CloseHandle(process);
    return out;
}

}  // namespace cx::os::win32
