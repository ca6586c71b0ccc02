// SPDX-License-Identifier: BSD-2-Clause
// Tuning documents: one set of rules for a tuning file (cnr_tune_parse_tuning)
// and for the tunings of a ladder's points, each fault named by its place;
// the shipped tunings and ladder read as their files hold them; and what a
// ladder does not use is read but not kept.

// Directory entries with 64-bit inode numbers, which a 32-bit build (ARMv7
// under qemu on a 64-bit file system) could not read otherwise.
#define _FILE_OFFSET_BITS 64

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cnr_tune.h"

namespace {

using nlohmann::json;

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kTunings = std::string(CNR_SOURCE_DIR) + "/tunings/";

// The entries of a tuning as its document holds them, against what the
// reader filled in.
void expectTuning(const json &doc, const uint8_t (&thr)[2][4], const CnrTuneTables &tables, const std::string &what)
{
    for (int c = 0; c < 2; ++c) {
        const std::string ch = std::to_string(c);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(thr[c][i], doc["thr" + ch][i].get<int>()) << what << " thr" << c << "[" << i << "]";
        }
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < CNR_TUNE_SPATIAL_ENTRIES; ++i) {
                ASSERT_EQ(tables.spatial[c][k][i], doc["spatial" + ch][k][i].get<int>())
                    << what << " spatial" << c << "[" << k << "][" << i << "]";
            }
            for (int i = 0; i < CNR_TUNE_RANGE_ENTRIES; ++i) {
                ASSERT_EQ(tables.range[c][k][i], doc["range" + ch][k][i].get<int>())
                    << what << " range" << c << "[" << k << "][" << i << "]";
            }
        }
    }
}

// Every shipped tuning file, and every point of both lists of the shipped
// ladder, as the file holds it: thresholds, tables, noise levels, labels.
TEST(TuningDocument, ShippedTuningsAndLadderReadAsTheirFilesHoldThem)
{
    std::vector<std::string> names;
    DIR *dir = opendir(kTunings.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && name != "ladder.json") {
            names.push_back(name);
        }
    }
    closedir(dir);
    ASSERT_GE(names.size(), 3u);
    for (const std::string &name : names) {
        const std::string text = readFile(kTunings + name);
        CnrTuning tuning;
        CnrTuneTables tables;
        char error[256];
        ASSERT_EQ(cnr_tune_parse_tuning(text.data(), text.size(), &tuning, &tables, error, sizeof error), 0)
            << name << ": " << error;
        uint8_t thr[2][4];
        memcpy(thr[0], tuning.thr0, 4);
        memcpy(thr[1], tuning.thr1, 4);
        expectTuning(json::parse(text), thr, tables, name);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(tuning.spatial0[k], tables.spatial[0][k]);
            EXPECT_EQ(tuning.spatial1[k], tables.spatial[1][k]);
            EXPECT_EQ(tuning.range0[k], tables.range[0][k]);
            EXPECT_EQ(tuning.range1[k], tables.range[1][k]);
        }
    }

    CnrLadderSet set;
    char error[256];
    ASSERT_EQ(cnr_ladder_set_load((kTunings + "ladder.json").c_str(), &set, error, sizeof error), 0) << error;
    const json doc = json::parse(readFile(kTunings + "ladder.json"));
    for (const char *key : {"points", "coarse_points"}) {
        const CnrLadder &list = std::string(key) == "points" ? set.fine : set.coarse;
        ASSERT_EQ(static_cast<size_t>(list.count), doc[key].size()) << key;
        for (int i = 0; i < list.count; ++i) {
            const json &p = doc[key][i];
            const CnrLadderPoint &point = list.points[i];
            const std::string what = std::string(key) + "[" + std::to_string(i) + "]";
            EXPECT_EQ(point.noise, p["noise"].get<float>()) << what;
            EXPECT_EQ(std::string(point.label), p.value("level", "")) << what;
            EXPECT_EQ(point.off != 0, p["tuning"] == "off") << what;
            if (!point.off) {
                expectTuning(p["tuning"], point.thr, point.tables, what);
            }
        }
    }
}

