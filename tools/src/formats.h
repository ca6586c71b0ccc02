// The frame formats by the names the command line gives them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "cnr_desk.h"

namespace cnrtool {

// "nv21", "nv12", "png".
inline const std::map<std::string, cnrdesk::Format> &formatNames()
{
    static const std::map<std::string, cnrdesk::Format> names = {
        {"nv21", cnrdesk::Format::Nv21}, {"nv12", cnrdesk::Format::Nv12}, {"png", cnrdesk::Format::Png}};
    return names;
}

// The format an option names; none for an option not given ("").
inline std::optional<cnrdesk::Format> formatOption(const std::string &value)
{
    if (value.empty()) {
        return std::nullopt;
    }
    return formatNames().at(value);
}

}  // namespace cnrtool
