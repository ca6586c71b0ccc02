// The picture of a tuning fit: the score against the search step, and per
// layer the fitted range and spatial curves of both channels over the
// starting ones.
#pragma once

#include <string>
#include <vector>

#include "cnr_desk.h"

namespace cnrtool {

using namespace cnrdesk;

// `history[s]` is the best score after step s (0: the start); `unit` names it.
Image renderFitReport(const std::vector<double> &history, const std::string &unit, const Tuning &start,
                      const Tuning &fitted);

}  // namespace cnrtool
