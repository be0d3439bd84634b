// The DLL's entry routine. Process-wide set-up is the load-time start-up of
// startup/startup.cc, which the C runtime's DLL start-up runs before calling
// this, so there is nothing left to do here for any reason code.
#include <windows.h>

// The loader finds it by name; no header declares it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
