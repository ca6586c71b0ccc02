// SPDX-License-Identifier: BSD-2-Clause
#include "tool_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cnrtooltest {

// Reads in binary, so the bytes come back unchanged; a file that cannot be opened gives an empty
// string, the same as an empty file.
std::string readText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes readBytes(const fs::path &path)
{
    const std::string text = readText(path);
    return Bytes(text.begin(), text.end());
}

void writeBytes(const fs::path &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const fs::path &path, const std::string &text)
{
    writeBytes(path, Bytes(text.begin(), text.end()));
}

void writeTuningFile(const fs::path &path, const cnrdesk::Tuning &tuning)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    cnrdesk::writeTuning(file, tuning);
    fclose(file);
}

namespace {

// In a forked child: runs argv[0] with argv, or exits 127.
[[noreturn]] void execOrExit(const std::vector<std::string> &argv)
{
    // These pointers borrow the strings in argv, which must stay alive until execv; the list has
    // to end in a null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers the child
    // copied from the test process.
    _exit(127);
}

}  // namespace

Result runProgram(const std::vector<std::string> &argv, const fs::path &cwd, const fs::path &scratch,
                  const std::string &in, const std::optional<std::string> &out)
{
    const fs::path outPath = scratch / ".stdout", errPath = scratch / ".stderr";
    const std::string outName = out ? (out->empty() ? std::string("/dev/null") : *out) : outPath.string();
    const pid_t pid = fork();
    if (pid == 0) {
        // The folder changes before the streams are opened, so relative names for input and
        // output, and a relative argv[0], resolve against cwd. The parent reads the capture files
        // from its own folder, so scratch should be absolute.
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        if (freopen(in.empty() ? "/dev/null" : in.c_str(), "rb", stdin) == nullptr ||
            freopen(outName.c_str(), "wb", stdout) == nullptr || freopen(errPath.c_str(), "wb", stderr) == nullptr) {
            _exit(127);
        }
        execOrExit(argv);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    // A normal exit with 2 gives 2; a child killed by SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!out) {
        r.out = readText(outPath);
        fs::remove(outPath);
    }
    r.err = readText(errPath);
    fs::remove(errPath);
    return r;
}

Started startProgram(const std::vector<std::string> &argv, const fs::path &cwd)
{
    Started child;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return child;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (chdir(cwd.c_str()) != 0 || freopen("/dev/null", "rb", stdin) == nullptr ||
            freopen("/dev/null", "wb", stdout) == nullptr || dup2(pipeFds[1], STDERR_FILENO) < 0) {
            _exit(127);
        }
        close(pipeFds[1]);
        execOrExit(argv);
    }
    // The parent must drop its copy of the write end, or read in waitForLine would never see the
    // end of the stream once the child is gone.
    close(pipeFds[1]);
    child.pid = pid;
    child.err = pipeFds[0];
    return child;
}

// The search restarts at the beginning of errText on each call, so a line read earlier matches
// again. A line counts only once its newline has arrived: "rea" followed by "dy\n" is tested as
// "ready".
bool waitForLine(Started &child, const std::string &prefix)
{
    size_t lineStart = 0;
    for (;;) {
        for (size_t nl; (nl = child.errText.find('\n', lineStart)) != std::string::npos; lineStart = nl + 1) {
            if (child.errText.compare(lineStart, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        char chunk[4096];
        const ssize_t n = read(child.err, chunk, sizeof chunk);
        // End of stream and a read error both end the wait.
        if (n <= 0) {
            return false;
        }
        child.errText.append(chunk, static_cast<size_t>(n));
    }
}

int finish(Started &child, int signal)
{
    if (child.pid <= 0) {
        return -1;
    }
    if (signal != 0) {
        kill(child.pid, signal);
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    // Closed after the wait, so a child still writing its last messages gets no SIGPIPE. Resetting
    // pid makes a second call return -1.
    close(child.err);
    child.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ScratchTest::SetUp()
{
    std::string pattern = (fs::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so pattern then holds the created folder's name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void ScratchTest::TearDown()
{
    fs::remove_all(dir);
}

}  // namespace cnrtooltest
