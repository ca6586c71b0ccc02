// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the tests that run the built cnrtool: a scratch directory
// per test, a child process with its output captured, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cnr_desk.h"

namespace cnrtooltest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A finished child process: its exit status (128 + signal when killed) and
// what it wrote to standard output (when captured) and standard error.
struct Result {
    int status = -1;
    std::string out, err;
};

std::string readText(const fs::path &path);
Bytes readBytes(const fs::path &path);
void writeBytes(const fs::path &path, const Bytes &bytes);
void writeText(const fs::path &path, const std::string &text);

// Writes `tuning` as a tuning file; a failure to open `path` fails the test.
void writeTuningFile(const fs::path &path, const cnrdesk::Tuning &tuning);

// Runs argv[0] with `argv` in `cwd`, standard input from the file `in` ("":
// /dev/null). Standard error goes to Result::err; standard output to
// Result::out or, when `out` is given, to that file ("": /dev/null).
// Relative file names are taken from `cwd`; the capture files are kept in
// `scratch` while the program runs and removed after.
Result runProgram(const std::vector<std::string> &argv, const fs::path &cwd, const fs::path &scratch,
                  const std::string &in = "", const std::optional<std::string> &out = std::nullopt);

// A child process running while the test watches it: standard input and
// output on /dev/null, standard error on a pipe the test reads.
struct Started {
    int pid = -1;
    int err = -1;         // the read end of standard error
    std::string errText;  // what has been read from it so far
};
Started startProgram(const std::vector<std::string> &argv, const fs::path &cwd);
// Reads standard error until a line that begins with `prefix` (true) or its
// end (false).
bool waitForLine(Started &child, const std::string &prefix);
// Sends `signal` (0: none), then waits for the child; its exit status as
// Result::status gives it.
int finish(Started &child, int signal);

// A scratch directory named after `prefix` under the system's temporary
// directory, removed with its contents at the end of the test.
class ScratchTest : public ::testing::Test {
  protected:
    explicit ScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override;
    void TearDown() override;

    fs::path at(const std::string &name) const { return dir / name; }

    fs::path dir;

  private:
    std::string prefix_;
};

}  // namespace cnrtooltest
