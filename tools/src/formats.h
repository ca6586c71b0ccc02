// SPDX-License-Identifier: BSD-2-Clause
// The frame formats' names, as the command line's options take them.
#pragma once

#include <map>
#include <string>

#include "cnr_desk.h"

namespace cnrtool {

// "nv21", "nv12", "png", "jpeg".
inline const std::map<std::string, cnrdesk::Format> &formatNames()
{
    static const std::map<std::string, cnrdesk::Format> names = {
        {"nv21", cnrdesk::Format::Nv21}, {"nv12", cnrdesk::Format::Nv12}, {"png", cnrdesk::Format::Png},
        {"jpeg", cnrdesk::Format::Jpeg}};
    return names;
}

}  // namespace cnrtool
