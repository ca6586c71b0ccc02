// SPDX-License-Identifier: BSD-2-Clause
// The command line of cnrtool, callable in-process (main() is this and
// nothing else; the fuzzers call it on their inputs).
#pragma once

namespace cnrtool {

// Runs one command line (argv[0] is the program's name) and returns its exit
// status: 0, 1 for a failure while processing, 2 for bad input or a bad
// command line. Failures are reported on standard error; nothing is thrown.
int run(int argc, char **argv);

}  // namespace cnrtool
