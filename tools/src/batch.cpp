// SPDX-License-Identifier: BSD-2-Clause
// A batch's frames from their inputs to their outputs.
//
// With one job everything runs in this process, one frame at a time: read,
// denoise, write. With more, the frames are shared out across worker
// processes (fork; each worker has its own denoiser session, since the
// library's pool belongs to its process), a frame at a time per worker,
// each worker's requests and replies over a socket pair. This process reads
// the inputs in order (files on reader threads, a few frames ahead), hands
// each frame to a free worker and writes the denoised frames in order (on a
// writer thread), holding a bounded number of frames: a frame that comes
// back early waits for those before it. A raw frame lies in a slot of memory shared
// with the workers, read into it and written from it, its chroma denoised
// there in place; an image of a file is read, decoded and encoded by its
// worker, which sends back the output's bytes. Images on a stream are read
// and decoded in this process as they come, and denoised here too.
//
// Why the bytes do not depend on the number of jobs: cnr() gives the same
// plane for the same plane and tuning in any process, so a frame's output
// depends only on its tuning. A tuning file's is the same for every frame.
// With --tuning auto on a stream, a frame's tuning depends on the frames
// before it (the stream smoothing of the auto tuner), so this process
// chooses every frame's tuning itself, in the frames' order, and sends the
// tables with the frame; a worker never chooses a stream's tuning. Only
// the choice needs the order: a frame's noise estimate (the costly part, a
// fraction of a denoise) needs the frame alone, so the reader threads make
// a file's estimates in any order, and the choice follows as the frames are
// handed out, one after the other. A PNG input is one frame, tuned for its
// own estimate alone, so its worker chooses (with its copy of the same
// ladder), as this process would.
//
// Cleanup: an output is a cnrdesk::Output, written only here and committed
// when its last frame is written, so a failure or a signal leaves no partial
// output (SIGINT, SIGTERM and SIGHUP remove the temporary file and end this
// process). Every worker asks the kernel to kill it when this process ends,
// however it ends (PR_SET_PDEATHSIG), and a worker that dies (killed, out of
// memory) fails the batch: exit status 1, its message naming the worker and
// the frame it held, the other workers killed, no partial output left.
#include "batch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace cnrtool {

namespace {

// ---- What travels between this process and a worker --------------------

// Where a request's pixels are.
enum class Pixels : uint32_t {
    InFrame,   // in the frame given with the request (in this process)
    InSlot,    // a raw frame (luma, then chroma, in the input's layout) in the
               // request's slot of the memory shared with the workers
    FromFile,  // image `frame` of the item's image file, read by whoever does the work
};

// The tuning a frame is denoised with.
enum class Choice : uint32_t {
    None,    // none: not denoised (convert)
    Fixed,   // the batch's tuning file
    Tables,  // the request's tables (the parent's auto tuner chose them)
    Leave,   // none: the ladder leaves the frame as it is
    Own,     // the auto tuner's, for the frame's own estimate (an image)
};

struct Request {
    uint64_t seq;    // the frame's place in the batch
    uint32_t item;
    uint32_t frame;  // its index in its input
    Pixels pixels;
    Choice choice;
    uint32_t slot;   // with Pixels::InSlot
    FlatTuning tables;  // with Choice::Tables
};

struct Reply {
    uint64_t seq;
    int32_t status;   // 0, or the exit status of the failure whose message follows
    int32_t width, height;
    uint32_t whole;   // 1: the output's bytes follow; 0: the frame is denoised where it was
    double seconds;   // in cnr()
    uint64_t bytes;   // that follow
    uint64_t notes;   // bytes of the library's lines after them, with --verbose
};

// A worker's first reply, once its session runs: width is 1 when the
// library's switch leaves frames as they are; its notes are cnr_init's lines.
constexpr uint64_t kHello = ~uint64_t{0};
// The longest message a worker sends, and the most lines of the library's
// for one frame.
constexpr uint64_t kMaxMessage = 4096;
constexpr uint64_t kMaxNotes = 1 << 20;

// ---- One frame's work -----------------------------------------------------

std::string frameName(const BatchItem &item, size_t frame)
{
    return displayName(item.input, false) + ": frame " + std::to_string(frame + 1);
}

// An image file's bytes, made in memory.
std::string encodeImage(const Frame &frame, Format format, int quality, const Colour &colour, const std::string &name)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&data, &size);
    if (file == nullptr) {
        processingError(name + ": " + strerror(errno));
    }
    try {
        writeImage(file, name, frame, format, quality, colour);
    } catch (...) {
        fclose(file);
        free(data);
        throw;
    }
    fclose(file);
    std::string bytes(data, size);
    free(data);
    return bytes;
}

