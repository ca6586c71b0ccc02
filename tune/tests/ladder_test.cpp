// SPDX-License-Identifier: BSD-2-Clause
// Tuning ladders: reading them (and refusing bad ones with a message naming
// the fault), and the tuning chosen for a noise level.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cnr_tune.h"

namespace {

// A tuning object whose every threshold is `thr`, every spatial entry
// `spatial` (centre 255) and every range entry `range` (entry 0 255), with
// `rangeEntries` range entries.
std::string tuningJson(int thr, int spatial, int range, int rangeEntries = 64)
{
    std::ostringstream out;
    // The arrays carry no spaces after the commas because RefusesBadLadders searches for the exact
    // text "[1,1,1,1]" and replaces its 9 characters. With thr 1 the first hit is thr0, which is
    // why the messages expected there name thr0.
    out << "{\"thr0\": [" << thr << "," << thr << "," << thr << "," << thr << "], \"thr1\": [" << thr << "," << thr
        << "," << thr << "," << thr << "]";
    for (const char *field : {"spatial0", "spatial1"}) {
        out << ", \"" << field << "\": [";
        for (int k = 0; k < 3; ++k) {
            out << (k ? ", [" : "[");
            for (int i = 0; i < 25; ++i) {
                // Entry 12 is the middle of the 25 entries 0..24. It follows a comma and so does
                // every other 255 in a spatial table, while a range table's 255 follows "[".
                // RefusesBadLadders tells the two kinds apart by that.
                out << (i ? "," : "") << (i == 12 ? 255 : spatial);
            }
            out << "]";
        }
        out << "]";
    }
    for (const char *field : {"range0", "range1"}) {
        out << ", \"" << field << "\": [";
        for (int k = 0; k < 3; ++k) {
            out << (k ? ", [" : "[");
            // A count other than 64 makes the range tables too short or too long while the rest of
            // the object stays valid, so the length is the one fault a parser can find.
            for (int i = 0; i < rangeEntries; ++i) {
                out << (i ? "," : "") << (i == 0 ? 255 : range);
            }
            out << "]";
        }
        out << "]";
    }
    out << "}";
    return out.str();
}

// The tuning text is pasted in raw: the word off must bring its own JSON quotes, and a
// deliberately broken object passes through unchanged. Points keep the order given, without
// sorting, so a caller can also build an unsorted ladder.
std::string ladderJson(const std::vector<std::pair<double, std::string>> &points)
{
    std::ostringstream out;
    out << "{\"points\": [";
    for (size_t i = 0; i < points.size(); ++i) {
        out << (i ? ", " : "") << "{\"noise\": " << points[i].first << ", \"tuning\": " << points[i].second << "}";
    }
    // Every ladder built here also carries a "pairs" member. The tests that expect success thereby
    // show that the parser reads past it.
    out << "], \"pairs\": [{\"name\": \"a\", \"level\": \"low\", \"estimate\": 1.5, \"true\": 1.4}]}";
    return out.str();
}

int parse(const std::string &text, CnrLadder &ladder, std::string &message)
{
    // The preset text shows up in the failure output if the parser returns -1 without writing a
    // message, instead of reading uninitialised bytes.
    char error[256] = "untouched";
    const int rc = cnr_ladder_parse(text.data(), text.size(), &ladder, error, sizeof error);
    message = error;
    return rc;
}

// Each TEST_F gets its own freshly parsed ladder. A failed ASSERT in SetUp keeps the test body
// from running, so the bodies may rely on three valid points.
class LadderTuning : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // off at 1; A at 2 (thr 2, spatial 10, range 100); B at 4 (thr 7, spatial 21, range 50).
        const std::string text =
            ladderJson({{1, "\"off\""}, {2, tuningJson(2, 10, 100)}, {4, tuningJson(7, 21, 50)}});
        std::string message;
        ASSERT_EQ(parse(text, ladder, message), 0) << message;
        ASSERT_EQ(ladder.count, 3);
    }
    CnrLadder ladder;
};

// lower and upper are point indices and weight is the share of the upper one: noise 2.5 between
// the points at 2 and 4 gives (2.5 - 2) / (4 - 2) = 0.25. On a point, or beyond the last one, both
// indices are the same and the weight is 0. For an off result thr, spatial and range are not
// compared.
struct Expected {
    float noise;
    int result;
    int lower, upper;
    float weight;
    int thr, spatial, range;  // an edge entry of each kind, channel 0 and 1 alike
};

