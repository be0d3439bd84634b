// cxcrypt trace on|off|status: the machine-wide switch that has the library
// trace its crypto daemon requests to the message file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "commands.h"
#include "cryptd/internal.h"
#include "platform/named_object.h"

namespace cx::cli {

bool request_tracing_on() { return os::named_object_can_open(kCryptdDebugSwitchName); }

bool set_request_tracing(bool on, const char *who, os::named_mutex *keep) {
    int error = 0;
    bool ok = false;
    if (on) {
        // On POSIX the object lives on in the runtime folder after this handle
        // closes; on Windows only while a handle is kept.
        os::named_mutex handle = os::named_mutex::create(kCryptdDebugSwitchName, &error);
        ok = static_cast<bool>(handle);
        // A handle may stand for an object that is not made yet (its folder
        // missing, and this account may not make it): only the switch being
        // there turns tracing on.
        if (ok && !request_tracing_on()) {
            std::fprintf(stderr,
                         "%s: cannot turn request tracing on: the switch could not be made, as %s is "
                         "missing (the package or the daemon makes it; root may turn tracing on)\n",
                         who, os::named_object_dir().c_str());
            return false;
        }
        if (keep != nullptr) *keep = std::move(handle);
    } else {
        // ENOSYS: the system removes it with its last handle.
        ok = os::named_object_remove(kCryptdDebugSwitchName, &error) || error == ENOENT || error == ENOSYS;
    }
    if (!ok)
        std::fprintf(stderr, "%s: cannot turn request tracing %s: %s%s\n", who, on ? "on" : "off",
                     std::strerror(error),
                     error == EACCES || error == EPERM ? " (needs root or the owner of the runtime folder)" : "");
    return ok;
}

namespace {

int run_trace(const std::string &action) {
    if (action == "status") {
        std::printf("request tracing: %s\n", request_tracing_on() ? "on" : "off");
        return kExitOk;
    }
#ifdef _WIN32
    // The switch is a named object, which Windows keeps only while a handle
    // to it is open: it would be gone again when this command ends, and no
    // other program's handle can be closed from here.
    if (action == "on") {
        std::fprintf(stderr,
                     "cxcrypt trace: request tracing cannot stay on on Windows: the switch lasts only while a "
                     "program holds it (cxcrypt selftest --trace-requests holds it for its run)\n");
        return kExitFailure;
    }
    if (request_tracing_on()) {
        std::fprintf(stderr,
                     "cxcrypt trace: request tracing is on while another program holds the switch; it "
                     "goes off when that program ends\n");
        return kExitFailure;
    }
#endif
    if (!set_request_tracing(action == "on", "cxcrypt trace")) return kExitFailure;
    std::printf("request tracing: %s\n", action == "on" ? "on" : "off");
    return kExitOk;
}

}  // namespace

void add_trace_command(CLI::App &app) {
    auto action = std::make_shared<std::string>();
    CLI::App *cmd = app.add_subcommand(
        "trace",
        "Turn the trace of crypto daemon requests to the message file on or off (on and off need root), "
        "or show whether it is on");
    cmd->add_option("action", *action, "on, off or status")
        ->required()
        ->check(CLI::IsMember({"on", "off", "status"}));
    cmd->callback([action] { set_exit_status(run_trace(*action)); });
}

}  // namespace cx::cli
