// SPDX-License-Identifier: BSD-2-Clause
// The worker processes of a fit: their start (fork and pipes), the
// requests and replies they pass, and their end; and the score a worker
// replies with.
#include "workers.h"


#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace cnrtool {

namespace {

constexpr double kMaxPsnr = 100;  // identical planes score this, not infinity

// An infinite score for one pair would make the mean over the pairs infinite too, and candidates
// could no longer be told apart.
double cappedPsnr(const Frame &reference, const Frame &test)
{
    return std::min(kMaxPsnr, chromaPsnr(reference, test));
}

// A worker: denoises the requested pair with the requested tuning and
// replies with its score, until its request pipe closes.
[[noreturn]] void workerMain(int in, int out, const std::vector<Pair> &pairs, bool ssim)
{
    try {
        Session library(false);
        Frame work;
        Request request;
        // The read fails once the parent closes its end of the pipe, which is the normal way for a
        // worker to stop.
        while (readFull(in, &request, sizeof request)) {
            // The reply starts out as a failure, so a pair index out of range or a failed denoise
            // is still answered; the parent would otherwise wait for it forever.
            Reply reply{-1, 0};
            if (request.pair < pairs.size()) {
                const Pair &p = pairs[request.pair];
                // Denoising changes the frame in place, so it works on a copy; the noisy frame is
                // needed again for later candidates.
                work = p.noisy;
                const CnrTuning record = recordOf(request.tuning);
                try {
                    library.denoise(work, record, "pair " + p.name);
                    reply = Reply{0, score(*p.clean, work, ssim)};
                } catch (const Failure &e) {
                    fprintf(stderr, "cnrtool: %s\n", e.what());
                }
            }
            if (!writeFull(out, &reply, sizeof reply)) {
                break;
            }
        }
        library.finish();
    } catch (const std::exception &e) {
        fprintf(stderr, "cnrtool: worker: %s\n", e.what());
    }
    // _exit skips the stdio cleanup and exit handlers inherited from the parent, so messages must
    // be flushed by hand.
    fflush(stderr);
    _exit(0);
}

}  // namespace

// The parent uses this for the noisy frames and the workers for the denoised ones, so the guard
// compares like with like.
double score(const Frame &reference, const Frame &test, bool ssim)
{
    if (!ssim) {
        return cappedPsnr(reference, test);
    }
    ChromaQuality q;
    q.add(reference, test);
    return q.ssim();
}

// The flat form can cross the pipe as raw bytes; the worker turns it back with recordOf.
Request requestFor(uint32_t pair, const CnrTuning &t)
{
    Request r;
    r.pair = pair;
    r.tuning = flatTuning(t);
    return r;
}

// Forking gives each worker its own view of `pairs`, so a request carries just an index. The pairs
// must therefore be loaded before this runs.
Workers::Workers(int count, const std::vector<Pair> &pairs, bool ssim)
{
    signal(SIGPIPE, SIG_IGN);  // a worker that died shows as a failed write
    // Text still buffered would be copied into each child and could be printed again from there.
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < count; ++i) {
        int down[2], up[2];
        if (pipe(down) != 0) {
            processingError(std::string("cannot start the worker processes: ") + strerror(errno));
        }
        if (pipe(up) != 0) {
            close(down[0]);
            close(down[1]);
            processingError(std::string("cannot start the worker processes: ") + strerror(errno));
        }
        const pid_t pid = fork();
        if (pid < 0) {
            processingError(std::string("cannot start the worker processes: ") + strerror(errno));
        }
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            // The fork also copied the pipe ends of earlier workers. If this child kept them,
            // worker 0 would not see its request pipe close until worker 1 had gone as well.
            for (int fd : toChild_) {
                close(fd);
            }
            for (int fd : fromChild_) {
                close(fd);
            }
            workerMain(down[0], up[1], pairs, ssim);
        }
        // With the child's ends closed here, a worker that dies shows up as end of file on its
        // reply pipe and not as an endless wait.
        close(down[0]);
        close(up[1]);
        pids_.push_back(pid);
        toChild_.push_back(down[1]);
        fromChild_.push_back(up[0]);
    }
}

Workers::~Workers()
{
    // Closing the request pipes is what ends the workers, so it must come before the waits.
    for (int fd : toChild_) {
        close(fd);
    }
    for (int fd : fromChild_) {
        close(fd);
    }
    for (pid_t pid : pids_) {
        int status;
        waitpid(pid, &status, 0);
    }
}

// Each worker has at most one request in hand and gets the next on replying, so slow frames do not
// hold up the others. Replies are stored by request index, whatever order they arrive in.
std::vector<Reply> Workers::run(const std::vector<Request> &requests)
{
    // A step's trials on a terminal, cleared before the step's note.
    Progress progress("tuning fit: scoring", requests.size(), "frames", Progress::terminal() && requests.size() > 1);
    std::vector<Reply> replies(requests.size());
    std::vector<long> busy(pids_.size(), -1);  // request index per worker
    size_t next = 0, done = 0;
    const auto dispatch = [&](size_t w) {
        if (next < requests.size()) {
            if (!writeFull(toChild_[w], &requests[next], sizeof(Request))) {
                processingError("a worker process ended unexpectedly");
            }
            busy[w] = static_cast<long>(next++);
        }
    };
    for (size_t w = 0; w < pids_.size(); ++w) {
        dispatch(w);
    }
    std::vector<pollfd> fds(pids_.size());
    while (done < requests.size()) {
        for (size_t w = 0; w < pids_.size(); ++w) {
            // poll ignores a negative descriptor and reports no events for it, which leaves idle
            // workers out.
            fds[w] = pollfd{busy[w] >= 0 ? fromChild_[w] : -1, POLLIN, 0};
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            processingError(std::string("waiting for the worker processes: ") + strerror(errno));
        }
        for (size_t w = 0; w < pids_.size(); ++w) {
            // Any event counts, not just readable data: a hang-up must reach the read below, where
            // its failure is reported.
            if (busy[w] < 0 || fds[w].revents == 0) {
                continue;
            }
            Reply reply;
            if (!readFull(fromChild_[w], &reply, sizeof reply)) {
                processingError("a worker process ended unexpectedly");
            }
            replies[static_cast<size_t>(busy[w])] = reply;
            // Cleared before dispatch, which sets it again only if a request is left.
            busy[w] = -1;
            ++done;
            dispatch(w);
            // Count each reply on its own: replies that arrive together
            // still show the count passing through every value.
            progress.update(done);
        }
    }
    progress.finish();
    return replies;
}

// Asks a session of the library itself, and closes it before raising the error. The environment
// value is read just for the message.
void refuseSwitchedOff()
{
    Session library(false);
    const bool off = library.switchedOff();
    library.finish();
    if (off) {
        std::string value;
        const char *env = getenv("cnr");
        // Shows at most 32 characters, with unprintable ones as '?'. The cast is needed because
        // isprint is undefined for negative char values.
        for (const char *c = env != nullptr ? env : ""; *c != '\0' && value.size() < 32; ++c) {
            value += std::isprint(static_cast<unsigned char>(*c)) ? *c : '?';
        }
        inputError("tuning fit: denoising is switched off (cnr=\"" + value +
                   "\"; the library denoises only with cnr=yes or cnr unset): a fit would measure nothing");
    }
}

}  // namespace cnrtool