// Below and at the off end: off. Between off and A, A fades from the
// identity (thresholds 0, centre-only spatial, A's range). Between A and B,
// linear and rounded to nearest, halves up. At and above B: B.
TEST_F(LadderTuning, InterpolatesBetweenPointsAndHoldsTheEnds)
{
    // Worked through for noise 2.5, weight 0.25: thr 2 + 0.25 * 5 = 3.25, spatial 10 + 0.25 * 11 =
    // 12.75, range 100 - 0.25 * 50 = 87.5. The row for 3.0 pins the rounding rule: thr 2 + 0.5 * 5
    // = 4.5 must become 5, where rounding halves to even would give 4.
    const Expected cases[] = {
        {0.0f, CNR_LADDER_OFF, 0, 0, 0.0f, 0, 0, 0},
        {1.0f, CNR_LADDER_OFF, 0, 0, 0.0f, 0, 0, 0},
        {1.5f, CNR_LADDER_TUNED, 0, 1, 0.5f, 1, 5, 100},     // 2 * 0.5 = 1, 10 * 0.5 = 5
        {1.75f, CNR_LADDER_TUNED, 0, 1, 0.75f, 2, 8, 100},   // 1.5 -> 2, 7.5 -> 8
        {2.0f, CNR_LADDER_TUNED, 1, 1, 0.0f, 2, 10, 100},
        {2.5f, CNR_LADDER_TUNED, 1, 2, 0.25f, 3, 13, 88},    // 3.25 -> 3, 12.75 -> 13, 87.5 -> 88
        {3.0f, CNR_LADDER_TUNED, 1, 2, 0.5f, 5, 16, 75},     // 4.5 -> 5, 15.5 -> 16, 75
        {4.0f, CNR_LADDER_TUNED, 2, 2, 0.0f, 7, 21, 50},
        {100.0f, CNR_LADDER_TUNED, 2, 2, 0.0f, 7, 21, 50},
    };
    for (const Expected &e : cases) {
        SCOPED_TRACE(::testing::Message() << "noise " << e.noise);
        CnrTuning tuning;
        // The fill pattern makes a write visible: after an off result thr0[0] must still hold
        // 0xEE.
        memset(&tuning, 0xEE, sizeof tuning);
        CnrTuneTables tables;
        CnrLadderChoice choice;
        ASSERT_EQ(cnr_ladder_tuning(&ladder, e.noise, &tuning, &tables, &choice), e.result);
        EXPECT_EQ(choice.lower, e.lower);
        EXPECT_EQ(choice.upper, e.upper);
        EXPECT_FLOAT_EQ(choice.weight, e.weight);
        // With an off result there are no tables to look at: the tuning still holds the fill
        // pattern, so its table pointers must not be followed.
        if (e.result == CNR_LADDER_OFF) {
            EXPECT_EQ(tuning.thr0[0], 0xEE) << "an off result leaves the tuning untouched";
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(tuning.thr0[i], e.thr);
            EXPECT_EQ(tuning.thr1[i], e.thr);
        }
        for (int k = 0; k < 3; ++k) {
            // These compare addresses, not contents. The tuning points into the caller's tables
            // object instead of owning its tables, so the tables must live as long as the tuning
            // is used.
            ASSERT_EQ(tuning.spatial0[k], tables.spatial[0][k]);
            ASSERT_EQ(tuning.spatial1[k], tables.spatial[1][k]);
            ASSERT_EQ(tuning.range0[k], tables.range[0][k]);
            ASSERT_EQ(tuning.range1[k], tables.range[1][k]);
            for (int c = 0; c < 2; ++c) {
                // The first and last entries stand for the faded part of the table. The centre
                // stays 255 at every level, since the identity and both tuned points have 255
                // there and blending equal values changes nothing.
                EXPECT_EQ(tables.spatial[c][k][0], e.spatial);
                EXPECT_EQ(tables.spatial[c][k][24], e.spatial);
                EXPECT_EQ(tables.spatial[c][k][12], 255);
                EXPECT_EQ(tables.range[c][k][0], 255);
                // Between off and A the range entry stays at A's 100 and does not fade, because
                // the identity borrows its neighbour's range tables. Only between A and B does it
                // move, from 100 towards 50.
                EXPECT_EQ(tables.range[c][k][63], e.range);
            }
        }
    }
}

TEST_F(LadderTuning, RefusesWhatItCannotChooseFrom)
{
    CnrTuning tuning;
    CnrTuneTables tables;
    // NaN compares false with every bound, so a search by comparisons alone could not place it; it
    // has to be refused explicitly. The null choice is not the reason for the -1:
    // OffAtTheTopAndLabels passes null as well and gets its results.
    EXPECT_EQ(cnr_ladder_tuning(&ladder, std::nanf(""), &tuning, &tables, nullptr), -1);
    // Noise 1.0 is a level this ladder answers with off, so each of the next three refusals comes
    // from the null argument alone, even though an off result would write no tuning.
    EXPECT_EQ(cnr_ladder_tuning(nullptr, 1.0f, &tuning, &tables, nullptr), -1);
    EXPECT_EQ(cnr_ladder_tuning(&ladder, 1.0f, nullptr, &tables, nullptr), -1);
    EXPECT_EQ(cnr_ladder_tuning(&ladder, 1.0f, &tuning, nullptr, nullptr), -1);
    CnrLadder empty;
    // Just the count is set, so the refusal has to come from the count, before any point is read.
    empty.count = 0;
    EXPECT_EQ(cnr_ladder_tuning(&empty, 1.0f, &tuning, &tables, nullptr), -1);
}

