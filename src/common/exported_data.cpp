// SPDX-License-Identifier: BSD-2-Clause
// The exported variables and where the library keeps them.
//
// Functions: the library is linked with -Bsymbolic-functions, so its calls of
// its own exported functions (filter, shrinkage, pool_add_worker, ...) are
// bound to its own definitions at link time; a program's function of the same
// name is never called by it.
//
// Data: the storage of each variable is the library's own, under a hidden name
// that nothing outside can bind to, and the exported name is an alias of it:
// one object, which a program that reads the variable through its global
// offset table (PIC code, and what the NDK's clang makes of any program)
// reads directly. Two kinds of program need more thought:
//
//  - A program that defines a symbol of the same name for its own purposes
//    (`double pool;`, a function `pool()`): the dynamic linker binds every
//    dynamic reference of the name to the program's, but the library makes
//    none, so neither side sees the other.
//  - A program that reads the variable at a fixed offset: non-PIC code, and
//    GCC's PIE on x86-64 (Debian's default there), which assume a variable is
//    the program's own. The linker then gives the program a copy of it, which
//    the dynamic linker fills with our initial value through a COPY
//    relocation; from then on the program's code reads the copy and nothing
//    else. Were the library to stay with its own storage (as -Bsymbolic
//    would bind it), that program would read the initial values for ever
//    (`pool` null after cnr_init). So at load time the library looks for a
//    COPY relocation of exactly this name in the program and, if there is
//    one, keeps the variable in the copy, as the dynamic linker's own binding
//    has it: the program reads, and may write, the library's variable as
//    before. A same-named definition of the program's own has no such
//    relocation and is never touched.
//
// Neither costs anything per frame: a place is one pointer, fixed before
// main. The other designs considered: -Bsymbolic (binds the data as well)
// leaves copy-relocated programs with stale values; mirroring each write into
// the program's copy would keep those programs reading right values, but
// drop what they write (the stripe count that cnr_function reads).
#include "common/exported_data.h"

#include "platform/program_copy.h"

extern "C" {
// The storage, hidden like everything the library does not export.
CnrPool *cnr_pool_storage = nullptr;
int cnr_thread_num_storage = 2;
}

// The exported names of that storage.
extern "C" CNR_API CnrPool *pool __attribute__((alias("cnr_pool_storage")));
extern "C" CNR_API int cnr_thread_num __attribute__((alias("cnr_thread_num_storage")));

CnrPool **cnrPoolPlace = &cnr_pool_storage;
int *cnrThreadNumPlace = &cnr_thread_num_storage;

namespace {

// Runs when the library is loaded, after the dynamic linker has made the
// program's copies and before anything can call the library (its users'
// constructors run after it; in a static program there are no copies).
__attribute__((constructor)) void findProgramCopies()
{
    if (void *copy = cnrProgramCopy("pool", sizeof(CnrPool *))) {
        cnrPoolPlace = static_cast<CnrPool **>(copy);
    }
    if (void *copy = cnrProgramCopy("cnr_thread_num", sizeof(int))) {
        cnrThreadNumPlace = static_cast<int *>(copy);
    }
}

}  // namespace
