// A DLL that marks itself when it is mapped: a file named by
// CXCRYPT_PLANTED_MARK is made in its entry routine. Planted where no
// program of ours may load code from (the working folder, PATH).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("CXCRYPT_PLANTED_MARK", path, sizeof path);
    if (n == 0 || n >= sizeof path) return TRUE;
    HANDLE mark = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
    return TRUE;
}