TEST(Ladder, OffAtTheTopAndLabels)
{
    CnrLadder ladder;
    std::string message;
    const std::string text = "{\"points\": [{\"noise\": 3, \"level\": \"medium\", \"tuning\": " + tuningJson(4, 1, 1) +
                             "}, {\"noise\": 5.5, \"level\": \"high\\u0021\", \"tuning\": \"off\", \"note\": [1, {}]}]}";
    ASSERT_EQ(parse(text, ladder, message), 0) << message;
    EXPECT_STREQ(ladder.points[0].label, "medium");
    EXPECT_STREQ(ladder.points[1].label, "high!");
    EXPECT_FLOAT_EQ(ladder.points[1].noise, 5.5f);
    EXPECT_EQ(ladder.points[1].off, 1);
    CnrTuning tuning;
    CnrTuneTables tables;
    // Both beyond the last point and exactly on it, the off point decides.
    EXPECT_EQ(cnr_ladder_tuning(&ladder, 6.0f, &tuning, &tables, nullptr), CNR_LADDER_OFF);
    EXPECT_EQ(cnr_ladder_tuning(&ladder, 5.5f, &tuning, &tables, nullptr), CNR_LADDER_OFF);
    // 4.25 lies halfway between 3 and 5.5: (4.25 - 3) / 2.5 = 0.5. The tuning fades towards the
    // identity as the noise rises, so thr 4 becomes 2 and spatial 1 becomes 0.5.
    ASSERT_EQ(cnr_ladder_tuning(&ladder, 4.25f, &tuning, &tables, nullptr), CNR_LADDER_TUNED);
    EXPECT_EQ(tuning.thr0[0], 2);
    EXPECT_EQ(tables.spatial[1][2][0], 1);  // 0.5 rounds up
    EXPECT_EQ(tables.range[0][1][5], 1);    // the neighbour's range tables
}

// The message is matched as a substring, so a case can pin just the part that names its fault;
// what labels the case in failure output.
struct BadLadder {
    const char *what;
    std::string text;
    const char *message;  // a part of the one-line message
};

