// SPDX-License-Identifier: BSD-2-Clause
#include "cnrtool.h"

// The value that run returns becomes the process's exit status.
int main(int argc, char **argv)
{
    return cnrtool::run(argc, argv);
}
