// SPDX-License-Identifier: BSD-2-Clause
// `cnrtool compare` run in-process on a fuzzed input file and fuzzed options.
//
// An input is one line of options, then the bytes of the input file:
//   "-W 16 -H 8 --crop 0,0,8,4\n<file bytes>"
// The options follow "cnrtool compare -r IN -i IN -m MONTAGE"; IN is the file
// (named in.png or in.nv21 by the target), MONTAGE a file beside it. A first
// token "<" reads the reference from standard input instead. Only the
// options of sizes, format and crops are passed on (the others are
// dropped), so the fuzzer writes nothing but the montage.
//
// cnrtool must end with status 0, 1 or 2, never crash, and leave no
// temporary file behind and no file open.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// The tool's command line, from its command library (cnrtool_commands): the
// exit status of one run, failures reported on standard error.
namespace cnrtool {
int run(int argc, char **argv);
}

namespace cnrfuzz {

inline void die(const std::string &what)
{
    fprintf(stderr, "fuzz: %s\n", what.c_str());
    abort();
}

// A private directory for the input and the montage, made once.
inline const std::string &workDirectory()
{
    static const std::string dir = [] {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/cnrfuzz.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            die("mkdtemp failed");
        }
        return pattern;
    }();
    return dir;
}

// The options the fuzzer may give: those of sizes, format and crops. Any
// other (-r, -i, -m, --json...) would name a file to read or write.
inline bool allowedOption(const std::string &token)
{
    if (token.size() < 2 || token[0] != '-') {
        return true;  // a value
    }
    if (token[1] != '-') {
        return token[1] == 'W' || token[1] == 'H' || token[1] == 's' || token[1] == 'f';  // "-W16" is -W 16
    }
    static const char *const kLong[] = {"--width", "--height", "--size", "--format", "--crop", "--crop-size", "--zoom"};
    for (const char *name : kLong) {
        const size_t n = strlen(name);
        if (token.compare(0, n, name) == 0 && (token.size() == n || token[n] == '=')) {
            return true;
        }
    }
    return false;
}

inline void writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        die("cannot write " + path);
    }
}

// Entries of the work directory other than the input and the montage.
inline std::vector<std::string> strayFiles(const std::string &dir, const std::string &input)
{
    std::vector<std::string> stray;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        die("cannot list " + dir);
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != input && name != "montage.png") {
            stray.push_back(name);
        }
    }
    closedir(d);
    return stray;
}

// Descriptors open in this process.
inline std::vector<int> openDescriptors()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        die("cannot list /proc/self/fd");
    }
    const int own = dirfd(d);
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != own) {
            fds.push_back(atoi(e->d_name));
        }
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Runs the compare command on one fuzz input; `inputName` is the file name
// that selects the format by extension.
inline int runCompare(const uint8_t *data, size_t size, const char *inputName)
{
    const uint8_t *newline = static_cast<const uint8_t *>(memchr(data, '\n', size));
    const size_t lineLength = newline != nullptr ? static_cast<size_t>(newline - data) : size;
    const size_t bodyOffset = newline != nullptr ? lineLength + 1 : size;
    if (lineLength > 256) {
        return -1;  // not worth running: options that long only add noise
    }
    const std::string line(reinterpret_cast<const char *>(data), lineLength);

    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < line.size() && tokens.size() < 24) {
        const size_t begin = line.find_first_not_of(" \t", at);
        if (begin == std::string::npos) {
            break;
        }
        const size_t end = std::min(line.find_first_of(" \t", begin), line.size());
        tokens.push_back(line.substr(begin, end - begin));
        at = end;
    }
    bool fromStdin = false;
    if (!tokens.empty() && tokens[0] == "<") {
        fromStdin = true;
        tokens.erase(tokens.begin());
    }

    const std::string &dir = workDirectory();
    const std::string input = dir + "/" + inputName;
    const std::string montage = dir + "/montage.png";
    writeFile(input, data + bodyOffset, size - bodyOffset);
    unlink(montage.c_str());

    std::vector<std::string> args = {"cnrtool", "compare", "-r", fromStdin ? "-" : input, "-i", input,
                                      "-m",      montage};
    for (const std::string &t : tokens) {
        if (allowedOption(t)) {
            args.push_back(t);
        }
    }
    if (fromStdin) {
        const int fd = open(input.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) {
            die("cannot redirect standard input");
        }
        close(fd);
        fseek(stdin, 0, SEEK_SET);
        clearerr(stdin);
    }
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    // cnrtool's own output would flood the fuzzer's log: it goes nowhere
    // unless CNR_FUZZ_VERBOSE is set (the sanitizers report on descriptor 2
    // all the same).
    static const bool verbose = getenv("CNR_FUZZ_VERBOSE") != nullptr;
    static FILE *const quiet = verbose ? stderr : fopen("/dev/null", "w");
    static const bool stdoutQuiet = verbose || [] {
        const int fd = open("/dev/null", O_WRONLY);
        return fd >= 0 && dup2(fd, 1) >= 0 && close(fd) == 0;
    }();
    if (quiet == nullptr || !stdoutQuiet) {
        die("cannot open /dev/null");
    }
    const std::vector<int> before = openDescriptors();
    FILE *const messages = stderr;
    stderr = quiet;
    const int status = cnrtool::run(static_cast<int>(args.size()), argv.data());
    stderr = messages;
    fflush(stdout);
    if (status < 0 || status > 2) {
        die("cnrtool compare ended with status " + std::to_string(status));
    }
    if (openDescriptors() != before) {
        die("cnrtool compare left a file descriptor open");
    }
    const std::vector<std::string> stray = strayFiles(dir, inputName);
    if (!stray.empty()) {
        die("cnrtool compare left " + stray[0] + " behind");
    }
    return 0;
}

}  // namespace cnrfuzz
