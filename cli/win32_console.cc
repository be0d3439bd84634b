// What cxcrypt.exe needs on Windows before main runs.
#include <windows.h>

// cmd.exe hands wildcards to the program: the C runtime's start-up expands
// them in the arguments (sub\*.txt), as Windows tools do.
extern "C" {
int _dowildcard = -1;
}

namespace {
// DLLs only from the program's own folder and the system's, so that nothing
// loaded by name later comes from the working folder or PATH.
const bool g_safe_dll_search = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0;
}  // namespace
