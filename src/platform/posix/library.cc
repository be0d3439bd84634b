#include "platform/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

namespace cx::os {

bool load_library_if_mapped(const std::string &path, const void *symbol) {
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return false;
    struct stat wanted {
    }, mapped{};
    if (stat(path.c_str(), &wanted) != 0 || stat(info.dli_fname, &mapped) != 0) return false;
    if (wanted.st_dev != mapped.st_dev || wanted.st_ino != mapped.st_ino) return false;
    // RTLD_NOLOAD: even if the file changed since stat(), nothing new is mapped.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

bool pin_module_of(const void *address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    // RTLD_NOLOAD finds the module already mapped (and maps nothing new);
    // RTLD_NODELETE then stays with it, so no dlclose unmaps it.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NODELETE | RTLD_NOLOAD) != nullptr;
}

void *load_library(const char *path) {
    // dlopen() searches for a name without a slash.
    if (path == nullptr || std::strchr(path, '/') == nullptr) return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

std::string module_dir_of(const void *address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    const char *slash = std::strrchr(info.dli_fname, '/');
    return slash != nullptr ? std::string(info.dli_fname, slash) : std::string();
}

void *library_symbol(void *library, const char *symbol) {
    return library != nullptr ? dlsym(library, symbol) : nullptr;
}

}  // namespace cx::os