// Image `index` of an image file, read (its bytes alone) and decoded.
Frame readImage(const BatchItem &item, size_t index, const std::string &what, const Colour &colour)
{
    const ImageInfo &image = item.images[index];
    const int fd = open(item.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        inputError(displayName(item.input, false) + ": " + strerror(errno));
    }
    std::string bytes(image.size, '\0');
    size_t got = 0;
    while (got < image.size) {
        const ssize_t n = pread(fd, &bytes[got], image.size - got, static_cast<off_t>(image.offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const std::string why = n < 0 ? std::string(strerror(errno)) : "the file has become shorter";
            close(fd);
            inputError(displayName(item.input, false) + ": " + why);
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    ImageInfo here = image;
    here.offset = 0;
    return decodeImage(reinterpret_cast<const uint8_t *>(bytes.data()), here,
                       item.images.size() > 1 ? what : displayName(item.input, false), colour);
}

// Does a request's work, in whichever process runs it: the frame is in
// `frame` (Pixels::InFrame), in the raw frame at `slot` (Pixels::InSlot) or
// in the item's image file. `bytes` gets the output's bytes, unless the reply
// says that the frame was denoised where it was.
Reply runJob(const Batch &batch, const Request &r, Frame &frame, std::string &bytes, Session *library,
             uint8_t *slot = nullptr)
{
    if (r.item >= batch.items.size()) {
        processingError("a request for item " + std::to_string(r.item) + " of " + std::to_string(batch.items.size()));
    }
    const BatchItem &item = batch.items[r.item];
    const std::string what = frameName(item, r.frame);
    uint8_t *chroma = nullptr;  // a slot's chroma plane, denoised in place
    if (r.pixels == Pixels::FromFile) {
        if (r.frame >= item.images.size()) {
            processingError("a request for image " + std::to_string(r.frame) + " of " + std::to_string(item.images.size()));
        }
        frame = readImage(item, r.frame, what, batch.colour);
    } else if (r.pixels == Pixels::InSlot) {
        const size_t luma = static_cast<size_t>(*batch.width) * static_cast<size_t>(*batch.height);
        frame.width = *batch.width;
        frame.height = *batch.height;
        frame.layout = item.inFormat;
        if (isImage(item.outFormat)) {
            frame.luma.assign(slot, slot + luma);
            frame.chroma.assign(slot + luma, slot + luma + luma / 2);
        } else {
            chroma = slot + luma;
        }
    }
    Reply reply{};
    reply.seq = r.seq;
    reply.width = frame.width;
    reply.height = frame.height;
    CnrTuning record;
    const CnrTuning *tuning = nullptr;
    switch (r.choice) {
    case Choice::Fixed:
        record = batch.tuning->record();
        tuning = &record;
        break;
    case Choice::Tables:
        record = recordOf(r.tables);
        tuning = &record;
        break;
    case Choice::Own:
        batch.autoTuner->startInput(false);
        tuning = batch.autoTuner->choose(frame, what);
        break;
    case Choice::None:
    case Choice::Leave:
        break;
    }
    if (tuning != nullptr) {
        const double before = library->seconds();
        if (chroma != nullptr) {
            library->denoise(chroma, reply.width, reply.height, *tuning, what);
        } else {
            library->denoise(frame, *tuning, what);
        }
        reply.seconds = library->seconds() - before;
    }
    if (isImage(item.outFormat)) {
        bytes = encodeImage(frame, item.outFormat, batch.quality, batch.colour, displayName(item.output, true));
        reply.whole = 1;
    } else if (r.pixels == Pixels::FromFile) {
        convertLayout(frame, item.outFormat);
        bytes.assign(frame.luma.begin(), frame.luma.end());
        bytes.append(frame.chroma.begin(), frame.chroma.end());
        reply.whole = 1;
    }
    reply.bytes = reply.whole ? bytes.size() : 0;
    return reply;
}

bool denoising(const Batch &batch)
{
    return batch.tuning != nullptr || batch.autoTuner != nullptr;
}

// A frame on its way: read, with a worker, or done and waiting for those
// before it; or the end of an item, which commits its output.
struct Pending {
    Request request{};
    bool end = false;
    bool done = false;
    int slot = -1;      // the shared slot that holds the frame, or -1
    Frame frame;        // else the frame read, denoised in place
    std::string bytes;  // or the output's bytes
    std::string notes;  // the library's lines of the frame, shown in the frames' order
    Reply reply{};
};

// The library's lines, one a line, as LibraryMessages::All shows them.
std::string joinLines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text.substr(0, kMaxNotes);
}

void showNotes(const std::string &notes)
{
    size_t start = 0;
    for (size_t end; (end = notes.find('\n', start)) != std::string::npos; start = end + 1) {
        fprintf(stderr, "E/HDR: %.*s\n", static_cast<int>(end - start), notes.data() + start);
    }
}

// Frames done with and free for the next: their memory is taken again as it
// is, without the page faults of fresh memory for every frame.
class FramePool {
  public:
    Frame take()
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (free_.empty()) {
            return Frame();
        }
        Frame frame = std::move(free_.back());
        free_.pop_back();
        return frame;
    }
    void give(Frame &&frame)
    {
        std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(std::move(frame));
    }

  private:
    std::mutex lock_;
    std::vector<Frame> free_;
};

// Slots of memory shared with the workers (mapped before they are forked),
// each a raw frame; taken and given back by any thread.
class Slots {
  public:
    Slots(size_t count, size_t bytes) : bytes_(bytes), count_(count)
    {
        void *region = mmap(nullptr, count * bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) {
            processingError(std::string("cannot map memory for the worker processes: ") + strerror(errno));
        }
        data_ = static_cast<uint8_t *>(region);
        for (size_t i = count; i > 0; --i) {
            free_.push_back(static_cast<int>(i - 1));
        }
    }
    ~Slots() { munmap(data_, count_ * bytes_); }
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;

    // A free slot. There are enough for every frame the batch holds at
    // once, so the wait is only for one on its way back.
    int take()
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return !free_.empty(); });
        const int slot = free_.back();
        free_.pop_back();
        return slot;
    }
    void give(int slot)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            free_.push_back(slot);
        }
        changed_.notify_one();
    }
    uint8_t *at(uint32_t slot) const { return data_ + static_cast<size_t>(slot) * bytes_; }
    size_t count() const { return count_; }

  private:
    uint8_t *data_;
    size_t bytes_, count_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> free_;
};

