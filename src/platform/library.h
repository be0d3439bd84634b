// Loading shared libraries by path.
#pragma once

#include <string>

namespace cx::os {

// Loads the shared library at path, but only when that file is the one that
// already holds the address `symbol` in this process (the same file), so that
// a second copy of a library is never mapped. Any other file is left alone.
// The library is never unloaded. Returns true when it was loaded.
bool load_library_if_mapped(const std::string &path, const void *symbol);

// Keeps the module that holds `address` mapped until the process ends, even
// if its host unloads it: for code that a process-wide table elsewhere keeps
// pointing at. Returns true when the module is pinned.
bool pin_module_of(const void *address);

}  // namespace cx::os
