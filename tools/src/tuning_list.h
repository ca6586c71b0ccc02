// SPDX-License-Identifier: BSD-2-Clause
// `cnrtool tuning list`: the shipped tunings, which --tuning takes by name,
// and the ladder that --tuning auto uses.
#pragma once

namespace CLI {
class App;
}

namespace cnrtool {

struct TuningListOptions {
    bool json = false;
};

// Adds `list` under `tuning`.
CLI::App *addTuningListCommand(CLI::App *tuning, TuningListOptions &options);
int tuningListCommand(const TuningListOptions &options);

}  // namespace cnrtool
