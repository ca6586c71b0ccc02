// The one error type of cnrtool: a one-line message and the exit status the
// command ends with.
#pragma once

#include <stdexcept>
#include <string>

namespace cnrtool {

// Exit statuses: 2 for a bad command line or bad input, 1 for a failure while
// processing (the library refused a frame, an output could not be written).
constexpr int kExitProcessing = 1;
constexpr int kExitInput = 2;

struct Failure : std::runtime_error {
    int status;
    Failure(int exitStatus, const std::string &message) : std::runtime_error(message), status(exitStatus) {}
};

[[noreturn]] inline void inputError(const std::string &message)
{
    throw Failure(kExitInput, message);
}

[[noreturn]] inline void processingError(const std::string &message)
{
    throw Failure(kExitProcessing, message);
}

}  // namespace cnrtool
