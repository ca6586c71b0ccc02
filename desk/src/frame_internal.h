// SPDX-License-Identifier: BSD-2-Clause
// What the frame and image readers of the desk library share, beyond
// cnr_desk.h.
#pragma once

#include <stdio.h>

#include <optional>
#include <string>

#include "cnr_desk.h"

namespace cnrdesk {

// fread, served first from the bytes inputFormatOf held back from standard
// input.
size_t readInput(FILE *file, void *buffer, size_t bytes);
// PNG or JPEG by the first bytes of data; nullopt for anything else.
std::optional<Format> imageSignature(const uint8_t *data, size_t size);
// readWhole; with `image`, reading stops as soon as the first bytes are
// not a PNG or JPEG signature.
std::string readBounded(const std::string &path, const std::string &what, size_t limit, bool image);
std::string megabytes(size_t bytes);

}  // namespace cnrdesk