TEST(Ladder, RefusesBadLadders)
{
    // The broken variants are made by editing this text. Each find takes the first match, so the
    // place of the fault is fixed by the order in which tuningJson writes its fields. Should that
    // layout change so that a find fails, replace throws std::out_of_range and the test fails
    // instead of passing on an unbroken text.
    const std::string good = tuningJson(1, 2, 3);
    std::string outOfRange = good;
    outOfRange.replace(outOfRange.find("[1,1,1,1]"), 9, "[1,1,256,1]");
    std::string fraction = good;
    fraction.replace(fraction.find("[1,1,1,1]"), 9, "[1,1.5,1,1]");
    std::string negative = good;
    negative.replace(negative.find("[1,1,1,1]"), 9, "[-1,1,1,1]");
    std::string shortRange = tuningJson(1, 2, 3, 63);
    std::string longRange = tuningJson(1, 2, 3, 65);
    std::string zeroCentre = good;
    // The first 255 with a comma on both sides is entry 12 of spatial0[0].
    zeroCentre.replace(zeroCentre.find(",255,"), 5, ",0,");
    std::string zeroRangeCentre = good;  // range entry 0 of the first range table
    // A 255 right after "[" is found first in range0[0], since the spatial tables start with an
    // edge entry.
    zeroRangeCentre.replace(zeroRangeCentre.find("[255,"), 5, "[0,");
    std::string missingField = good;
    missingField.replace(missingField.find("\"thr1\""), 6, "\"thrX\"");
    std::string fourTables = good;
    // Closes the third table and adds a fourth, "[1]". That one is also too short, yet the message
    // expected is about the number of tables.
    fourTables.replace(fourTables.find("]], \"spatial1\""), 2, "], [1]]");
    std::string plusInTable = good;
    plusInTable.replace(plusInTable.find("[1,1,1,1]"), 9, "[+1,1,1,1]");
    std::string thrTwice = good;
    // Renaming thr1 makes thr0 appear twice and leaves thr1 missing; the repeat is the fault that
    // must be reported.
    thrTwice.replace(thrTwice.find("\"thr1\""), 6, "\"thr0\"");
    // Messages give the full path to the bad value, such as points[0].tuning.thr0[2]. The
    // truncated text stops inside spatial0, in the middle of an array. In "escaped line break" the
    // JSON holds a backslash and a real line break; in "line break in a key" it holds the escape
    // \n, which decodes to one. Both must appear as "?" in the message, which keeps it on one
    // line. Number and repeated-key faults count even in members that are otherwise skipped, such
    // as "x" and "pairs".
    const BadLadder cases[] = {
        {"unsorted", ladderJson({{2, good}, {1, good}}), "points[1].noise 1 is not above points[0].noise 2"},
        {"repeated", ladderJson({{2, good}, {3, good}, {3, "\"off\""}}), "strictly ascending"},
        {"value above 255", ladderJson({{1, outOfRange}}), "points[0].tuning.thr0[2] is 256: out of range 0..255"},
        {"negative value", ladderJson({{1, negative}}), "points[0].tuning.thr0[0] is -1: out of range"},
        {"fraction", ladderJson({{1, fraction}}), "thr0[1] is 1.5: every value must be an integer"},
        {"short range table", ladderJson({{1, shortRange}}), "range0[0] has 63 values; it needs 64"},
        {"long range table", ladderJson({{1, longRange}}), "range0[0] has more than 64 values; it needs 64"},
        {"zero centre", ladderJson({{1, zeroCentre}}), "the centre weight must not be zero"},
        {"zero range centre", ladderJson({{1, zeroRangeCentre}}),
         "points[0].tuning: spatial0[0][12] or range0[0][0] is 0 (layer 2)"},
        {"unknown field", ladderJson({{1, missingField}}), "thrX: unknown field"},
        {"four tables", ladderJson({{1, fourTables}}), "spatial0 must be an array of 3 tables"},
        {"tuning word", ladderJson({{1, "\"on\""}}), "must be \"off\" or a tuning object"},
        {"negative noise", ladderJson({{-1, good}}), "points[0].noise is -1: out of range"},
        {"no noise", "{\"points\": [{\"tuning\": \"off\"}]}", "points[0] has no noise"},
        {"no tuning", "{\"points\": [{\"noise\": 1}]}", "points[0] has no tuning"},
        {"no points", "{\"pairs\": []}", "no points"},
        {"empty points", "{\"points\": []}", "no points"},
        {"truncated", ladderJson({{1, good}}).substr(0, 200), "expected"},
        {"trailing text", ladderJson({{1, "\"off\""}}) + " x", "text after the end"},
        {"not JSON", "points: 1", "expected '{'"},
        {"empty text", "", "expected '{' before the end of the text"},
        {"noise as text", "{\"points\": [{\"noise\": \"1\", \"tuning\": \"off\"}]}", "points[0].noise: expected a number"},
        {"escaped line break", "{\"points\": [{\"noise\": 1, \"tuning\": \"\\\n\"}]}", "a bad escape '\\?'"},
        {"line break in a key", "{\"points\": [{\"noise\": 1, \"tuning\": {\"a\\nb\": 1}}]}", "a?b"},
        {"plus sign", "{\"points\": [{\"noise\": +3, \"tuning\": \"off\"}]}", "points[0].noise: '+3' is not a number"},
        {"leading zero", "{\"points\": [{\"noise\": 03.1, \"tuning\": \"off\"}]}", "'03.1' is not a number as JSON writes one (no leading zero)"},
        {"negative leading zero", "{\"points\": [{\"noise\": -01, \"tuning\": \"off\"}]}", "'-01' is not a number"},
        {"bare point", "{\"points\": [{\"noise\": 1., \"tuning\": \"off\"}]}", "'1.' is not a number"},
        {"bare fraction", "{\"points\": [{\"noise\": .5, \"tuning\": \"off\"}]}", "'.5' is not a number"},
        {"bare exponent", "{\"points\": [{\"noise\": 1e, \"tuning\": \"off\"}]}", "'1e' is not a number"},
        {"two signs", "{\"points\": [{\"noise\": --1, \"tuning\": \"off\"}]}", "'--1' is not a number"},
        {"plus in a skipped value", "{\"points\": [{\"noise\": 1, \"tuning\": \"off\", \"x\": [+3]}]}", "'+3' is not a number"},
        {"leading zero in pairs", "{\"points\": [{\"noise\": 1, \"tuning\": \"off\"}], \"pairs\": [{\"true\": 007}]}", "'007' is not a number"},
        {"plus in a table", ladderJson({{1, plusInTable}}), "points[0].tuning.thr0[0]: '+1' is not a number"},
        {"noise twice", "{\"points\": [{\"noise\": 1, \"noise\": 2, \"tuning\": \"off\"}]}", "points[0].noise is given twice"},
        {"tuning twice", "{\"points\": [{\"noise\": 1, \"tuning\": \"off\", \"tuning\": \"off\"}]}", "points[0].tuning is given twice"},
        {"level twice", "{\"points\": [{\"noise\": 1, \"level\": \"a\", \"tuning\": \"off\", \"level\": \"b\"}]}", "points[0].level is given twice"},
        {"points twice", "{\"points\": [{\"noise\": 1, \"tuning\": \"off\"}], \"points\": []}", "ladder.points is given twice"},
        {"unknown key twice", "{\"points\": [{\"noise\": 1, \"tuning\": \"off\", \"x\": 1, \"x\": 2}]}", "points[0].x is given twice"},
        {"key twice in pairs", "{\"points\": [{\"noise\": 1, \"tuning\": \"off\"}], \"pairs\": [{\"name\": \"a\", \"name\": \"b\"}]}", "pairs.name is given twice"},
        {"thr0 twice", ladderJson({{1, thrTwice}}), "points[0].tuning.thr0 is given twice"},
        {"label of 32 bytes", "{\"points\": [{\"noise\": 1, \"tuning\": \"off\", \"level\": \"" + std::string(32, 'a') + "\"}]}", "points[0].level is 32 bytes long: it holds at most 31"},
        {"label of 200 bytes", "{\"points\": [{\"noise\": 1, \"tuning\": \"off\", \"level\": \"" + std::string(200, 'b') + "\"}]}", "points[0].level is 200 bytes long"},
    };
    // The checks below are EXPECTs, so one wrong case does not hide the ones after it.
    for (const BadLadder &k : cases) {
        CnrLadder ladder;
        std::string message;
        EXPECT_EQ(parse(k.text, ladder, message), -1) << k.what;
        EXPECT_NE(message.find(k.message), std::string::npos) << k.what << ": " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << k.what;
        // The ladder was never set before the parse, so the 0 must come from the parser. A caller
        // that overlooks the -1 then holds an empty ladder, which cnr_ladder_tuning refuses in
        // turn.
        EXPECT_EQ(ladder.count, 0) << k.what;
    }
}

