// SPDX-License-Identifier: BSD-2-Clause
#include "platform/program_copy.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__ANDROID__)

// Android's dynamic linker refuses COPY relocations (every program there is
// position-independent and reads a library's variables through its global
// offset table): no program has a copy.
void *cnrProgramCopy(const char *, size_t)
{
    return nullptr;
}

#else

#include <elf.h>
#include <link.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kCopyRelocation = R_X86_64_COPY;
#elif defined(__aarch64__)
constexpr unsigned kCopyRelocation = R_AARCH64_COPY;
#elif defined(__arm__)
constexpr unsigned kCopyRelocation = R_ARM_COPY;
#elif defined(__i386__)
constexpr unsigned kCopyRelocation = R_386_COPY;
#else
#define CNR_NO_COPY_RELOCATION 1
#endif

// The type and the symbol of a relocation's info word.
#if defined(__LP64__)
constexpr unsigned long relocationType(unsigned long info) { return ELF64_R_TYPE(info); }
constexpr unsigned long relocationSymbol(unsigned long info) { return ELF64_R_SYM(info); }
#else
constexpr unsigned long relocationType(unsigned long info) { return ELF32_R_TYPE(info); }
constexpr unsigned long relocationSymbol(unsigned long info) { return ELF32_R_SYM(info); }
#endif

struct Search {
    const char *name;
    size_t size;
    void *copy;
};

#if !defined(CNR_NO_COPY_RELOCATION)

// The program's dynamic section as the loader left it: glibc adds the load
// address to the pointers of a writable section (all but MIPS and RISC-V,
// whose section is read-only), other loaders leave the link-time values.
bool dynamicRelocated(const ElfW(Phdr) &dynamic)
{
#if defined(__GLIBC__) && !defined(__mips__) && !defined(__riscv)
    return (dynamic.p_flags & PF_W) != 0;
#else
    (void)dynamic;
    return false;
#endif
}

template <typename Rel>
void findCopy(const Rel *table, size_t bytes, size_t entry, const ElfW(Sym) *symbols, const char *names,
              ElfW(Addr) base, Search *search)
{
    if (table == nullptr || entry == 0) {
        return;
    }
    for (size_t offset = 0; offset + entry <= bytes; offset += entry) {
        const Rel &r = *reinterpret_cast<const Rel *>(reinterpret_cast<const char *>(table) + offset);
        if (relocationType(r.r_info) != kCopyRelocation) {
            continue;
        }
        const ElfW(Sym) &s = symbols[relocationSymbol(r.r_info)];
        if (s.st_size == search->size && strcmp(names + s.st_name, search->name) == 0) {
            search->copy = reinterpret_cast<void *>(base + r.r_offset);
            return;
        }
    }
}

// Called for the program first (then for each library, which it stops).
int onProgram(dl_phdr_info *info, size_t, void *data)
{
    Search *search = static_cast<Search *>(data);
    const ElfW(Phdr) *dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            dynamic = &info->dlpi_phdr[i];
        }
    }
    if (dynamic == nullptr) {
        return 1;  // a static program: no copies
    }
    const ElfW(Addr) base = info->dlpi_addr;
    const ElfW(Addr) adjust = dynamicRelocated(*dynamic) ? 0 : base;
    ElfW(Addr) rela = 0, rel = 0, symtab = 0, strtab = 0;
    size_t relaBytes = 0, relaEntry = 0, relBytes = 0, relEntry = 0;
    for (const ElfW(Dyn) *d = reinterpret_cast<const ElfW(Dyn) *>(base + dynamic->p_vaddr); d->d_tag != DT_NULL;
         ++d) {
        switch (d->d_tag) {
        case DT_RELA: rela = d->d_un.d_ptr + adjust; break;
        case DT_RELASZ: relaBytes = d->d_un.d_val; break;
        case DT_RELAENT: relaEntry = d->d_un.d_val; break;
        case DT_REL: rel = d->d_un.d_ptr + adjust; break;
        case DT_RELSZ: relBytes = d->d_un.d_val; break;
        case DT_RELENT: relEntry = d->d_un.d_val; break;
        case DT_SYMTAB: symtab = d->d_un.d_ptr + adjust; break;
        case DT_STRTAB: strtab = d->d_un.d_ptr + adjust; break;
        default: break;
        }
    }
    if (symtab == 0 || strtab == 0) {
        return 1;
    }
    const ElfW(Sym) *symbols = reinterpret_cast<const ElfW(Sym) *>(symtab);
    const char *names = reinterpret_cast<const char *>(strtab);
    findCopy(reinterpret_cast<const ElfW(Rela) *>(rela), relaBytes, relaEntry, symbols, names, base, search);
    if (search->copy == nullptr) {
        findCopy(reinterpret_cast<const ElfW(Rel) *>(rel), relBytes, relEntry, symbols, names, base, search);
    }
    return 1;
}

#endif

}  // namespace

void *cnrProgramCopy(const char *name, size_t size)
{
    Search search{name, size, nullptr};
#if !defined(CNR_NO_COPY_RELOCATION)
    dl_iterate_phdr(onProgram, &search);
#endif
    return search.copy;
}

#endif
