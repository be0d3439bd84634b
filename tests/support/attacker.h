// A process of another account, for the tests of what one account can do to
// another's daemon, objects and files. It takes on the account (no
// supplementary groups), runs its body, hands the test what the body reports,
// and then lives on, holding whatever it took, until the test stops it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "support/accounts.h"

namespace cx::test {

class Attacker {
public:
    // What the body has of its process.
    class Child {
    public:
        // Hands bytes to the test, once; a body that does not report reports
        // nothing (an empty report) when it returns 0.
        void report(const void *data, size_t len);
        // Returns once the test stops the attacker; a body that does not call
        // it holds after it returns 0.
        void hold();

    private:
        friend class Attacker;
        explicit Child(int report_fd) : report_fd_(report_fd) {}
        int report_fd_;
        bool reported_ = false, held_ = false;
    };

    // Starts the process. A body returning non-zero ends it at once with that
    // status, reporting nothing; 99 means the account could not be taken.
    explicit Attacker(const std::function<int(Child &)> &body, uid_t uid = kNobody, gid_t gid = kNogroup);
    explicit Attacker(const std::function<int()> &body, uid_t uid = kNobody, gid_t gid = kNogroup);
    Attacker(const Attacker &) = delete;
    Attacker &operator=(const Attacker &) = delete;
    // Kills a process that was not stopped.
    ~Attacker();

    // Waits for the body's report (under the hang bound, twice over); false
    // when none came.
    bool ready(std::string *report = nullptr);
    // Ends the process and waits for it: 0 when it ended as asked, else its
    // exit status (128 + signal when killed).
    int stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
};

}  // namespace cx::test