struct BadTuning {
    const char *what;
    std::function<void(json &)> change;  // of a good tuning document
    const char *fileMessage;             // what cnr_tune_parse_tuning says
    const char *ladderMessage;           // what the ladder says of the same tuning at points[0]
};

// The same faults refused alike in a tuning file and in a ladder's point,
// each named by its place: the file's fields by name, the ladder's by their
// path. A refused tuning leaves the caller's tuning and tables as they were.
TEST(TuningDocument, OneSetOfRulesForATuningFileAndALaddersTunings)
{
    const json good = json::parse(readFile(kTunings + "default.json"));
    const BadTuning cases[] = {
        {"out of range", [](json &d) { d["thr1"][2] = 300; }, "thr1[2] is 300: out of range 0..255",
         "points[0].tuning.thr1[2] is 300: out of range 0..255"},
        {"negative", [](json &d) { d["range0"][1][5] = -2; }, "range0[1][5] is -2: out of range 0..255",
         "points[0].tuning.range0[1][5] is -2: out of range 0..255"},
        {"fraction", [](json &d) { d["spatial0"][1][3] = 0.5; },
         "spatial0[1][3] is 0.5: every value must be an integer from 0 to 255",
         "points[0].tuning.spatial0[1][3] is 0.5: every value must be an integer from 0 to 255"},
        {"string", [](json &d) { d["range1"][0][5] = "7"; },
         "range1[0][5] is \"7\": every value must be an integer from 0 to 255",
         "points[0].tuning.range1[0][5] is \"7\": every value must be an integer from 0 to 255"},
        {"short table", [](json &d) { d["range0"][2].erase(63); }, "range0[2] has 63 values; it needs 64 values",
         "points[0].tuning.range0[2] has 63 values; it needs 64"},
        {"long table", [](json &d) { d["spatial1"][0].push_back(1); }, "spatial1[0] has 26 values; it needs 25 values",
         "points[0].tuning.spatial1[0] has more than 25 values; it needs 25"},
        {"two tables", [](json &d) { d["range1"].erase(2); },
         "range1 must be an array of 3 tables (layers 2, 3, 4), not 2 tables",
         "points[0].tuning.range1 must be an array of 3 tables (layers 2, 3, 4), not 2 tables"},
        {"thresholds not a list", [](json &d) { d["thr0"] = 5; }, "thr0 must be an array of 4 values, not 5",
         "points[0].tuning.thr0 must be an array of 4 values, not 5"},
        {"missing field", [](json &d) { d.erase("range0"); }, "field \"range0\" is missing",
         "points[0].tuning.range0 is missing"},
        {"unknown field", [](json &d) { d["gain"] = 2; }, "unknown field \"gain\"",
         "points[0].tuning.gain: unknown field (a tuning has thr0, thr1, spatial0, spatial1, range0, range1)"},
        {"zero centre", [](json &d) { d["spatial1"][2][12] = 0; },
         "range1[2][0] * spatial1[2][12] is 0 (layer 4, channel 1): the centre weight must not be zero",
         "points[0].tuning: spatial1[2][12] or range1[2][0] is 0 (layer 4): the centre weight must not be zero"},
        {"nested", [](json &d) { d["thr0"][1] = json::parse("[[[[[[[1]]]]]]]"); }, "values are nested more than 8 deep",
         "points[0].tuning.thr0[1] is an array of 1 values: every value must be an integer from 0 to 255"},
    };
    for (const BadTuning &k : cases) {
        SCOPED_TRACE(k.what);
        json doc = good;
        k.change(doc);
        const std::string text = doc.dump();
        CnrTuning tuning, before;
        CnrTuneTables tables, beforeTables;
        memset(&tuning, 0xA5, sizeof tuning);
        memset(&tables, 0x5A, sizeof tables);
        before = tuning;
        beforeTables = tables;
        char error[256];
        EXPECT_EQ(cnr_tune_parse_tuning(text.data(), text.size(), &tuning, &tables, error, sizeof error), -1);
        EXPECT_STREQ(error, k.fileMessage);
        EXPECT_EQ(memcmp(&tuning, &before, sizeof tuning), 0) << "the tuning was changed";
        EXPECT_EQ(memcmp(&tables, &beforeTables, sizeof tables), 0) << "the tables were changed";
        const std::string ladder = "{\"points\": [{\"noise\": 1, \"tuning\": " + text + "}]}";
        CnrLadder parsed;
        EXPECT_EQ(cnr_ladder_parse(ladder.data(), ladder.size(), &parsed, error, sizeof error), -1);
        EXPECT_STREQ(error, k.ladderMessage);
    }
    // A whole number may be written as one with a fraction or an exponent,
    // in either: the same tables.
    json doc = good;
    doc["thr0"][3] = 17.0;
    doc["spatial1"][0][0] = 1e1;
    const std::string text = doc.dump();
    CnrTuning tuning;
    CnrTuneTables tables;
    char error[256];
    ASSERT_EQ(cnr_tune_parse_tuning(text.data(), text.size(), &tuning, &tables, error, sizeof error), 0) << error;
    const std::string ladder = "{\"points\": [{\"noise\": 1, \"tuning\": " + text + "}]}";
    CnrLadder parsed;
    ASSERT_EQ(cnr_ladder_parse(ladder.data(), ladder.size(), &parsed, error, sizeof error), 0) << error;
    EXPECT_EQ(tuning.thr0[3], 17);
    EXPECT_EQ(tables.spatial[1][0][0], 10);
    EXPECT_EQ(memcmp(parsed.points[0].thr[0], tuning.thr0, 4), 0);
    EXPECT_EQ(memcmp(&parsed.points[0].tables, &tables, sizeof tables), 0);
}

