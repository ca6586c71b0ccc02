// SPDX-License-Identifier: BSD-2-Clause
#include "tuning_list.h"

#include <algorithm>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cnr_desk.h"

namespace cnrtool {

using namespace cnrdesk;

// `o` is bound by reference: CLI11 writes `o.json` when the command line is parsed, so the options
// object must outlive the parse.
CLI::App *addTuningListCommand(CLI::App *tuning, TuningListOptions &o)
{
    CLI::App *list = tuning->add_subcommand(
        "list", "List the shipped tunings (--tuning NAME takes them by name) and the ladder of --tuning auto");
    list->add_flag("--json", o.json, "Print the list as JSON");
    return list;
}

int tuningListCommand(const TuningListOptions &o)
{
    // Filled with the places that were tried, which serve only to tell the user where the search
    // went.
    std::vector<std::string> looked;
    const std::string folder = shippedFolder(&looked);
    if (folder.empty()) {
        std::string where;
        for (const std::string &p : looked) {
            where += (where.empty() ? "" : ", ") + p;
        }
        inputError("tuning list: no shipped tunings found" + (where.empty() ? std::string() : " (looked for " + where + ")"));
    }
    const std::vector<ShippedTuning> shipped = shippedTunings(folder);
    const std::string ladder = defaultLadderPath();
    if (o.json) {
        // An ordered document keeps the keys as inserted (folder, tunings, ladder); plain `json`
        // would sort them by name.
        nlohmann::ordered_json doc;
        doc["folder"] = folder;
        // Set as an array up front, so that an empty list prints as [] and not as null.
        doc["tunings"] = nlohmann::ordered_json::array();
        for (const ShippedTuning &t : shipped) {
            doc["tunings"].push_back({{"name", t.name}, {"path", t.path}});
        }
        doc["ladder"] = ladder;
        // A path that is not UTF-8 has its stray bytes replaced (U+FFFD).
        printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    size_t width = 0;
    // The longest name sets the width of the name column: names of 5 and 7 bytes give 7. It stays
    // 0 when the list is empty.
    for (const ShippedTuning &t : shipped) {
        width = std::max(width, t.name.size());
    }
    printf("shipped tunings in %s (--tuning NAME):\n", printable(folder).c_str());
    for (const ShippedTuning &t : shipped) {
        // The `*` in the format takes its width as an int, hence the cast from size_t.
        printf("  %-*s  %s\n", static_cast<int>(width), printable(t.name).c_str(), printable(t.path).c_str());
    }
    printf("ladder (--tuning auto): %s\n", printable(ladder).c_str());
    return 0;
}

}  // namespace cnrtool
