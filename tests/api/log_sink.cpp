// SPDX-License-Identifier: BSD-2-Clause
// Where the shared library's messages go on a host: the caller's sink, else
// CNR_LOG ("stderr" or a file), else CNR_LOG_FILE, else nowhere. Each case
// runs in a forked child of its own (the library reads the environment at
// its first message, and this parent never calls it), which denoises small
// frames. Not re-executed: under qemu-user a program cannot exec itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cnr.h"

namespace {

std::mutex sunk;
std::vector<std::string> messages;

void collect(void *context, int priority, const char *tag, const char *message)
{
    std::lock_guard<std::mutex> hold(sunk);
    EXPECT_EQ(context, &messages);
    EXPECT_EQ(priority, CNR_LOG_ERROR);
    EXPECT_STREQ(tag, "HDR");
    messages.emplace_back(message);
}

// One 64x16 frame through cnr() with a tuning that filters.
int denoiseOnce()
{
    static uint8_t spatial[25], range[64];
    for (auto &s : spatial) s = 255;
    for (auto &r : range) r = 255;
    CnrTuning t;
    for (int i = 0; i < 4; ++i) t.thr0[i] = t.thr1[i] = 20;
    for (int k = 0; k < 3; ++k) {
        t.spatial0[k] = t.spatial1[k] = spatial;
        t.range0[k] = t.range1[k] = range;
    }
    alignas(4) static uint8_t chroma[64 * 8];
    for (size_t i = 0; i < sizeof chroma; ++i) chroma[i] = static_cast<uint8_t>(128 + (i * 7) % 11);
    return cnr(chroma, 64, 16, &t);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int scenario(const std::string &name);

struct Child {
    int status;
    std::string err;
};

// Runs this program's scenario `name` in a child with `env` added, its
// standard error captured.
Child runScenario(const std::string &name, const std::vector<std::string> &env)
{
    char errPath[] = "/tmp/cnr_log_sink.XXXXXX";
    const int errFd = mkstemp(errPath);
    EXPECT_GE(errFd, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        unsetenv("CNR_LOG");
        unsetenv("CNR_LOG_FILE");
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        dup2(errFd, 2);
        _exit(scenario(name));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(errFd);
    Child c{WIFEXITED(status) ? WEXITSTATUS(status) : 128, readFile(errPath)};
    unlink(errPath);
    return c;
}

// The child's side: 0 when the scenario went as it should.
int scenario(const std::string &name)
{
    if (cnr_init() != 0 || denoiseOnce() != 0) return 10;
    if (name == "sink") {
        if (cnr_set_log_sink(&collect, &messages) != 0 || denoiseOnce() != 0) return 11;
        const size_t seen = messages.size();
        if (seen == 0) return 12;
        for (const std::string &m : messages) {
            if (m.empty() || m.back() == '\n') return 13;  // one line, no line break
        }
        // Given back: the sink hears nothing more.
        if (cnr_set_log_sink(nullptr, nullptr) != 0 || denoiseOnce() != 0) return 14;
        if (messages.size() != seen) return 15;
    }
    cnr_destroy();
    fflush(stderr);
    return 0;
}

}  // namespace

TEST(LogSink, MessagesGoWhereTheCallerOrTheEnvironmentSays)
{
    char dir[] = "/tmp/cnr_log_dir.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string logPath = std::string(dir) + "/cnr.log", oldPath = std::string(dir) + "/old.log";
    struct Case {
        const char *what;
        const char *scenario;
        std::vector<std::string> env;
        bool onStderr;
        std::string file;  // the file that should get the lines, or ""
    };
    const Case cases[] = {
        {"nothing by default", "plain", {}, false, ""},
        {"CNR_LOG=stderr", "plain", {"CNR_LOG=stderr"}, true, ""},
        {"CNR_LOG names a file", "plain", {"CNR_LOG=" + logPath}, false, logPath},
        {"CNR_LOG_FILE when CNR_LOG is unset", "plain", {"CNR_LOG_FILE=" + oldPath}, false, oldPath},
        {"CNR_LOG before CNR_LOG_FILE", "plain", {"CNR_LOG=stderr", "CNR_LOG_FILE=" + oldPath}, true, ""},
        {"a sink, and after it the default", "sink", {}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(logPath.c_str());
        unlink(oldPath.c_str());
        const Child r = runScenario(c.scenario, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("E/HDR: ") != std::string::npos, c.onStderr) << r.err;
        if (c.onStderr) {
            EXPECT_EQ(r.err.find("E/HDR: "), 0u) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
        }
        for (const std::string &path : {logPath, oldPath}) {
            const std::string text = readFile(path);
            EXPECT_EQ(!text.empty(), path == c.file) << path << ": " << text;
            if (path == c.file) {
                EXPECT_EQ(text.find("E/HDR: L "), 0u) << text;
            }
        }
    }
    unlink(logPath.c_str());
    unlink(oldPath.c_str());
    rmdir(dir);
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
