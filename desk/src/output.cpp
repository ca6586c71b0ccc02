// SPDX-License-Identifier: BSD-2-Clause
#include "cnr_desk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>


namespace cnrdesk {

namespace fs = std::filesystem;

namespace {

// The temporary files in progress, for the signal handler: a run may hold a
// few outputs at once (a fit's tuning and its report).
constexpr int kPendingSlots = 4;
char pendingPaths[kPendingSlots][PATH_MAX];
volatile sig_atomic_t pendingSet[kPendingSlots] = {};
// Output::leaveSignals: no handlers installed, no temporary files listed.
std::atomic<bool> signalsLeft{false};

void removePendingAndDie(int signal)
{
    for (int i = 0; i < kPendingSlots; ++i) {
        if (pendingSet[i]) {
            unlink(pendingPaths[i]);
        }
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Records `path` for the signal handler; the slot, or -1 when every slot is
// taken (the output is then not removed on a signal, but still on an error).
int addPending(const std::string &path)
{
    for (int i = 0; i < kPendingSlots; ++i) {
        if (!pendingSet[i]) {
            memcpy(pendingPaths[i], path.c_str(), path.size() + 1);
            pendingSet[i] = 1;
            return i;
        }
    }
    return -1;
}

void dropPending(int slot)
{
    if (slot >= 0) {
        pendingSet[slot] = 0;
    }
}

void watchSignals()
{
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction action = {};
        action.sa_handler = removePendingAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

// ".<name>.cnrtool-XXXXXX" beside the output. When the output's name leaves
// no room for the 16 extra characters, the name part is cut, so that the
// temporary name fits whenever the output's name does.
std::string temporaryPattern(const std::string &path)
{
    const fs::path target(path);
    const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
    const std::string base = target.filename().string();
    const long limit = pathconf(dir.c_str(), _PC_NAME_MAX);
    const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : 255;
    const std::string suffix = ".cnrtool-XXXXXX";
    if (base.size() > nameMax) {
        inputError(path + ": " + strerror(ENAMETOOLONG));
    }
    const size_t room = sizeof pendingPaths[0] - 1;
    const size_t fixed = dir.size() + 2 + suffix.size();   // "/" and "." around the name part
    if (fixed >= room) {
        inputError(path + ": " + strerror(ENAMETOOLONG));
    }
    const size_t keep = std::min({base.size(), nameMax - std::min(nameMax, 1 + suffix.size()), room - fixed});
    return dir + "/." + base.substr(0, keep) + suffix;
}

// Follows a chain of symbolic links to the file it names. Returns that path
// when the chain ends at a regular file without passing through a process's
// descriptor links (/proc, /dev/fd: what they name can change with the
// process, and a rename there would miss the open file); otherwise "".
std::string regularLinkTarget(const std::string &path)
{
    fs::path at(path);
    std::error_code error;
    for (int hop = 0; hop < 40; ++hop) {
        const std::string text = at.lexically_normal().string();
        if (text.rfind("/proc/", 0) == 0 || text.rfind("/dev/fd/", 0) == 0) {
            return "";
        }
        const fs::file_status status = fs::symlink_status(at, error);
        if (error) {
            return "";
        }
        if (fs::is_regular_file(status)) {
            return text;
        }
        if (!fs::is_symlink(status)) {
            return "";
        }
        const fs::path next = fs::read_symlink(at, error);
        if (error) {
            return "";
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return "";
}

}  // namespace

Output::Output(const std::string &path) : Output(path, false) {}

void Output::check(const std::string &path)
{
    Output probe(path, true);
}

void Output::leaveSignals()
{
    signalsLeft = true;
}

Output::Output(const std::string &path, bool probe) : path_(path), name_(path)
{
    if (path == "-") {
        name_ = "standard output";
        file_ = stdout;
        return;
    }
    if (path.empty()) {
        inputError("the output path is empty");
    }
    struct stat link, target;
    const bool exists = lstat(path.c_str(), &link) == 0;
    if (exists && (S_ISDIR(link.st_mode) || (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)))) {
        inputError(path + ": the output is a directory");
    }
    if (exists && S_ISLNK(link.st_mode)) {
        // A link to a regular file: the file it names is replaced, and the
        // link stays.
        const std::string file = regularLinkTarget(path);
        if (!file.empty() && lstat(file.c_str(), &link) == 0) {
            path_ = file;
        }
    }
    if (exists && !S_ISREG(link.st_mode)) {
        // Anything else (a device, a FIFO, a terminal, a link such as
        // /dev/stdout) is written as a stream, in place: it is never
        // replaced. A probe leaves it unopened (a FIFO would wait for its
        // reader).
        direct_ = true;
        if (probe) {
            return;
        }
        file_ = fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            inputError(path + ": " + strerror(errno));
        }
        return;
    }
    const std::string pattern = temporaryPattern(path_);
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const bool listed = !signalsLeft;
    if (listed) {
        watchSignals();
    }
    const int fd = mkstemp(buffer.data());
    if (fd < 0) {
        const std::string dir = fs::path(path_).has_parent_path() ? fs::path(path_).parent_path().string() : ".";
        inputError(path + ": cannot create a file in " + dir + ": " + strerror(errno));
    }
    temporary_ = buffer.data();
    pendingSlot_ = listed ? addPending(temporary_) : -1;
    // mkstemp makes the file private. A replacement keeps the permissions of
    // the file it replaces; a new file gets those of any new file.
    mode_t mode;
    if (exists) {
        mode = link.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    file_ = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr) {
        const int error = errno;
        close(fd);
        unlink(temporary_.c_str());
        dropPending(pendingSlot_);
        processingError(path + ": " + strerror(error));
    }
}

Output::~Output()
{
    if (file_ == stdout || committed_) {
        return;
    }
    if (file_ != nullptr) {
        fclose(file_);
    }
    if (direct_) {
        return;
    }
    unlink(temporary_.c_str());
    dropPending(pendingSlot_);
}

void Output::commit()
{
    if (file_ == stdout) {
        if (fflush(stdout) != 0 || ferror(stdout)) {
            processingError(std::string("writing standard output: ") + strerror(errno));
        }
        return;
    }
    const bool writeFailed = ferror(file_) != 0;
    const int error = errno;
    const int closed = fclose(file_);
    file_ = nullptr;
    if (writeFailed || closed != 0) {
        processingError(path_ + ": write failed: " + strerror(writeFailed ? error : errno));
    }
    if (direct_) {
        committed_ = true;
        return;
    }
    if (rename(temporary_.c_str(), path_.c_str()) != 0) {
        processingError(path_ + ": cannot rename the finished output into place: " + strerror(errno));
    }
    committed_ = true;
    dropPending(pendingSlot_);
}

void refuseClobber(const std::string &input, const std::string &output)
{
    struct stat out;
    if (output == "-" ? fstat(STDOUT_FILENO, &out) != 0 : stat(output.c_str(), &out) != 0) {
        return;
    }
    if (output != "-" && S_ISDIR(out.st_mode)) {
        inputError(output + ": the output is a directory");
    }
    // Standard input and output count by what they are: a file redirected
    // into the tool (< F) or appended to (>> F) is that file.
    struct stat in;
    if (input == "-" ? fstat(STDIN_FILENO, &in) != 0 || !S_ISREG(in.st_mode) : stat(input.c_str(), &in) != 0) {
        return;
    }
    if (output == "-" && !S_ISREG(out.st_mode)) {
        return;
    }
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        inputError(displayName(output, true) + ": the output is the input file" +
                   (input == "-" ? " (standard input)" : "") + "; choose another output path");
    }
}

namespace {

// Where a new file at `path` would be made: the chain of symbolic links
// followed (a dangling link makes its target), then the absolute path with
// the folders' links resolved.
std::string newFileName(const std::string &path)
{
    fs::path at(path);
    std::error_code error;
    for (int hop = 0; hop < 40; ++hop) {
        if (!fs::is_symlink(fs::symlink_status(at, error))) {
            break;
        }
        const fs::path next = fs::read_symlink(at, error);
        if (error) {
            break;
        }
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    const fs::path absolute = fs::absolute(at, error);
    if (error) {
        return at.lexically_normal().string();
    }
    const fs::path resolved = fs::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : resolved).string();
}

// Two output paths that are one file: one name, one regular file, or one
// new file.
bool sameOutput(const std::string &a, const std::string &b)
{
    if (a == b) {
        return true;
    }
    if (a == "-" || b == "-") {
        const std::string &other = a == "-" ? b : a;
        struct stat out, file;
        return fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) && stat(other.c_str(), &file) == 0 &&
               out.st_dev == file.st_dev && out.st_ino == file.st_ino;
    }
    struct stat sa, sb;
    const bool hasA = stat(a.c_str(), &sa) == 0, hasB = stat(b.c_str(), &sb) == 0;
    if (hasA && hasB) {
        return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return !hasA && !hasB && newFileName(a) == newFileName(b);
}

}  // namespace

void refuseClobber(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs)
{
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].empty()) {
            continue;
        }
        for (const std::string &input : inputs) {
            if (!input.empty()) {
                refuseClobber(input, outputs[i]);
            }
        }
        for (size_t j = 0; j < i; ++j) {
            if (!outputs[j].empty() && sameOutput(outputs[j], outputs[i])) {
                inputError(displayName(outputs[i], true) + ": two outputs name this one file (" +
                           displayName(outputs[j], true) + " and " + displayName(outputs[i], true) +
                           "); choose another output path");
            }
        }
    }
}

