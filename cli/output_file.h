// The one writer of every output file the subcommands name (--out, reg
// export's FILE). What is at the path decides how it is written:
//
//   - standard output ("-", empty, or a name for the very file standard output
//     is open on, such as /dev/stdout), a character device, a FIFO or a
//     socket, or a link to one of them: written through, as it stands;
//   - a regular file, or nothing: a new file is made beside it under a
//     temporary name (exclusively, never set-id, never given another owner)
//     and renamed over the name at commit(), so that a failure leaves an old
//     file whole; without commit() nothing changes;
//   - a link is followed only where no other account could have planted it:
//     the link belongs to root or to this account, and so does the folder
//     that holds it, which no other account may write unless it is sticky;
//   - a file of another account, or one that another account may write (and
//     a FIFO or socket of another account), is refused and left as it was.
#pragma once

#include <cstdio>
#include <string>

namespace cx::cli {

// What the file holds: keys and random bytes are for their owner alone.
enum class output_privacy { kPrivate, kPublic };

class output_file {
public:
    output_file() = default;
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    ~output_file() { discard(); }

    // Opens path as said above, refusing the file that input (opened from
    // input_path) reads: "input file is output file". False with a message.
    bool open(const std::string &path, output_privacy privacy, std::FILE *input = nullptr,
              const std::string &input_path = {});
    std::FILE *stream() const { return f_; }
    // The name messages give the output ("-" for standard output).
    const std::string &name() const { return name_; }
    // Whether the bytes go straight to their place (nothing to take back).
    bool direct() const { return tmp_.empty(); }
    // Flushes, checks and puts the file in place; false with a message.
    bool commit();
    void discard();

private:
    // Renames the new file over the old name; false with a message.
    bool put_in_place();

    std::FILE *f_ = nullptr;
    std::string name_;  // as given, for messages
    int dir_fd_ = -1;   // the folder the new file is made in
    std::string leaf_;  // the name it takes there
    std::string tmp_;   // its temporary name there
};

}  // namespace cx::cli