struct BadText {
    const char *what;
    bool ladder;  // a ladder, else a tuning document
    std::string text;
    const char *message;
};

// Text that is not JSON as JSON writes it: named by the value it lies in (a
// member the ladder drops by its key; a tuning file's fault also by line and
// column), a number by the whole run of its characters.
TEST(TuningDocument, NamesThePlaceOfTextThatIsNotJson)
{
    const std::string off = "{\"noise\": 1, \"tuning\": \"off\"}";
    const BadText cases[] = {
        {"a missing comma in a table", true,
         "{\"points\": [{\"noise\": 1, \"tuning\": {\"thr0\": [1, 2 3, 4]}}]}",
         "points[0].tuning.thr0: syntax error while parsing array - unexpected number literal; expected ']'"},
        {"a number after a number", true, "{\"points\": [" + off + ", {\"noise\": 2, \"tuning\": \"off\", \"x\": [1, +2]}]}",
         "points[1].x: '+2' is not a number as JSON writes one (no '+' sign)"},
        {"a number taken in part", true, "{\"points\": [{\"noise\": 1.5.0, \"tuning\": \"off\"}]}",
         "points[0].noise: '1.5.0' is not a number as JSON writes one"},
        {"a number too large", true, "{\"points\": [" + off + "], \"pairs\": [{\"estimate\": 1e999}]}",
         "pairs: '1e999' is not a number"},
        {"a document that is a list", true, "[" + off + ", ", "ladder: expected '{'"},
        {"a missing comma between fields", false,
         "{\n  \"thr0\": [1, 2, 3, 4],\n  \"thr1\": [1, 2, 3, 4]\n  \"spatial0\": []\n}",
         "not valid JSON at line 4, column 12: syntax error while parsing object - unexpected string literal; expected "
         "'}'"},
        {"a sign without digits", false, "{\"thr0\": [1, -, 3, 4]}",
         "not valid JSON at line 1, column 15: thr0[1]: syntax error while parsing value - invalid number; expected "
         "digit after '-'; last read: '-,'"},
        {"a leading zero", false, "{\"thr0\": [1, 2,\n 03, 4]}",
         "not valid JSON at line 2, column 3: thr0[2]: '03' is not a number as JSON writes one (no leading zero)"},
    };
    for (const BadText &k : cases) {
        SCOPED_TRACE(k.what);
        char error[256];
        if (k.ladder) {
            CnrLadderSet set;
            EXPECT_EQ(cnr_ladder_set_parse(k.text.data(), k.text.size(), &set, error, sizeof error), -1);
        } else {
            CnrTuning tuning;
            CnrTuneTables tables;
            EXPECT_EQ(cnr_tune_parse_tuning(k.text.data(), k.text.size(), &tuning, &tables, error, sizeof error), -1);
        }
        EXPECT_STREQ(error, k.message);
    }
}