// ---- Where the work runs ----------------------------------------------------

class Runner {
  public:
    virtual ~Runner() = default;
    // Whether a frame can be handed out now.
    virtual bool idle() const = 0;
    // Hands out a frame (done when it returns, in this process).
    virtual void submit(Pending &pending) = 0;
    // Waits until at least one frame handed out is done.
    virtual void collect(std::map<uint64_t, Pending> &pending) = 0;
    // After the last frame: stops the sessions.
    virtual void finish() = 0;
    virtual bool switchedOff() const = 0;
};

class LocalRunner : public Runner {
  public:
    explicit LocalRunner(const Batch &batch) : batch_(batch)
    {
        if (denoising(batch)) {
            library_.emplace(batch.verbose);
        }
    }
    bool idle() const override { return true; }
    void submit(Pending &p) override
    {
        p.reply = runJob(batch_, p.request, p.frame, p.bytes, library_ ? &*library_ : nullptr);
        p.done = true;
    }
    void collect(std::map<uint64_t, Pending> &) override {}
    void finish() override
    {
        if (library_) {
            library_->finish();
        }
    }
    bool switchedOff() const override { return library_ && library_->switchedOff(); }

  private:
    const Batch &batch_;
    std::optional<Session> library_;
};

// Sends a reply, its payload and its notes.
bool sendReply(int channel, Reply reply, const void *payload, const std::string &notes)
{
    reply.notes = notes.size();
    return sendFull(channel, &reply, sizeof reply) && sendFull(channel, payload, reply.bytes) &&
           sendFull(channel, notes.data(), notes.size());
}

// A worker: its session, then one request after another until its channel
// closes. A frame that fails comes back as its failure's status and message.
// With
// --verbose the library's lines go back with each frame, for the parent to
// show in the frames' order; without, a failed call's lines are shown here.
[[noreturn]] void workerMain(int channel, const Batch &batch, const Slots *slots)
{
    try {
        std::optional<Session> library;
        std::string message;
        Reply hello{};
        hello.seq = kHello;
        try {
            if (denoising(batch)) {
                library.emplace(batch.verbose ? LibraryMessages::Collect : LibraryMessages::OnFailure);
                hello.width = library->switchedOff() ? 1 : 0;
            }
        } catch (const Failure &e) {
            hello.status = e.status;
            message = e.what();
        }
        const auto notes = [&] { return batch.verbose && library ? joinLines(library->takeMessages()) : std::string(); };
        message.resize(std::min<size_t>(message.size(), kMaxMessage));
        hello.bytes = message.size();
        if (!sendReply(channel, hello, message.data(), notes()) || hello.status != 0) {
            _exit(0);
        }
        Request request;
        Frame frame;
        std::string bytes;
        while (readFull(channel, &request, sizeof request)) {
            Reply reply{};
            try {
                uint8_t *slot = nullptr;
                if (request.pixels == Pixels::InSlot) {
                    if (slots == nullptr || request.slot >= slots->count()) {
                        processingError("a request for slot " + std::to_string(request.slot));
                    }
                    slot = slots->at(request.slot);
                } else if (request.pixels != Pixels::FromFile) {
                    processingError("a request without its pixels");
                }
                reply = runJob(batch, request, frame, bytes, library ? &*library : nullptr, slot);
            } catch (const Failure &e) {
                reply.status = e.status;
                message = e.what();
            } catch (const std::bad_alloc &) {
                reply.status = kExitProcessing;
                message = "out of memory";
            } catch (const std::exception &e) {
                reply.status = kExitProcessing;
                message = e.what();
            }
            reply.seq = request.seq;
            const void *payload = reply.whole ? static_cast<const void *>(bytes.data()) : nullptr;
            if (reply.status != 0) {
                message.resize(std::min<size_t>(message.size(), kMaxMessage));
                payload = message.data();
                reply.bytes = message.size();
            }
            if (!sendReply(channel, reply, payload, notes())) {
                break;
            }
        }
        if (library) {
            library->finish();
        }
    } catch (...) {
        // The parent sees the channel close and says so.
    }
    fflush(stderr);
    _exit(0);
}

// Puts back the default action of the signals whose handler this process
// set (the outputs' cleanup): a worker owns no output. Ignored signals stay
// ignored.
void defaultSignals()
{
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction now = {};
        if (sigaction(s, nullptr, &now) == 0 && now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL) {
            signal(s, SIG_DFL);
        }
    }
}

class Workers : public Runner {
  public:
    // `slots` (null without raw frames) are mapped already: the workers
    // share them.
    Workers(const Batch &batch, int count, Slots *slots) : batch_(batch), slots_(slots)
    {
        try {
            start(count);
        } catch (...) {
            stop();
            throw;
        }
    }

    ~Workers() override { stop(); }

    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    bool idle() const override
    {
        return std::any_of(held_.begin(), held_.end(), [](const auto &h) { return h.size() < kDepth; });
    }