// Numbers and labels as JSON writes them are read as they are.
TEST(Ladder, ReadsEveryNumberJsonWrites)
{
    // The noise is kept as text so that its exact spelling reaches the parser; printing a float
    // would turn "1E+1" into "10".
    struct Case {
        const char *noise;
        float value;
    };
    // These are the legal neighbours of the spellings RefusesBadLadders rejects: a plus sign is
    // allowed in the exponent but not in front, and a zero may start a number when a point, an
    // exponent or nothing follows it.
    const Case cases[] = {{"0", 0.0f},     {"-0", 0.0f},     {"0.25", 0.25f}, {"1.5e1", 15.0f},
                          {"1E+1", 10.0f}, {"2e-1", 0.2f},   {"10", 10.0f},   {"100.0", 100.0f},
                          {"0e0", 0.0f},   {"7.50E0", 7.5f}};
    for (const Case &k : cases) {
        CnrLadder ladder;
        std::string message;
        const std::string text = std::string("{\"points\": [{\"noise\": ") + k.noise + ", \"tuning\": \"off\"}]}";
        ASSERT_EQ(parse(text, ladder, message), 0) << k.noise << ": " << message;
        EXPECT_FLOAT_EQ(ladder.points[0].noise, k.value) << k.noise;
    }
    // The longest label that fits, with one byte left for the terminating zero. RefusesBadLadders
    // covers the other side of the limit with a label of 32 bytes.
    const std::string label(CNR_LADDER_LABEL_BYTES - 1, 'x');
    CnrLadder ladder;
    std::string message;
    ASSERT_EQ(parse("{\"points\": [{\"noise\": 1, \"tuning\": \"off\", \"level\": \"" + label + "\"}]}", ladder,
                    message), 0) << message;
    EXPECT_EQ(ladder.points[0].label, label);
}

TEST(Ladder, FitsSmallMessageBuffers)
{
    CnrLadder ladder;
    char tiny[8];
    const std::string bad = "{\"points\": []}";
    EXPECT_EQ(cnr_ladder_parse(bad.data(), bad.size(), &ladder, tiny, sizeof tiny), -1);
    // Seven characters and the terminator fill the 8 bytes exactly: the message is cut to fit and
    // still terminated.
    EXPECT_EQ(strlen(tiny), 7u);
    // A null buffer of size 0 means no message is wanted; the refusal itself must not depend on
    // it.
    EXPECT_EQ(cnr_ladder_parse(bad.data(), bad.size(), &ladder, nullptr, 0), -1);
}