// What a ladder does not use (its pairs, a point's other members, the coarse
// list for the plain reader) is read as JSON but not kept: a ladder may
// record any number of measurements. What it uses is kept, within a limit
// far above any ladder, so that a huge document is refused before it is all
// held.
TEST(TuningDocument, ALadderKeepsOnlyWhatItUses)
{
    std::string many = "[0";
    for (int i = 1; i < 300000; ++i) {
        many += ",0";
    }
    many += "]";
    const std::string off = "{\"noise\": 1, \"tuning\": \"off\"";
    const std::string kept = "{\"points\": [" + off + "}], \"coarse_points\": [" + off + ", \"note\": " + many + "}]";
    struct Case {
        const char *what;
        std::string text;
        bool set;  // read with cnr_ladder_set_parse, else cnr_ladder_parse
        const char *message;  // "" when accepted
    } cases[] = {
        {"pairs", "{\"points\": [" + off + "}], \"pairs\": [{\"true\": " + many + "}]}", true, ""},
        {"a point's other member", "{\"points\": [" + off + ", \"note\": [" + many + "]}]}", true, ""},
        {"the coarse list, for the plain reader", kept + "}", false, ""},
        {"a list of points", "{\"points\": " + many + "}", true, "ladder: too many values (more than 131072)"},
        {"a tuning's field", "{\"points\": [{\"noise\": 1, \"tuning\": {\"thr0\": " + many + "}}]}", true,
         "ladder: too many values (more than 131072)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CnrLadderSet set;
        CnrLadder ladder;
        char error[256] = "";
        const int rc = k.set ? cnr_ladder_set_parse(k.text.data(), k.text.size(), &set, error, sizeof error)
                             : cnr_ladder_parse(k.text.data(), k.text.size(), &ladder, error, sizeof error);
        EXPECT_EQ(rc, *k.message ? -1 : 0) << error;
        EXPECT_STREQ(error, k.message);
    }
}

TEST(TuningDocument, RefusesNullArgumentsAndFitsSmallBuffers)
{
    const std::string text = readFile(kTunings + "default.json");
    CnrTuning tuning;
    CnrTuneTables tables;
    char error[64];
    EXPECT_EQ(cnr_tune_parse_tuning(nullptr, 0, &tuning, &tables, error, sizeof error), -1);
    EXPECT_STREQ(error, "tuning: no text, tuning or tables given");
    EXPECT_EQ(cnr_tune_parse_tuning(text.data(), text.size(), nullptr, &tables, error, sizeof error), -1);
    EXPECT_EQ(cnr_tune_parse_tuning(text.data(), text.size(), &tuning, nullptr, nullptr, 0), -1);
    // A key with a line break in it, in a buffer too small for the message:
    // one line, cut to fit.
    const std::string bad = "{\"a\\nb\": 1}";
    char tiny[12];
    EXPECT_EQ(cnr_tune_parse_tuning(bad.data(), bad.size(), &tuning, &tables, tiny, sizeof tiny), -1);
    EXPECT_STREQ(tiny, "unknown fie");
    EXPECT_EQ(cnr_tune_parse_tuning(bad.data(), bad.size(), &tuning, &tables, error, sizeof error), -1);
    EXPECT_STREQ(error, "unknown field \"a?b\"");
}

}  // namespace