    // To the worker that holds the fewest frames (a free one); a raw frame
    // read into this process's memory (from a stream) is copied into a slot
    // first.
    void submit(Pending &p) override
    {
        const size_t w = static_cast<size_t>(
            std::min_element(held_.begin(), held_.end(), [](const auto &a, const auto &b) { return a.size() < b.size(); }) -
            held_.begin());
        if (p.request.pixels == Pixels::InFrame) {
            p.slot = slots_->take();
            uint8_t *at = slots_->at(static_cast<uint32_t>(p.slot));
            memcpy(at, p.frame.luma.data(), p.frame.luma.size());
            memcpy(at + p.frame.luma.size(), p.frame.chroma.data(), p.frame.chroma.size());
            p.request.pixels = Pixels::InSlot;
        }
        if (p.request.pixels == Pixels::InSlot) {
            p.request.slot = static_cast<uint32_t>(p.slot);
        }
        if (!sendFull(channels_[w], &p.request, sizeof p.request)) {
            died(w, "as it was handed " + frameName(batch_.items[p.request.item], p.request.frame));
        }
        held_[w].push_back(p.request.seq);
    }

    void collect(std::map<uint64_t, Pending> &pending) override
    {
        // Every channel is watched: an idle worker that speaks or hangs up
        // has died.
        std::vector<pollfd> fds(channels_.size());
        for (size_t w = 0; w < channels_.size(); ++w) {
            fds[w] = pollfd{channels_[w], POLLIN, 0};
        }
        while (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR) {
                processingError(std::string("waiting for the worker processes: ") + strerror(errno));
            }
        }
        for (size_t w = 0; w < channels_.size(); ++w) {
            if (fds[w].revents == 0) {
                continue;
            }
            if (held_[w].empty()) {
                died(w, "between frames");
            }
            Pending &p = pending.at(held_[w].front());
            const std::string what = frameName(batch_.items[p.request.item], p.request.frame);
            Reply reply;
            if (!readFull(channels_[w], &reply, sizeof reply) || reply.seq != held_[w].front()) {
                died(w, "while it had " + what);
            }
            if (reply.status != 0) {
                const std::string message = receiveMessage(w, reply.bytes);
                showNotes(receiveNotes(w, reply.notes));
                throw Failure(reply.status, message);
            }
            if (!reply.whole && (reply.bytes != 0 || p.request.pixels != Pixels::InSlot)) {
                died(w, "after a reply of the wrong kind for " + what);
            }
            p.bytes.resize(reply.bytes);
            if (!readFull(channels_[w], p.bytes.data(), reply.bytes)) {
                died(w, "while it returned " + what);
            }
            p.notes = receiveNotes(w, reply.notes);
            p.reply = reply;
            p.done = true;
            held_[w].pop_front();
        }
    }

    void finish() override
    {
        finished_ = true;
        for (size_t w = 0; w < pids_.size(); ++w) {
            close(channels_[w]);  // the worker's end of its requests
            channels_[w] = -1;
        }
        for (pid_t &pid : pids_) {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
        }
    }

    bool switchedOff() const override { return switchedOff_; }

  private:
    // Frames a worker holds at once. One: a reply is small and answered
    // with the next frame at once, and every frame held ahead would be
    // another slot of memory to fault in (on a virtual machine, about a
    // millisecond per megabyte: more than a worker gains by not waiting).
    static constexpr size_t kDepth = 1;


    void start(int count)
    {
        // The children must not flush what this process has buffered.
        fflush(stdout);
        fflush(stderr);
        const pid_t parent = getpid();
        for (int i = 0; i < count; ++i) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                processingError(std::string("cannot start the worker processes: ") + strerror(errno));
            }
            const pid_t pid = fork();
            if (pid < 0) {
                const int error = errno;
                close(pair[0]);
                close(pair[1]);
                processingError(std::string("cannot start the worker processes: ") + strerror(error));
            }
            if (pid == 0) {
                close(pair[0]);
                for (int fd : channels_) {
                    close(fd);
                }
                // Killed with this process, however it ends; it may have ended already.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) {
                    _exit(0);
                }
                defaultSignals();
                workerMain(pair[1], batch_, slots_);
            }
            close(pair[1]);
            pids_.push_back(pid);
            channels_.push_back(pair[0]);
            held_.emplace_back();
        }
        for (size_t w = 0; w < pids_.size(); ++w) {
            Reply hello;
            if (!readFull(channels_[w], &hello, sizeof hello) || hello.seq != kHello) {
                died(w, "while it started");
            }
            const std::string message = receiveMessage(w, hello.bytes);
            const std::string notes = receiveNotes(w, hello.notes);
            if (hello.status != 0) {
                throw Failure(hello.status, message);
            }
            if (w == 0) {
                showNotes(notes);  // every worker's cnr_init says the same
            }
            switchedOff_ = hello.width != 0;
        }
    }

    // Kills the workers unless they finished; waits for them.
    void stop()
    {
        for (size_t w = 0; w < pids_.size(); ++w) {
            if (pids_[w] > 0 && !finished_) {
                kill(pids_[w], SIGKILL);
            }
            if (channels_[w] >= 0) {
                close(channels_[w]);
                channels_[w] = -1;
            }
        }
        for (pid_t &pid : pids_) {
            if (pid > 0) {
                int status;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                pid = -1;
            }
        }
    }

    std::string receiveText(size_t w, uint64_t bytes, uint64_t most)
    {
        std::string text(std::min(bytes, most), '\0');
        if (bytes > most || !readFull(channels_[w], text.data(), text.size())) {
            died(w, "as it reported");
        }
        return text;
    }
    std::string receiveMessage(size_t w, uint64_t bytes) { return receiveText(w, bytes, kMaxMessage); }
    std::string receiveNotes(size_t w, uint64_t bytes) { return receiveText(w, bytes, kMaxNotes); }

    // A worker that stopped answering: how it ended.
    [[noreturn]] void died(size_t w, const std::string &when)
    {
        const pid_t pid = pids_[w];
        close(channels_[w]);
        channels_[w] = -1;
        int status = 0;
        std::string how = "ended";
        pid_t waited;
        while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == pid) {
            pids_[w] = -1;
            if (WIFSIGNALED(status)) {
                how = "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                      ")";
            } else if (WIFEXITED(status)) {
                how = "ended with status " + std::to_string(WEXITSTATUS(status));
            }
        }
        processingError("worker process " + std::to_string(pid) + " " + how + " " + when +
                        "; the outputs not finished are not written");
    }

    const Batch &batch_;
    std::vector<pid_t> pids_;
    std::vector<int> channels_;
    Slots *slots_;
    std::vector<std::deque<uint64_t>> held_;  // the frames each worker holds, oldest first
    bool switchedOff_ = false;
    bool finished_ = false;
};

