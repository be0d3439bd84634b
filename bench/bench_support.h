// What the benchmark programs share: a scratch folder below TMPDIR, the
// minimal pipe server in its own process, and a bare round trip to a pipe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace cx::bench {

// A new private folder "$TMPDIR/PREFIX-XXXXXX" (/tmp when TMPDIR is unset or
// empty), removed with everything in it when the object goes; empty path()
// when it could not be made.
class Scratch {
public:
    explicit Scratch(const char *prefix);
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::string &path() const { return path_; }
    // Makes this process and its children use a runtime folder ("run") and a
    // settings store ("hklm.reg") of their own in the folder. False when the
    // folder could not be made.
    bool isolate() const;

private:
    std::string path_;
};

// bench/pipe_peer serving SOCKET_PATH with THREADS threads, started by
// start() and stopped (SIGTERM, then waited for) by the destructor.
class PeerProcess {
public:
    // ready_event: the "Global\NAME" event the peer sets for the library's
    // client, or empty. False when it is not listening within 10 s.
    bool start(const std::string &socket_path, int threads, const std::string &ready_event = "");
    ~PeerProcess();

private:
    pid_t pid_ = -1;
};

// One random-bytes request of `count` bytes on a fresh blocking connection to
// the socket at `path`, the reply read into `reply` (at least 12 + count + 1
// bytes), then close: the least a client of that server can do. True when the
// reply had the expected size.
bool bare_round_trip(const std::string &path, uint32_t count, unsigned char *reply, size_t reply_cap);

// argv with `defaults` put before the caller's own flags, which come later
// and so win; null-terminated, argc updated. The flags' texts must outlive it.
std::vector<char *> with_default_flags(int &argc, char **argv, std::initializer_list<const char *> defaults);

// Load average over the last minute, or -1.
double load_average();

}  // namespace cx::bench
