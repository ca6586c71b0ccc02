// SPDX-License-Identifier: BSD-2-Clause
#include "support/workspace.h"

#include <string.h>

#include <stdexcept>

namespace cnrtest {

Workspace::Workspace(int width, int rows)
{
    // A constructor that throws gets no destructor call, so freeMemory runs only after a
    // successful allocMemory.
    if (allocMemory(width, rows, &layers_) != 0) {
        throw std::runtime_error("allocMemory failed");
    }
    elements_ = static_cast<size_t>(wltElementCount(layers_.width, layers_.height));
}

Workspace::~Workspace()
{
    freeMemory(&layers_);
}

// The whole workspace is treated as one run of elements_ values starting at mirror[0]; fill,
// copyFrom and diff all rely on that.
int16_t *Workspace::buffers() const
{
    return layers_.mirror[0];
}

void Workspace::fill(std::mt19937 &rng, int lo, int hi)
{
    std::uniform_int_distribution<int> dist(lo, hi);
    int16_t *b = buffers();
    for (size_t i = 0; i < elements_; ++i) {
        b[i] = static_cast<int16_t>(dist(rng));
    }
}

// Both bounds are inclusive and must fit int16_t. The count uses the plain layer size, without the
// extra 8 columns and 4 rows of a mirror buffer.
void Workspace::fillBand(int16_t *band, int k, std::mt19937 &rng, int lo, int hi)
{
    std::uniform_int_distribution<int> dist(lo, hi);
    const int n = layers_.width[k] * layers_.height[k];
    for (int i = 0; i < n; ++i) {
        band[i] = static_cast<int16_t>(dist(rng));
    }
}

void Workspace::copyFrom(const Workspace &other)
{
    // The copy length is this workspace's own total, so the other one must hold just as many
    // elements.
    if (other.elements_ != elements_) {
        throw std::runtime_error("workspace geometry differs");
    }
    memcpy(buffers(), other.buffers(), elements_ * sizeof(int16_t));
}

// Reports the first difference only; an empty string means the buffers are equal.
std::string Workspace::diff(const Workspace &other) const
{
    const int16_t *a = buffers();
    const int16_t *b = other.buffers();
    for (size_t i = 0; i < elements_; ++i) {
        if (a[i] != b[i]) {
            return describeElement(layers_, i) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
        }
    }
    return {};
}

std::string describeElement(const WltLayers &layers, size_t index)
{
    const int16_t *base = layers.mirror[0];
    struct Named {
        const char *name;
        int16_t **bands;
    } names[] = {{"mirror", layers.mirror}, {"ll", layers.ll}, {"hl", layers.hl}, {"lh", layers.lh}, {"hh", layers.hh}};
    const int16_t *p = base + index;
    for (int k = 0; k < kLayers; ++k) {
        for (const Named &n : names) {
            // A mirror buffer is 8 elements wider and 4 rows taller than its layer. For a layer 16
            // wide the row length is 24, so offset 50 is row 2, elem 2.
            const int w = layers.width[k] + (n.bands == layers.mirror ? 8 : 0);
            const int h = layers.height[k] + (n.bands == layers.mirror ? 4 : 0);
            const int16_t *start = n.bands[k];
            if (p >= start && p < start + w * h) {
                const long off = p - start;
                return std::string(n.name) + "[" + std::to_string(k) + "] row " + std::to_string(off / w) + " elem " +
                       std::to_string(off % w);
            }
        }
    }
    return "element " + std::to_string(index);
}

}  // namespace cnrtest

namespace cnrtest {

std::string diffOutside(const Workspace &a, const Workspace &b, const std::vector<std::string> &writable)
{
    const int16_t *x = a.buffers();
    const int16_t *y = b.buffers();
    // The copied struct still points into a's buffers, so the address comparisons in
    // describeElement hold.
    WltLayers layers = *const_cast<Workspace &>(a).layers();
    for (size_t i = 0; i < a.elements(); ++i) {
        if (x[i] == y[i]) {
            continue;
        }
        const std::string where = describeElement(layers, i);
        // Cuts "hl[2] row 3 elem 5" down to "hl[2]". Without a bracket, find returns npos, adding
        // 1 wraps to 0 and the name is empty, so an element outside the known bands matches no
        // named buffer.
        const std::string buffer = where.substr(0, where.find(']') + 1);
        bool allowed = false;
        for (const std::string &name : writable) {
            allowed = allowed || name == buffer;
        }
        if (!allowed) {
            return where + ": " + std::to_string(x[i]) + " vs " + std::to_string(y[i]);
        }
    }
    return {};
}

}  // namespace cnrtest