// ---- Reading and writing, in order ----------------------------------------

// The batch's frames, each with its request, in order.
class Source {
  public:
    virtual ~Source() = default;
    // The next frame, or the end of an item; nothing after the last item.
    virtual std::optional<Pending> next() = 0;
};

// Reads the items' frames in order, one at a time, and makes each frame's
// request, choosing a stream's tunings here, in order.
class Reader : public Source {
  public:
    Reader(const Batch &batch, FramePool &frames) : batch_(batch), pool_(frames) {}

    std::optional<Pending> next() override
    {
        if (item_ == batch_.items.size()) {
            return std::nullopt;
        }
        const BatchItem &item = batch_.items[item_];
        Pending p;
        p.frame = pool_.take();
        p.request.item = static_cast<uint32_t>(item_);
        p.request.choice = batch_.tuning != nullptr ? Choice::Fixed : Choice::None;
        if (isImage(item.inFormat)) {
            return nextImage(item, std::move(p));
        }
        if (!raw_) {
            raw_.emplace(item.input, *batch_.width, *batch_.height, item.inFormat);
            const size_t passed = item.first > 0 ? raw_->skip(item.first) : 0;
            if (passed < item.first) {
                refuseRange(item, passed);
            }
            if (batch_.autoTuner != nullptr) {
                // The stream smoothing starts at the first frame taken.
                batch_.autoTuner->startInput(!item.count || *item.count > 1);
            }
        }
        if ((item.count && taken_ == *item.count) || !raw_->next(p.frame)) {
            if (item.count ? taken_ < *item.count : (taken_ == 0 && item.first > 0)) {
                refuseRange(item, item.first + taken_);
            }
            return endOfItem(std::move(p));
        }
        if (isImage(item.outFormat) && taken_ > 0) {
            inputError(displayName(item.input, false) + " holds more than one frame; an image output holds one");
        }
        p.request.frame = static_cast<uint32_t>(item.first + taken_);
        ++taken_;
        p.request.pixels = Pixels::InFrame;
        if (batch_.autoTuner != nullptr) {
            const CnrTuning *chosen = batch_.autoTuner->choose(p.frame, frameName(item, p.request.frame));
            p.request.choice = chosen != nullptr ? Choice::Tables : Choice::Leave;
            if (chosen != nullptr) {
                p.request.tables = flatTuning(*chosen);
            }
        }
        return p;
    }

  private:
    // The next image of an image input: of a file, by its place in the file
    // (read by whoever does the work); of a stream, read and decoded here.
    Pending nextImage(const BatchItem &item, Pending p)
    {
        const std::string name = displayName(item.input, false);
        p.request.frame = static_cast<uint32_t>(item.first + taken_);
        if (batch_.autoTuner != nullptr) {
            p.request.choice = Choice::Own;
        }
        if (item.file) {
            if (taken_ == *item.count) {
                return endOfItem(std::move(p));
            }
            ++taken_;
            p.request.pixels = Pixels::FromFile;
            return p;
        }
        if (!images_) {
            images_.emplace(item.input, batch_.colour);
            for (size_t i = 0; i < item.first; ++i) {
                if (!images_->next(p.frame)) {
                    refuseRange(item, i);
                }
            }
            images_->takeNote();
        }
        if ((item.count && taken_ == *item.count) || !images_->next(p.frame)) {
            if (item.count ? taken_ < *item.count : (taken_ == 0 && item.first > 0)) {
                refuseRange(item, item.first + taken_);
            }
            return endOfItem(std::move(p));
        }
        if (isImage(item.outFormat) && taken_ > 0) {
            inputError(name + " holds more than one image; an image output holds one");
        }
        checkGivenSize(item.input, visibleWidth(p.frame), visibleHeight(p.frame), batch_.width, batch_.height);
        const std::string note = images_->takeNote();
        if (!note.empty()) {
            fprintf(stderr, "cnrtool: %s: %s\n", printable(name).c_str(), note.c_str());
        }
        if (!p.frame.alpha.empty() && item.outFormat != Format::Png && !alphaTold_) {
            alphaTold_ = true;
            fprintf(stderr, "cnrtool: %s: the alpha channel is dropped (%s holds none)\n", printable(name).c_str(),
                    formatName(item.outFormat));
        }
        ++taken_;
        p.request.pixels = Pixels::InFrame;
        return p;
    }

