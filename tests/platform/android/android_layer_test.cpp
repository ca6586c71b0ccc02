// SPDX-License-Identifier: BSD-2-Clause
// The Android side of the platform layer, built on the host: platform.cpp is
// compiled with __ANDROID__ defined and linked against stand-ins for the two
// system entry points it calls, which record what they are given.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

struct LogCall {
    int priority;
    std::string tag;
    std::string text;
};

std::vector<LogCall> logCalls;
std::map<std::string, std::string> properties;

}  // namespace

// Stand-ins for liblog's and libc's functions, with their signatures.
extern "C" int __android_log_print(int priority, const char *tag, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logCalls.push_back({priority, tag, text});
    return static_cast<int>(strlen(text));
}

// As on the device: the value (at most 91 characters) and its length, or an
// empty string and 0 for a property that is not set.
extern "C" int __system_property_get(const char *name, char *value)
{
    const auto it = properties.find(name);
    const std::string v = it == properties.end() ? std::string() : it->second.substr(0, kPropValueMax - 1);
    memcpy(value, v.c_str(), v.size() + 1);
    return static_cast<int>(v.size());
}

namespace {

class AndroidLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        logCalls.clear();
        properties.clear();
    }
};

TEST_F(AndroidLayer, LogsAtErrorPriorityUnderTheTagWithTheLinePrefix)
{
    const int line = __LINE__ + 1;
    CNR_LOG("cnr %s\n", "yes");
    ASSERT_EQ(logCalls.size(), 1u);
    EXPECT_EQ(logCalls[0].priority, 6);  // ANDROID_LOG_ERROR
    EXPECT_EQ(logCalls[0].tag, "HDR");
    EXPECT_EQ(logCalls[0].text, "L " + std::to_string(line) + ", TestBody: cnr yes\n");
}

TEST_F(AndroidLayer, MessageTextIsPassedAsDataNotAsAFormat)
{
    cnrLog("%s", "100% sure %n");
    ASSERT_EQ(logCalls.size(), 1u);
    EXPECT_EQ(logCalls[0].text, "100% sure %n");
}

TEST_F(AndroidLayer, PropertyDefaultAppliesWhenUnsetOrEmpty)
{
    struct Case {
        const char *name;
        bool set;
        std::string value;
        std::string expected;
    } const cases[] = {
        {"unset", false, "", "yes"},
        {"empty", true, "", "yes"},
        {"no", true, "no", "no"},
        {"other", true, "Yes", "Yes"},
        {"longest", true, std::string(kPropValueMax - 1, 'x'), std::string(kPropValueMax - 1, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        properties.clear();
        if (c.set) {
            properties["cnr"] = c.value;
        }
        char value[kPropValueMax];
        memset(value, '#', sizeof value);
        EXPECT_EQ(cnrPropertyGet("cnr", value, "yes"), static_cast<int>(c.expected.size()));
        EXPECT_EQ(std::string(value), c.expected);
    }
}

}  // namespace
