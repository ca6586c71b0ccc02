#include "tool_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cnrtooltest {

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

void writeTuningFile(const fs::path &path, const cnrtool::Tuning &tuning)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    cnrtool::writeTuning(file, tuning);
    fclose(file);
}

Result runProgram(const std::vector<std::string> &argv, const fs::path &cwd, const fs::path &scratch,
                  const std::string &in, const std::optional<std::string> &out)
{
    const fs::path outPath = scratch / ".stdout", errPath = scratch / ".stderr";
    const std::string outName = out ? (out->empty() ? std::string("/dev/null") : *out) : outPath.string();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        if (freopen(in.empty() ? "/dev/null" : in.c_str(), "rb", stdin) == nullptr ||
            freopen(outName.c_str(), "wb", stdout) == nullptr || freopen(errPath.c_str(), "wb", stderr) == nullptr) {
            _exit(127);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!out) {
        r.out = readText(outPath);
        fs::remove(outPath);
    }
    r.err = readText(errPath);
    fs::remove(errPath);
    return r;
}

void ScratchTest::SetUp()
{
    std::string pattern = (fs::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void ScratchTest::TearDown()
{
    fs::remove_all(dir);
}

}  // namespace cnrtooltest