    Pending endOfItem(Pending p)
    {
        images_.reset();
        alphaTold_ = false;
        raw_.reset();
        taken_ = 0;
        ++item_;
        p.end = true;
        p.done = true;
        return p;
    }

    // A stream that ends, after `held` frames, before the frames --frames takes.
    [[noreturn]] void refuseRange(const BatchItem &item, size_t held)
    {
        inputError("--frames " + batch_.frames + ": " + displayName(item.input, false) + " holds " +
                   std::to_string(held) + " frame" + (held == 1 ? "" : "s"));
    }

    const Batch &batch_;
    FramePool &pool_;
    size_t item_ = 0;
    size_t taken_ = 0;
    std::optional<RawReader> raw_;
    std::optional<ImageReader> images_;
    bool alphaTold_ = false;
};

// The frames of a batch whose inputs are all files, read ahead on threads
// of their own beside the workers (reading a frame, and with --tuning auto
// estimating its noise, costs about as much as the workers' share of
// denoising it) and handed out in order. A frame's estimate needs no other
// frame, so the threads make them in any order; the tuning a stream's
// smoothing gives is chosen as the frames are handed out, in their order.
class FileReaders : public Source {
  public:
    FileReaders(const Batch &batch, Slots *slots, int threads) : batch_(batch), slots_(slots)
    {
        for (const BatchItem &item : batch.items) {
            starts_.push_back(jobs_);
            jobs_ += *item.count + 1;  // its frames and its end
        }
        files_.assign(batch.items.size(), -1);
        ahead_ = aheadFor(threads);
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { loop(); });
        }
    }

    ~FileReaders() override
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        for (std::thread &t : threads_) {
            t.join();
        }
        for (int fd : files_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    FileReaders(const FileReaders &) = delete;
    FileReaders &operator=(const FileReaders &) = delete;

    // A failure comes after the frames read before it.
    std::optional<Pending> next() override
    {
        Entry e;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (handed_ == jobs_) {
                return std::nullopt;
            }
            changed_.wait(hold, [this] { return ready_.count(handed_) > 0; });
            e = std::move(ready_.at(handed_));
            ready_.erase(handed_++);
        }
        changed_.notify_all();
        if (e.error) {
            std::rethrow_exception(e.error);
        }
        Pending &p = e.pending;
        const BatchItem &item = batch_.items[p.request.item];
        if (p.end) {
            std::lock_guard<std::mutex> hold(lock_);
            if (files_[p.request.item] >= 0) {
                close(files_[p.request.item]);
                files_[p.request.item] = -1;
            }
        } else if (batch_.autoTuner != nullptr && !isImage(item.inFormat)) {
            if (p.request.frame == item.first) {
                // The stream smoothing starts at the first frame taken.
                batch_.autoTuner->startInput(*item.count > 1);
            }
            const CnrTuning *chosen = batch_.autoTuner->choose(e.estimate, e.profile, item.inFormat,
                                                              frameName(item, p.request.frame));
            p.request.choice = chosen != nullptr ? Choice::Tables : Choice::Leave;
            if (chosen != nullptr) {
                p.request.tables = flatTuning(*chosen);
            }
        }
        return std::move(p);
    }

    // The most frames read ahead (each in a slot) with `threads` readers:
    // one a thread, and one ready.
    static size_t aheadFor(int threads) { return static_cast<size_t>(threads) + 1; }

  private:
    struct Entry {
        Pending pending;
        CnrNoiseEstimate estimate{};
        CnrNoiseProfile profile{};
        std::exception_ptr error;
    };

    void loop()
    {
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [this] { return closing_ || claimed_ == jobs_ || claimed_ < handed_ + ahead_; });
                if (closing_ || claimed_ == jobs_) {
                    return;
                }
                index = claimed_++;
            }
            Entry e;
            try {
                make(index, e);
            } catch (...) {
                e.error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                ready_.emplace(index, std::move(e));
            }
            changed_.notify_all();
        }
    }

    // Job `index`: a frame of an item (read, and estimated for the auto
    // tuner), or the item's end.
    void make(size_t index, Entry &e)
    {
        const size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), index) - starts_.begin()) - 1;
        const BatchItem &item = batch_.items[i];
        const size_t k = index - starts_[i];
        Pending &p = e.pending;
        p.request.item = static_cast<uint32_t>(i);
        p.request.frame = static_cast<uint32_t>(item.first + k);
        p.request.choice = batch_.tuning != nullptr ? Choice::Fixed : Choice::None;
        if (k == *item.count) {
            p.end = true;
            p.done = true;
            return;
        }
        if (isImage(item.inFormat)) {
            p.request.pixels = Pixels::FromFile;
            if (batch_.autoTuner != nullptr) {
                p.request.choice = Choice::Own;
            }
            return;
        }
        // Read straight into a slot, where its worker denoises it and the
        // writer writes it from.
        p.request.pixels = Pixels::InSlot;
        const int w = *batch_.width, h = *batch_.height;
        p.frame.width = w;
        p.frame.height = h;
        p.frame.layout = item.inFormat;
        p.slot = slots_->take();
        uint8_t *at = slots_->at(static_cast<uint32_t>(p.slot));
        const size_t bytes = rawFrameBytes(w, h);
        if (!readAt(file(i), at, bytes, static_cast<off_t>(p.request.frame * bytes))) {
            inputError(displayName(item.input, false) + ": the input ends inside frame " +
                       std::to_string(p.request.frame + 1));
        }
        if (batch_.autoTuner != nullptr) {
            const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
            e.estimate = estimatePlanes(at, at + luma, w, h, frameName(item, p.request.frame), &e.profile,
                                        batch_.colour.range);
        }
    }

    // The item's file, opened by its first frame's reader.
    int file(size_t item)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (files_[item] < 0) {
            files_[item] = open(batch_.items[item].input.c_str(), O_RDONLY | O_CLOEXEC);
            if (files_[item] < 0) {
                inputError(displayName(batch_.items[item].input, false) + ": " + strerror(errno));
            }
        }
        return files_[item];
    }

    // All `bytes` at `offset`; false when the file ends first.
    static bool readAt(int fd, uint8_t *data, size_t bytes, off_t offset)
    {
        while (bytes > 0) {
            const ssize_t n = pread(fd, data, bytes, offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                inputError(std::string("read error: ") + strerror(errno));
            }
            if (n == 0) {
                return false;
            }
            data += n;
            bytes -= static_cast<size_t>(n);
            offset += n;
        }
        return true;
    }

    const Batch &batch_;
    Slots *slots_;                // for raw frames
    std::vector<size_t> starts_;  // each item's first job
    size_t jobs_ = 0;
    std::vector<int> files_;      // each item's file, -1 when not open
    size_t ahead_;
    std::mutex lock_;
    std::condition_variable changed_;
    size_t claimed_ = 0, handed_ = 0;
    bool closing_ = false;
    std::map<size_t, Entry> ready_;
    std::vector<std::thread> threads_;
};

