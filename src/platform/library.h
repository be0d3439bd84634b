// Loading shared libraries by path.
#pragma once

#include <string>

namespace cx::os {

// Loads the shared library at path, but only when that file is the one that
// already holds the address `symbol` in this process (the same file), so that
// a second copy of a library is never mapped. Any other file is left alone.
// The library is never unloaded. Returns true when it was loaded.
bool load_library_if_mapped(const std::string &path, const void *symbol);

// Loads the shared library at the full path `path`, all its symbols bound at
// once and none of them offered to later loads; the library is never
// unloaded. A name without a folder is refused: no search (the working
// folder, PATH, LD_LIBRARY_PATH, a host's run path) picks the file. On
// Windows the DLLs the library imports are looked for only in its own folder
// and the system's. Returns its handle, or null when it cannot be loaded.
void *load_library(const char *path);

// The folder of the module (executable or shared library) that holds
// `address` in this process, or empty when it cannot be told.
std::string module_dir_of(const void *address);
// The address of `symbol` in a library from load_library, or null.
void *library_symbol(void *library, const char *symbol);

// Keeps the module that holds `address` mapped until the process ends, even
// if its host unloads it: for code that a process-wide table elsewhere keeps
// pointing at. Returns true when the module is pinned.
bool pin_module_of(const void *address);

}  // namespace cx::os
