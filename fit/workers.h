// SPDX-License-Identifier: BSD-2-Clause
// The worker processes of `cnrtool tuning fit`: the library denoises one
// frame at a time per process, so a fit forks workers that each denoise a
// requested pair with a requested tuning and reply with its score, over a
// pair of pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "cnr_desk.h"
#include "pairs.h"

namespace cnrtool {

// The chroma PSNR (or SSIM) of `test` against `reference`.
double score(const Frame &reference, const Frame &test, bool ssim);

// One denoising job: a pair and the tables of a tuning (the 64 range
// entries the filter reads).
struct Request {
    uint32_t pair;
    FlatTuning tuning;
};

struct Reply {
    int32_t status;  // 0, or -1 when the denoiser failed
    double score;
};

Request requestFor(uint32_t pair, const CnrTuning &t);

// `count` workers over `pairs`, started at once (a processing error when
// they cannot be); they end with the object, which waits for them.
class Workers {
  public:
    Workers(int count, const std::vector<Pair> &pairs, bool ssim);
    ~Workers();

    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // Runs every request; the replies in the requests' order.
    std::vector<Reply> run(const std::vector<Request> &requests);

  private:
    std::vector<pid_t> pids_;
    std::vector<int> toChild_, fromChild_;
};

// A fit measures what the library does to the frames: refused when its
// switch has turned denoising off (every tuning would score the noisy
// frames). The library runs in this process only for the test, and has
// stopped before the workers start.
void refuseSwitchedOff();

}  // namespace cnrtool