// Writes the frames, in order, into their outputs; an output is opened at
// its item's first frame (the first item's at once) and committed at its
// end. With workers it runs on a thread of its own, since writing a frame
// costs about as much as the workers' share of denoising it.
class Writer {
  public:
    Writer(const Batch &batch, Progress &progress, FramePool &frames, Slots *slots, bool threaded)
        : batch_(batch), progress_(progress), pool_(frames), slots_(slots)
    {
        open(0);
        if (threaded) {
            thread_ = std::thread([this] { loop(); });
        }
    }

    ~Writer()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                closing_ = true;
                queue_.clear();
            }
            changed_.notify_all();
            thread_.join();
        }
    }

    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // The next frame in order, or its item's end.
    void put(Pending &&p)
    {
        if (!thread_.joinable()) {
            write(p);
            return;
        }
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return queue_.size() < kQueued || error_; });
        if (error_) {
            std::rethrow_exception(error_);
        }
        queue_.push_back(std::move(p));
        changed_.notify_all();
    }

    // Waits for the frames put to be written.
    void finish()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                closing_ = true;
            }
            changed_.notify_all();
            thread_.join();
            if (error_) {
                std::rethrow_exception(error_);
            }
        }
    }

    size_t frames() const { return frames_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Frames queued, and the one being written.
    static constexpr size_t kQueued = 2, kHeld = kQueued + 1;

  private:
    void loop()
    {
        for (;;) {
            Pending p;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [this] { return !queue_.empty() || closing_; });
                if (queue_.empty()) {
                    return;
                }
                p = std::move(queue_.front());
                queue_.pop_front();
            }
            changed_.notify_all();
            try {
                write(p);
            } catch (...) {
                std::lock_guard<std::mutex> hold(lock_);
                error_ = std::current_exception();
                queue_.clear();
                changed_.notify_all();
                return;
            }
        }
    }

    // Opens an item's output. A raw output of a known size in a regular
    // file has its blocks allocated at once: on ext4 a frame's write then
    // costs a third of one that allocates as it goes, and a disk too full
    // for the output says so before any work.
    void open(size_t item)
    {
        const BatchItem &it = batch_.items[item];
        out_.emplace(it.output);
        outItem_ = item;
        struct stat st;
        const int fd = fileno(out_->file());
        if (isImage(it.inFormat) || isImage(it.outFormat) || !it.count || out_->file() == stdout || fstat(fd, &st) != 0 ||
            !S_ISREG(st.st_mode)) {
            return;
        }
        const off_t bytes = static_cast<off_t>(*it.count * rawFrameBytes(*batch_.width, *batch_.height));
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes) != 0 && errno == ENOSPC) {
            processingError(out_->name() + ": write failed: " + strerror(errno));
        }
    }

    void write(Pending &p)
    {
        const size_t item = p.request.item;
        if (!out_ || outItem_ != item) {
            out_.reset();
            open(item);
        }
        if (p.end) {
            out_->commit();
            out_.reset();
            return;
        }
        FILE *file = out_->file();
        const BatchItem &it = batch_.items[item];
        if (p.reply.whole || p.slot >= 0) {
            const uint8_t *data = reinterpret_cast<const uint8_t *>(p.bytes.data());
            size_t size = p.bytes.size();
            if (!p.reply.whole) {
                // The raw frame in its slot, its chroma pairs swapped for the other layout.
                uint8_t *at = slots_->at(static_cast<uint32_t>(p.slot));
                const size_t luma = static_cast<size_t>(p.frame.width) * static_cast<size_t>(p.frame.height);
                if (it.outFormat != it.inFormat) {
                    for (size_t i = luma; i + 1 < luma + luma / 2; i += 2) {
                        std::swap(at[i], at[i + 1]);
                    }
                }
                data = at;
                size = luma + luma / 2;
            }
            if (fwrite(data, 1, size, file) != size) {
                processingError(out_->name() + ": write failed: " + strerror(errno));
            }
        } else {
            convertLayout(p.frame, it.outFormat);
            writeRaw(file, out_->name(), p.frame);
        }
        if (file == stdout) {
            fflush(stdout);
        }
        ++frames_;
        width_ = p.reply.width;
        height_ = p.reply.height;
        progress_.update(frames_);
        if (p.slot >= 0) {
            slots_->give(p.slot);
        }
        pool_.give(std::move(p.frame));
    }

    const Batch &batch_;
    Progress &progress_;
    FramePool &pool_;
    Slots *slots_;
    std::optional<Output> out_;
    size_t outItem_ = 0;
    size_t frames_ = 0;
    int width_ = 0, height_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Pending> queue_;
    bool closing_ = false;
    std::exception_ptr error_;
};

}  // namespace

