// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "cnr_desk.h"

namespace {

// Checks the text that Progress::describe returns and the bytes that a Progress object writes to a
// stream, enabled and disabled.
TEST(Progress, LineShowsCountShareAndTimeLeft)
{
    struct Case {
        size_t done, total;
        double seconds;
        const char *line;
    };
    // Time left is seconds / done * (total - done): 12 s for 120 frames is 0.1 s each, so the
    // other 180 take 0:18. It is left out when nothing is done yet, as there is no rate, and when
    // nothing remains.
    const Case cases[] = {
        {0, 300, 0, "0/300 frames (0%)"},
        {120, 300, 12, "120/300 frames (40%), 0:18 left"},
        {1, 3, 100, "1/3 frames (33%), 3:20 left"},
        {10, 1000, 400, "10/1000 frames (1%), 11:00:00 left"},
        {300, 300, 30, "300/300 frames (100%)"},
        {7, 0, 3, "7 frames"},  // no total: the count alone
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cnrdesk::Progress::describe(c.done, c.total, "frames", c.seconds), c.line);
    }
}

TEST(Progress, DrawsOnlyWhenEnabledAndClearsTheLine)
{
    for (const bool enabled : {false, true}) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        {
            // The inner block ends p before the stream is closed, so what its destructor writes
            // still reaches the buffer.
            cnrdesk::Progress p("tool: work", 4, "pairs", enabled, out);
            p.update(4);   // the last update is always drawn
            p.update(9);   // held at the total
        }
        // open_memstream promises text and size only after a flush or close; the buffer is then
        // the caller's to free.
        fclose(out);
        const std::string s(text, size);
        free(text);
        if (!enabled) {
            EXPECT_EQ(s, "");
        } else {
            EXPECT_EQ(s.find("\rtool: work 4/4 pairs (100%)\033[K"), 0u) << s;
            EXPECT_EQ(s.substr(s.size() - 4), "\r\033[K") << "cleared at the end";
            EXPECT_EQ(s.find("9/4"), std::string::npos);
        }
    }
}

}  // namespace
