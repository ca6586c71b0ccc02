// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/platform.h"
#include "support/faults.h"

namespace {

// Checks the platform layer as built for the host, where properties are read from environment
// variables and CNR_LOG output can be captured by a FaultScope.
struct PropertyCase {
    const char *env;  // null: unset
    const char *expected;
};

TEST(Platform, PropertiesComeFromTheEnvironmentWithTheirDefault)
{
    const std::string longValue(200, 'x');
    const PropertyCase cases[] = {
        {nullptr, "dflt"},
        {"", "dflt"},  // an empty property takes the default, as on the device
        {"no", "no"},
        {"Yes please", "Yes please"},
        {longValue.c_str(), nullptr},  // cut to the longest property value
    };
    // The variable is set or removed for each case, so no value leaks from the case before.
    for (const PropertyCase &c : cases) {
        if (c.env == nullptr) {
            unsetenv("cnr_test_property");
        } else {
            setenv("cnr_test_property", c.env, 1);
        }
        char value[kPropValueMax];
        // The filler is not zero, so a missing terminator cannot go unnoticed.
        memset(value, 0x5A, sizeof value);
        const int n = cnrPropertyGet("cnr_test_property", value, "dflt");
        // A null expectation stands for the 200-character value cut to kPropValueMax - 1, which
        // leaves room for the terminator.
        const std::string want = c.expected ? c.expected : std::string(kPropValueMax - 1, 'x');
        EXPECT_EQ(std::string(value), want);
        EXPECT_EQ(n, static_cast<int>(want.size()));
    }
    unsetenv("cnr_test_property");
}

TEST(Platform, MessagesStartWithTheLineAndTheFunction)
{
    cnrtest::FaultScope scope;
    CNR_LOG("value %d\n", 7);
    // TestBody is the method gtest generates around the test's code.
    EXPECT_EQ(cnrtest::logLines(), std::vector<std::string>{"L #, TestBody: value 7\n"});
}

}  // namespace