TEST(Ladder, LoadsFilesAndNamesTheFile)
{
    CnrLadder ladder;
    char error[256];
    EXPECT_EQ(cnr_ladder_load("/nonexistent/ladder.json", &ladder, error, sizeof error), -1);
    // The message is the path followed by the system's own text for a missing file.
    EXPECT_STREQ(error, "/nonexistent/ladder.json: No such file or directory");
    const std::string shipped = std::string(CNR_SOURCE_DIR) + "/tunings/ladder.json";
    ASSERT_EQ(cnr_ladder_load(shipped.c_str(), &ladder, error, sizeof error), 0) << error;
    EXPECT_GE(ladder.count, 2);
}

// Files no ladder is: each refused in one line naming the file and why,
// without reading more than a ladder could hold.
TEST(Ladder, RefusesFilesNoLadderIs)
{
    const std::string big = testing::TempDir() + "ladder_test_big.json";
    {
        // A valid start and then more spaces than any ladder holds.
        FILE *f = fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("{\"points\": [{\"noise\": 1, \"tuning\": \"off\"}]", f);
        // 17 blocks of 1 MiB put the file past the 16 MB limit. Spaces are legal between JSON
        // tokens and the closing brace follows them, so the size is the one reason to refuse this
        // file.
        const std::string spaces(1 << 20, ' ');
        for (int i = 0; i < 17; ++i) {
            fwrite(spaces.data(), 1, spaces.size(), f);
        }
        fputs("}", f);
        // Closing flushes the buffered bytes; the loads below have to see the file at its full
        // size.
        fclose(f);
    }
    struct Case {
        std::string path;
        std::string message;
    };
    // /dev/zero never ends, so the reader has to stop by counting what it has read. /dev/null
    // opens and reads as empty text, so its refusal comes from the parser, which is why "ladder:"
    // follows the path.
    const Case cases[] = {
        {"/dev/zero", "/dev/zero: too large for a ladder (more than 16 MB)"},
        {big, big + ": too large for a ladder (more than 16 MB)"},
        {"/", "/: is a directory"},
        {std::string(CNR_SOURCE_DIR) + "/tunings", std::string(CNR_SOURCE_DIR) + "/tunings: is a directory"},
        {"/dev/null", "/dev/null: ladder: expected '{' before the end of the text"},
    };
    for (const Case &k : cases) {
        CnrLadderSet set;
        CnrLadder ladder;
        char error[512];
        // One limit covers both loads of a path. It is far above what reading 16 MB takes, so it
        // trips on a reader that goes on well past the limit, not on a slow machine.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cnr_ladder_set_load(k.path.c_str(), &set, error, sizeof error), -1) << k.path;
        EXPECT_EQ(std::string(error), k.message);
        // The plain loader and the set loader must refuse a file with the same words.
        EXPECT_EQ(cnr_ladder_load(k.path.c_str(), &ladder, error, sizeof error), -1) << k.path;
        EXPECT_EQ(std::string(error), k.message);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0) << k.path;
    }
    remove(big.c_str());
}

}  // namespace

