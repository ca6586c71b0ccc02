/*
 * Writes a command's result so that a regular output file is replaced only by a finished one. The
 * constructor picks one of three ways: standard output for "-", an existing device or pipe opened
 * in place, or a hidden temporary file in the target's folder. Callers write through file();
 * commit() then renames the temporary file over the target, and the destructor removes it if
 * commit() failed or was not reached. pendingPath and pendingSet mirror the current temporary file
 * for the signal handler.
 */
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "failure.h"

namespace cnrtool {

namespace {

// The temporary file in progress, for the signal handler (one at a time).
char pendingPath[4096];
volatile sig_atomic_t pendingSet = 0;

// POSIX lists unlink, signal and raise as async-signal-safe; anything added here must be too.
void removePendingAndDie(int signal)
{
    if (pendingSet) {
        unlink(pendingPath);
    }
    ::signal(signal, SIG_DFL);
    // The signal is blocked while its handler runs, so the default action ends the process on
    // return and the parent sees the real cause.
    raise(signal);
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

// "out.png" gives ".", "/out.png" gives "/", "a/out.png" gives "a".
std::string directoryOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Output::Output(const std::string &path) : path_(path), name_(path)
{
    if (path == "-") {
        name_ = "standard output";
        file_ = stdout;
        return;
    }
    if (path.empty()) {
        inputError("the output path is empty");
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // A device or a pipe (/dev/null, a FIFO) is written in place: there
        // is no file to replace.
        file_ = fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            inputError(path + ": " + strerror(errno));
        }
        direct_ = true;
        return;
    }
    // rename() works only within one file system, hence the target's own folder.
    const std::string dir = directoryOf(path);
    std::string pattern = dir + "/." + baseOf(path) + ".cnrtool-XXXXXX";
    // The handler's buffer must also hold the closing zero.
    if (pattern.size() >= sizeof pendingPath) {
        inputError(path + ": path too long");
    }
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    watchSignals();
    const int fd = mkstemp(buffer.data());
    if (fd < 0) {
        inputError(path + ": cannot create a file in " + dir + ": " + strerror(errno));
    }
    temporary_ = buffer.data();
    // The path is copied before the flag is set, because the handler may run between the two
    // steps.
    memcpy(pendingPath, temporary_.c_str(), temporary_.size() + 1);
    pendingSet = 1;
    // mkstemp makes the file private; give it the permissions of a new file.
    const mode_t mask = umask(0);
    // umask can only be read by setting it, so the old mask goes back at once.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int error = errno;
        close(fd);
        // The destructor does not run for a constructor that throws, so the cleanup is done here.
        unlink(temporary_.c_str());
        pendingSet = 0;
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
    pendingSet = 0;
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
    // Keeps the destructor from closing the stream a second time when an error below is thrown.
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
    pendingSet = 0;
}

void refuseClobber(const std::string &input, const std::string &output)
{
    if (output == "-") {
        return;
    }
    struct stat out;
    if (stat(output.c_str(), &out) != 0) {
        return;
    }
    if (S_ISDIR(out.st_mode)) {
        inputError(output + ": the output is a directory");
    }
    struct stat in;
    // Device and inode together identify a file, so a hard link, a symbolic link or another
    // spelling of the path is caught.
    if (input != "-" && stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        inputError(output + ": the output is the input file; choose another output path");
    }
}

}  // namespace cnrtool
