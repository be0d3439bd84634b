// Prints the platform settings this process ends up with, for the set-uid
// test: "euid=N runtime=DIR registry=FILE fips=0|1".
#include <unistd.h>

#include <cstdio>

#include "platform/system.h"
#include "settings/internal.h"
#include "settings/registry.h"

int main() {
    std::printf("euid=%u runtime=%s registry=%s fips=%d\n", static_cast<unsigned>(geteuid()),
                cx::os::runtime_dir().c_str(), cx::os::reg_hive_path().c_str(), cx::FipsRegIsEnabled());
    // Straight out: no exit-time work (a leak checker, say) runs in a
    // process that changed its identity.
    std::fflush(stdout);
    _exit(0);
}
