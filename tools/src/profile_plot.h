// SPDX-License-Identifier: BSD-2-Clause
// The picture of a frame's noise against brightness (`cnrtool estimate
// --plot`): each chroma channel's noise std per luma bin, with the share of
// the frame's blocks in each bin.
#pragma once

#include <string>
#include <vector>

#include "cnr_tune.h"
#include "cnr_desk.h"

namespace cnrtool {

using namespace cnrdesk;

// One or more frames' profiles, drawn as their mean per bin (a bin's noise
// averaged as variance over the frames that measured it); `names` are the
// two channels' names (V, U in NV21), `title` heads the chart.
Image renderNoiseProfile(const std::vector<CnrNoiseProfile> &profiles, const std::string names[2],
                         const std::string &title);

}  // namespace cnrtool
