// SPDX-License-Identifier: BSD-2-Clause
// Where the running program keeps its own copy of one of the library's
// exported variables, if it has one.
//
// A program whose code reads a shared library's variable at a fixed offset
// (non-PIC code, or an x86-64 PIE from GCC, which assumes that every variable
// it reads is its own) has the linker reserve room for the variable in the
// program itself, with a COPY relocation: at load time the dynamic linker
// copies the library's initial value there, and from then on that copy is
// the variable for the whole process (every other reference is bound to it).
#pragma once

#include <stddef.h>

// The address of the program's COPY-relocated copy of the variable `name` of
// `size` bytes, or null when the program has none (it then reads the
// library's own variable, through its global offset table). A definition of
// the program's own that merely has the same name, of whatever type, is no
// copy and is never returned. Reads the program's dynamic relocations once
// per call; safe before main (from a constructor).
void *cnrProgramCopy(const char *name, size_t size);