namespace {

std::string setJson(const std::string &fine, const std::string &coarse)
{
    // Each list is pasted in raw, its points already joined by commas. An empty string yields
    // "[]", which RefusesBadCoarsePoints needs: an empty coarse_points is refused, while a
    // document without that member is accepted.
    return "{\"points\": [" + fine + "], \"coarse_points\": [" + coarse + "]}";
}

std::string pointJson(double noise, const std::string &tuning)
{
    std::ostringstream out;
    out << "{\"noise\": " << noise << ", \"tuning\": " << tuning << "}";
    return out.str();
}

// Two lists: at coarseness 0 the fine list alone, at 1 the coarse list
// alone, between them each entry blended and rounded; off where the lists
// that take part say off; a document without coarse points is decided by its
// fine points whatever the coarseness.
TEST(LadderSet, BlendsTheTwoListsByCoarseness)
{
    // In both lists the last point is tuned and lies below 5, so noise 5 gives each list's own
    // values unblended and leaves coarseness as the one thing that varies. The off points at 2 and
    // 1 make noise 1 off in the fine list and 0.5 off in the coarse one.
    const std::string text =
        setJson(pointJson(2, "\"off\"") + "," + pointJson(4, tuningJson(10, 100, 50)),
                pointJson(1, "\"off\"") + "," + pointJson(3, tuningJson(30, 200, 150)));
    CnrLadderSet set;
    char error[256];
    ASSERT_EQ(cnr_ladder_set_parse(text.data(), text.size(), &set, error, sizeof error), 0) << error;
    ASSERT_EQ(set.fine.count, 2);
    ASSERT_EQ(set.coarse.count, 2);
    CnrTuning t;
    CnrTuneTables tables;
    CnrLadderSetChoice choice;
    // At coarseness 0.25, thr is 10 + 0.25 * 20 = 15 and spatial 100 + 0.25 * 100 = 125. With the
    // fine list off at coarseness 0.5, the identity supplies zeros: thr 0.5 * 30 = 15 and spatial
    // 0.5 * 200 = 100.
    struct Case {
        float fine, coarse, coarseness;
        int rc, thr, spatial;
    } cases[] = {
        {5, 5, 0.0f, CNR_LADDER_TUNED, 10, 100},   // the fine list alone
        {5, 5, 1.0f, CNR_LADDER_TUNED, 30, 200},   // the coarse list alone
        {5, 5, 0.25f, CNR_LADDER_TUNED, 15, 125},  // a quarter of the way
        {1, 5, 0.0f, CNR_LADDER_OFF, 0, 0},        // fine off decides
        {1, 5, 0.5f, CNR_LADDER_TUNED, 15, 100},   // fine off blends as the identity
        {1, 0.5f, 0.5f, CNR_LADDER_OFF, 0, 0},     // both off
        {5, 0.5f, 1.0f, CNR_LADDER_OFF, 0, 0},     // coarse off decides
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << "fine " << k.fine << " coarse " << k.coarse << " coarseness "
                                          << k.coarseness);
        ASSERT_EQ(cnr_ladder_set_tuning(&set, k.fine, k.coarse, k.coarseness, &t, &tables, &choice), k.rc);
        EXPECT_EQ(choice.coarseness, k.coarseness);
        if (k.rc == CNR_LADDER_TUNED) {
            EXPECT_EQ(t.thr0[2], k.thr);
            EXPECT_EQ(t.spatial1[1][0], k.spatial);
            EXPECT_EQ(t.spatial1[1][12], 255);
        }
    }
    const std::string fineOnly = "{\"points\": [" + pointJson(4, tuningJson(10, 100, 50)) + "]}";
    ASSERT_EQ(cnr_ladder_set_parse(fineOnly.data(), fineOnly.size(), &set, error, sizeof error), 0) << error;
    // The same set held two coarse points from the first parse, so the 0 shows that parsing
    // replaces the old contents.
    EXPECT_EQ(set.coarse.count, 0);
    // At coarseness 1.0 a coarse list would decide alone; without one the fine list's thr 10 must
    // come through in full.
    ASSERT_EQ(cnr_ladder_set_tuning(&set, 5, 5, 1.0f, &t, &tables, &choice), CNR_LADDER_TUNED);
    EXPECT_EQ(t.thr1[0], 10);
    EXPECT_EQ(cnr_ladder_set_tuning(&set, NAN, 5, 0.0f, &t, &tables, &choice), -1);
    EXPECT_EQ(cnr_ladder_set_tuning(&set, 5, 5, NAN, &t, &tables, &choice), -1);
    // The plain reader takes the same document and ignores the coarse points.
    CnrLadder plain;
    ASSERT_EQ(cnr_ladder_parse(text.data(), text.size(), &plain, error, sizeof error), 0) << error;
    EXPECT_EQ(plain.count, 2);
}

TEST(LadderSet, RefusesBadCoarsePoints)
{
    // In each case the fine list is valid, so the fault lies in coarse_points and the message must
    // name that list.
    struct Case {
        std::string text, message;
    } cases[] = {
        {setJson(pointJson(1, "\"off\""), ""), "coarse_points is empty"},
        {setJson(pointJson(1, "\"off\""), pointJson(3, "\"off\"") + "," + pointJson(2, "\"off\"")),
         "coarse_points[1].noise 2 is not above coarse_points[0].noise 3"},
        {setJson(pointJson(1, "\"off\""), pointJson(3, tuningJson(300, 1, 1))), "coarse_points[0].tuning.thr0"},
    };
    for (const Case &k : cases) {
        CnrLadderSet set;
        char error[256];
        EXPECT_EQ(cnr_ladder_set_parse(k.text.data(), k.text.size(), &set, error, sizeof error), -1) << k.text;
        EXPECT_NE(std::string(error).find(k.message), std::string::npos) << error;
        // A fault in the coarse list also empties the valid fine list, so a refused set is never
        // left half filled.
        EXPECT_EQ(set.fine.count, 0);
    }
}