void refuseLogOnInputs(const std::vector<std::string> &inputs)
{
    // The library appends to the file CNR_LOG names (but "stderr"), or with
    // CNR_LOG unset to CNR_LOG_FILE's.
    const char *log = getenv("CNR_LOG");
    const char *variable = "CNR_LOG";
    if (log == nullptr || log[0] == '\0') {
        log = getenv("CNR_LOG_FILE");
        variable = "CNR_LOG_FILE";
    } else if (strcmp(log, "stderr") == 0) {
        return;
    }
    struct stat logFile;
    if (log == nullptr || log[0] == '\0' || stat(log, &logFile) != 0 || !S_ISREG(logFile.st_mode)) {
        return;  // no log, a new file, or a device such as /dev/null
    }
    for (const std::string &input : inputs) {
        struct stat in;
        if (input.empty() ||
            (input == "-" ? fstat(STDIN_FILENO, &in) != 0 : stat(input.c_str(), &in) != 0)) {
            continue;
        }
        if (in.st_dev == logFile.st_dev && in.st_ino == logFile.st_ino) {
            inputError(std::string(variable) + " " + displayName(log, true) + ": the library's log is the input file " +
                       displayName(input, false) + ", which it would append to; choose another log file");
        }
    }
}

}  // namespace cnrdesk
