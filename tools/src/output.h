// Outputs that appear whole or not at all: a regular file, or a path that
// does not exist yet, is written to a temporary file beside it and renamed
// into place on commit(), keeping the permissions of a file it replaces; an
// output that is never committed (an error, an exception,
// SIGINT/SIGTERM/SIGHUP) leaves nothing behind. "-" writes straight to
// standard output. A symbolic link to a regular file replaces that file the
// same way, and the link stays. Anything else that exists (a device, a FIFO,
// a terminal, a link such as /dev/stdout) is written as a stream, in place,
// and never replaced.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace cnrtool {

class Output {
  public:
    explicit Output(const std::string &path);
    ~Output();
    // Fails now as the output would fail when it is opened (a directory, a
    // folder that takes no new file, a name too long), and leaves nothing:
    // for a run that opens its output only when the result is ready.
    static void check(const std::string &path);
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    FILE *file() const { return file_; }
    const std::string &name() const { return name_; }
    // Flushes and closes the data, then renames it into place; a processing
    // error if the data could not be written.
    void commit();

  private:
    Output(const std::string &path, bool probe);

    std::string path_;
    std::string name_;
    std::string temporary_;
    FILE *file_ = nullptr;
    bool committed_ = false;
    bool direct_ = false;
    int pendingSlot_ = -1;  // where the signal handler finds the temporary file
};

// Refuses output paths that would replace or clobber `input` (the same file
// under any name, standard input and output included when they are that
// file), and an output that is a directory.
void refuseClobber(const std::string &input, const std::string &output);

// refuseClobber for every input against every output ("" entries are left
// out), and two outputs that are one file: the same name, the same regular
// file under two names, or two names of one new file.
void refuseClobber(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs);

// Refuses a run whose library log (the file CNR_LOG_FILE names, which the
// library appends to) is one of `inputs` under any name.
void refuseLogOnInputs(const std::vector<std::string> &inputs);

}  // namespace cnrtool