TEST(LadderSet, CoarsenessFromTheProfile)
{
    CnrNoiseProfile p{};
    // With binned above model, 3 * (1 - 36 / 25) is negative and is held at 0. With binned 3
    // below, 3 * (1 - 9 / 25) = 1.92 is held at 1.
    p.model[0] = p.model[1] = 5;
    p.binned[0] = p.binned[1] = 6;  // the binned measure sees it all: fine grained
    EXPECT_EQ(cnr_tune_coarseness(&p), 0.0f);
    p.binned[0] = p.binned[1] = 3;  // blotches: most of it beyond the blocks
    EXPECT_EQ(cnr_tune_coarseness(&p), 1.0f);
    // Channel 1 keeps binned 3 and so counts as 1; the mean with channel 0's 0.5 is 0.75. The
    // square root is rounded, hence a tolerance here where the clamped ends are compared exactly.
    p.binned[0] = 5 * std::sqrt(1 - 0.5f / 3);  // 3 * (1 - b^2 / m^2) = 0.5 in channel 0
    EXPECT_NEAR(cnr_tune_coarseness(&p), 0.75f, 1e-5);
    // Without a profile the coarseness is 0, which selects the fine list alone.
    EXPECT_EQ(cnr_tune_coarseness(nullptr), 0.0f);
}

// The shipped ladder over its whole range: each list off below its first
// point, then never weaker as the noise rises (the thresholds' sum never
// falls), up to noise beyond any camera's.
TEST(LadderSet, ShippedLadderRisesOverItsRange)
{
    CnrLadderSet set;
    char error[512];
    ASSERT_EQ(cnr_ladder_set_load(CNR_SOURCE_DIR "/tunings/ladder.json", &set, error, sizeof error), 0) << error;
    ASSERT_GT(set.coarse.count, 0);
    // At the two ends one list decides alone, so the results can be held against that list's own
    // points.
    for (float coarseness : {0.0f, 1.0f}) {
        const CnrLadder &list = coarseness == 0 ? set.fine : set.coarse;
        ASSERT_TRUE(list.points[0].off);
        // Starting at -1 lets the first tuned level have a sum of 0; the check after the loop then
        // makes sure that the sum did rise above 0.
        int previous = -1;
        for (float noise = 0; noise <= 40; noise += 0.05f) {
            CnrTuning t;
            CnrTuneTables tables;
            const int rc = cnr_ladder_set_tuning(&set, noise, noise, coarseness, &t, &tables, nullptr);
            ASSERT_GE(rc, 0);
            if (noise <= list.points[0].noise) {
                EXPECT_EQ(rc, CNR_LADDER_OFF) << noise;
                continue;
            }
            // Above the first point every step up to 40 must be tuned, so an off point further up
            // the shipped list would fail here.
            ASSERT_EQ(rc, CNR_LADDER_TUNED) << noise;
            int sum = 0;
            for (int i = 0; i < 4; ++i) {
                // The rule is on the sum of all eight thresholds: a single one may fall as long as
                // the others make up for it.
                sum += t.thr0[i] + t.thr1[i];
            }
            EXPECT_GE(sum, previous) << "coarseness " << coarseness << " noise " << noise;
            previous = sum;
        }
        EXPECT_GT(previous, 0);
    }
}

}  // namespace

namespace {

// A ladder a caller filled in itself, with a noise level that is not a
// number or out of order: no tuning comes of it (a NaN point used to give
// every entry 0, centre weights included); the same ladder in order does.
TEST(Ladder, RefusesACallerFilledLadderOutOfOrder)
{
    const std::string text = "{\"points\": [" + pointJson(2, tuningJson(4, 100, 50)) + "," +
                             pointJson(6, tuningJson(8, 200, 150)) + "]}";
    CnrLadder ladder;
    char error[256];
    ASSERT_EQ(cnr_ladder_parse(text.data(), text.size(), &ladder, error, sizeof error), 0) << error;
    CnrTuning t;
    CnrTuneTables tables;
    // The unchanged ladder must work first, so that the refusals below can be put down to the
    // altered level.
    ASSERT_EQ(cnr_ladder_tuning(&ladder, 4, &t, &tables, nullptr), CNR_LADDER_TUNED);
    EXPECT_EQ(t.spatial0[0][12], 255);
    // Each value needs its own check: NaN fails every comparison, infinity is above 2 and so
    // passes a test for ascending order, and 1.0 is finite but below the first point's 2.
    for (float bad : {NAN, INFINITY, 1.0f}) {  // the second point's level
        CnrLadder changed = ladder;
        changed.points[1].noise = bad;
        EXPECT_EQ(cnr_ladder_tuning(&changed, 4, &t, &tables, nullptr), -1) << bad;
        // The zeroed set has no coarse points, so the fine list decides, and the set function must
        // refuse the bad list just as the plain one does.
        CnrLadderSet set{};
        set.fine = changed;
        EXPECT_EQ(cnr_ladder_set_tuning(&set, 4, 4, 0, &t, &tables, nullptr), -1) << bad;
    }
}

}  // namespace
