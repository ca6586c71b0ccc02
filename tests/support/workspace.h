// SPDX-License-Identifier: BSD-2-Clause
// Stripe workspaces for kernel tests: made by allocMemory, filled with seeded
// random values, and compared whole (every buffer of the block) between a
// kernel and its reference.
#pragma once

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "cnr_kernels.h"
#include "pipeline/workspace.h"

namespace cnrtest {

class Workspace {
public:
    Workspace(int width, int rows);
    ~Workspace();
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    WltLayers *layers() { return &layers_; }
    int16_t *buffers() const;        // the first buffer (mirror[0])
    size_t elements() const { return elements_; }
    int16_t width(int k) const { return layers_.width[k]; }
    int16_t height(int k) const { return layers_.height[k]; }

    // Every buffer element uniform in [lo, hi].
    void fill(std::mt19937 &rng, int lo, int hi);
    // One band (w x h of layer k) uniform in [lo, hi].
    void fillBand(int16_t *band, int k, std::mt19937 &rng, int lo, int hi);
    void copyFrom(const Workspace &other);  // same geometry

    // Empty when both blocks hold the same buffers; otherwise where they first differ.
    std::string diff(const Workspace &other) const;

private:
    WltLayers layers_{};
    size_t elements_ = 0;
};

// The name of the buffer holding element `index` of a block, as "ll[2] row 3 elem 5".
std::string describeElement(const WltLayers &layers, size_t index);

}  // namespace cnrtest

namespace cnrtest {
// Empty when `a` and `b` hold the same values outside the named buffers
// ("ll[1]", "mirror[2]", ...); otherwise the first difference found.
std::string diffOutside(const Workspace &a, const Workspace &b, const std::vector<std::string> &writable);
}  // namespace cnrtest