void checkGivenSize(const std::string &input, int width, int height, const std::optional<int> &givenWidth,
                  const std::optional<int> &givenHeight)
{
    const int w = givenWidth.value_or(width), h = givenHeight.value_or(height);
    if (w != width || h != height) {
        inputError(displayName(input, false) + ": the image is " + std::to_string(width) + "x" + std::to_string(height) +
                   ", not the " + std::to_string(w) + "x" + std::to_string(h) + " given");
    }
}

BatchResult runBatch(const Batch &batch, Progress &progress)
{
    // Threads that read and estimate files beside the workers.
    constexpr int kReaders = 3;
    // No more workers than frames.
    size_t frames = 0;
    bool known = true, files = true, stream = false;
    for (const BatchItem &item : batch.items) {
        known = known && item.count.has_value();
        files = files && item.file;
        // Images on a stream are decoded as they are read, in this process.
        stream = stream || (isImage(item.inFormat) && !item.file);
        frames += item.count.value_or(0);
    }
    const int processes = stream ? 1
                          : known ? static_cast<int>(std::min<size_t>(static_cast<size_t>(batch.jobs), frames))
                                  : batch.jobs;
    // Frames handed out and not yet written: one per worker, and two done
    // that wait for those before them. In this process, one: read, denoise,
    // write.
    const uint64_t window = processes > 1 ? static_cast<uint64_t>(processes) + 2 : 1;
    // Raw frames go to the workers in shared slots: enough for every frame
    // held at once (read ahead, handed out, the next one, being written).
    std::unique_ptr<Slots> slots;
    const bool raw = std::any_of(batch.items.begin(), batch.items.end(),
                                 [](const BatchItem &item) { return !isImage(item.inFormat); });
    if (processes > 1 && raw) {
        slots = std::make_unique<Slots>(FileReaders::aheadFor(kReaders) + window + 1 + Writer::kHeld,
                                        rawFrameBytes(*batch.width, *batch.height));
    }
    std::unique_ptr<Runner> runner;
    if (processes > 1) {
        runner = std::make_unique<Workers>(batch, processes, slots.get());
    } else {
        runner = std::make_unique<LocalRunner>(batch);
    }
    FramePool spare;
    Writer writer(batch, progress, spare, slots.get(), processes > 1);
    // Beside workers, files are read on threads of their own; a stream is
    // read here, whose reads may wait for the next frame.
    std::unique_ptr<Source> source;
    if (processes > 1 && known && files) {
        source = std::make_unique<FileReaders>(batch, slots.get(), kReaders);
    } else {
        source = std::make_unique<Reader>(batch, spare);
    }

    std::map<uint64_t, Pending> pending;
    std::optional<Pending> prepared;
    bool more = true;
    uint64_t issued = 0, written = 0;
    double seconds = 0;
    for (;;) {
        if (!prepared && more && issued - written < window) {
            prepared = source->next();
            more = prepared.has_value();
        }
        const auto ready = [&] { return !pending.empty() && pending.begin()->first == written && pending.begin()->second.done; };
        if (prepared && (prepared->end || runner->idle())) {
            prepared->request.seq = issued;
            Pending &p = pending.emplace(issued++, std::move(*prepared)).first->second;
            prepared.reset();
            if (!p.end) {
                runner->submit(p);
            }
        } else if (!pending.empty() && !ready()) {
            runner->collect(pending);
        } else if (pending.empty() && !prepared && !more) {
            break;
        }
        while (ready()) {
            showNotes(pending.begin()->second.notes);
            seconds += pending.begin()->second.reply.seconds;
            writer.put(std::move(pending.begin()->second));
            pending.erase(pending.begin());
            ++written;
        }
    }
    writer.finish();
    runner->finish();

    BatchResult result;
    result.frames = writer.frames();
    result.width = writer.width();
    result.height = writer.height();
    result.denoiserSeconds = seconds;
    result.switchedOff = runner->switchedOff();
    result.workers = processes > 1 ? processes : 0;
    return result;
}

}  // namespace cnrtool
