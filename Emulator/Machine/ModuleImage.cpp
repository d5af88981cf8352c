#include "Machine/ModuleImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <link.h>
#include <stdexcept>
#include <unordered_map>

#ifndef ZULD_MODULE_FILE
#define ZULD_MODULE_FILE "ZuldMovraSmm.so"
#endif

namespace emu {

namespace {

// Only compared, never dereferenced; null means the module is free.
const void *gOwner = nullptr;

// Half-open: High is the first address past the range.
struct Range {
  uint64_t Low;
  uint64_t High;
};

// Base is the input by which Visit recognises the module; the other fields are its results.
struct Search {
  uint64_t Base;
  bool Found;
  std::vector<Range> Writable;
  std::vector<Range> Relro;
  uint64_t Low;
  uint64_t High;
};

// Called by dl_iterate_phdr for each loaded object: returning 0 moves on to the next, anything
// else stops the walk.
int Visit(struct dl_phdr_info *Info, size_t, void *Data) {
  Search *S = static_cast<Search *>(Data);
  if (uint64_t(Info->dlpi_addr) != S->Base || S->Found) {
    return 0;
  }
  S->Found = true;
  S->Low = ~uint64_t(0);
  S->High = 0;
  for (int N = 0; N < Info->dlpi_phnum; ++N) {
    const ElfW(Phdr) &P = Info->dlpi_phdr[N];
    uint64_t Low = Info->dlpi_addr + P.p_vaddr;
    // The size in memory, not in the file, so zero-initialised data is covered too.
    uint64_t High = Low + P.p_memsz;
    if (P.p_type == PT_LOAD) {
      S->Low = std::min(S->Low, Low);
      S->High = std::max(S->High, High);
      if ((P.p_flags & PF_W) != 0) {
        S->Writable.push_back(Range{Low, High});
      }
    } else if (P.p_type == PT_GNU_RELRO) {
      S->Relro.push_back(Range{Low, High});
    }
  }
  return 1;
}

// The sections of a profile build's counters (clang's -fprofile-instr-generate),
// read from the file's section headers: they must keep counting across
// machines, so the data put back per machine leaves them out.
std::vector<Range> ProfileCounters(const std::string &Path, uint64_t Base) {
  std::vector<Range> Out;
  std::ifstream File(Path, std::ios::binary);
  ElfW(Ehdr) Header{};
  // A file that cannot be read or does not fit this layout yields an empty list, and then nothing
  // is held back as counters.
  if (!File.read(reinterpret_cast<char *>(&Header), sizeof Header) || std::memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0 ||
      Header.e_shentsize != sizeof(ElfW(Shdr)) || Header.e_shnum == 0 || Header.e_shstrndx >= Header.e_shnum) {
    return Out;
  }
  std::vector<ElfW(Shdr)> Sections(Header.e_shnum);
  File.seekg(std::streamoff(Header.e_shoff));
  if (!File.read(reinterpret_cast<char *>(Sections.data()), std::streamsize(Sections.size() * sizeof(ElfW(Shdr))))) {
    return Out;
  }
  const ElfW(Shdr) &Names = Sections[Header.e_shstrndx];
  // Caps the name table at 1 MiB whatever the header claims; the bounds test below skips sections
  // whose names start beyond it.
  std::string Table(std::min<size_t>(Names.sh_size, 1 << 20), '\0');
  File.seekg(std::streamoff(Names.sh_offset));
  if (!File.read(Table.data(), std::streamsize(Table.size()))) {
    return Out;
  }
  for (const ElfW(Shdr) &S : Sections) {
    // The prefix is 11 characters long, so "__llvm_prf_cnts" matches. Sections that are not
    // writable are not in the copied data anyway.
    if (S.sh_name < Table.size() && Table.compare(S.sh_name, 11, "__llvm_prf_") == 0 && (S.sh_flags & SHF_WRITE) != 0) {
      Out.push_back(Range{Base + S.sh_addr, Base + S.sh_addr + S.sh_size});
    }
  }
  return Out;
}

// A defined symbol the module keeps to itself (the C library's names it
// defines for the compiler, hidden so that they never stand in for the
// process's), read from the file's own symbol table: 0 when there is none.
uint64_t HiddenSymbol(const std::string &Path, const char *Name) {
  std::ifstream File(Path, std::ios::binary);
  ElfW(Ehdr) Header{};
  if (!File.read(reinterpret_cast<char *>(&Header), sizeof Header) || std::memcmp(Header.e_ident, ELFMAG, SELFMAG) != 0 ||
      Header.e_shentsize != sizeof(ElfW(Shdr)) || Header.e_shnum == 0) {
    return 0;
  }
  std::vector<ElfW(Shdr)> Sections(Header.e_shnum);
  File.seekg(std::streamoff(Header.e_shoff));
  if (!File.read(reinterpret_cast<char *>(Sections.data()), std::streamsize(Sections.size() * sizeof(ElfW(Shdr))))) {
    return 0;
  }
  for (const ElfW(Shdr) &Table : Sections) {
    if (Table.sh_type != SHT_SYMTAB || Table.sh_link >= Sections.size() || Table.sh_entsize != sizeof(ElfW(Sym))) {
      continue;
    }
    const ElfW(Shdr) &Strings = Sections[Table.sh_link];
    std::string Names(std::min<size_t>(Strings.sh_size, 16 << 20), '\0');
    std::vector<ElfW(Sym)> Symbols(std::min<size_t>(Table.sh_size / sizeof(ElfW(Sym)), 1 << 20));
    File.seekg(std::streamoff(Strings.sh_offset));
    if (!File.read(Names.data(), std::streamsize(Names.size()))) {
      return 0;
    }
    File.seekg(std::streamoff(Table.sh_offset));
    if (!File.read(reinterpret_cast<char *>(Symbols.data()), std::streamsize(Symbols.size() * sizeof(ElfW(Sym))))) {
      return 0;
    }
    for (const ElfW(Sym) &Symbol : Symbols) {
      if (Symbol.st_shndx != SHN_UNDEF && Symbol.st_name < Names.size() && std::strcmp(Names.c_str() + Symbol.st_name, Name) == 0) {
        return Symbol.st_value;
      }
    }
  }
  return 0;
}

// The sanitizer poisons the gaps between globals and watches memcpy; these
// copies must see the bytes as they are.
__attribute__((no_sanitize("address"))) void CopyOut(uint64_t Address, uint8_t *Out, size_t Length) {
  // Volatile byte accesses keep the compiler from turning the loop into a memcpy call.
  const volatile uint8_t *From = reinterpret_cast<const volatile uint8_t *>(Address);
  for (size_t N = 0; N < Length; ++N) {
    Out[N] = From[N];
  }
}

// Before every machine: eight bytes a store where the address allows.
__attribute__((no_sanitize("address"))) void CopyIn(uint64_t Address, const uint8_t *In, size_t Length) {
  size_t N = 0;
  for (; N < Length && (Address + N) % 8 != 0; ++N) {
    *reinterpret_cast<volatile uint8_t *>(Address + N) = In[N];
  }
  for (; N + 8 <= Length; N += 8) {
    uint64_t Word;
    std::memcpy(&Word, In + N, 8);
    *reinterpret_cast<volatile uint64_t *>(Address + N) = Word;
  }
  for (; N < Length; ++N) {
    *reinterpret_cast<volatile uint8_t *>(Address + N) = In[N];
  }
}

} // namespace

// An empty ZULD_MODULE counts as unset.
std::string ModuleImage::DefaultPath() {
  const char *Env = std::getenv("ZULD_MODULE");
  return Env != nullptr && *Env != '\0' ? Env : ZULD_MODULE_FILE;
}

ModuleImage::ModuleImage(std::string Path) : mPath(std::move(Path)) {
  // RTLD_NOW makes an unresolved function fail here rather than in the middle of an event;
  // RTLD_LOCAL keeps the module's symbols out of other objects' lookups.
  mHandle = dlopen(mPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (mHandle == nullptr) {
    const char *Why = dlerror();
    throw std::runtime_error("cannot load the module " + mPath + ": " + (Why != nullptr ? Why : "unknown error"));
  }
  struct link_map *Map = nullptr;
  if (dlinfo(mHandle, RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr) {
    throw std::runtime_error("cannot find where the module " + mPath + " was loaded");
  }
  // The load bias, the same value dl_iterate_phdr reports as dlpi_addr, which is how Visit finds
  // the module.
  mBase = uint64_t(Map->l_addr);
  Search S{mBase, false, {}, {}, 0, 0};
  dl_iterate_phdr(Visit, &S);
  if (!S.Found) {
    throw std::runtime_error("cannot read the program headers of the module " + mPath);
  }
  mLow = S.Low;
  mHigh = S.High;
  std::vector<Range> Kept = S.Relro;
  for (const Range &R : ProfileCounters(mPath, mBase)) {
    Kept.push_back(R);
  }
  for (const Range &W : S.Writable) {
    // Cut the read-only-after-relocation part (and any profile counters)
    // out of each writable segment.
    std::vector<Range> Pieces{W};
    // Each pass cuts one range from all pieces so far. From 0x1000-0x5000, removing 0x1000-0x2000
    // leaves 0x2000-0x5000; removing 0x3000-0x3800 then leaves 0x2000-0x3000 and 0x3800-0x5000.
    // Writing to the relocated read-only part would fault.
    for (const Range &R : Kept) {
      std::vector<Range> Next;
      for (const Range &P : Pieces) {
        if (R.High <= P.Low || R.Low >= P.High) {
          Next.push_back(P);
          continue;
        }
        if (P.Low < R.Low) {
          Next.push_back(Range{P.Low, R.Low});
        }
        if (R.High < P.High) {
          Next.push_back(Range{R.High, P.High});
        }
      }
      Pieces = Next;
    }
    for (const Range &P : Pieces) {
      Segment Seg{P.Low, std::vector<uint8_t>(P.High - P.Low)};
      // Taken after dlopen, so the copy holds the state after relocation and static constructors.
      CopyOut(P.Low, Seg.Initial.data(), Seg.Initial.size());
      mSegments.push_back(std::move(Seg));
    }
  }
}

// The same owner may call again. The owner is recorded only after the load succeeds, so a throwing
// constructor leaves the module free and the next call tries again.
ModuleImage &ModuleImage::Acquire(const void *Owner) {
  if (gOwner != nullptr && gOwner != Owner) {
    throw std::runtime_error("the module is already owned by another Machine: destroy that machine before loading the module again");
  }
  static ModuleImage Image(DefaultPath());
  gOwner = Owner;
  return Image;
}

// A call from anyone but the owner changes nothing.
void ModuleImage::Release(const void *Owner) {
  if (gOwner == Owner) {
    gOwner = nullptr;
  }
}

bool ModuleImage::Owned() { return gOwner != nullptr; }

void ModuleImage::RestoreData() {
  // A coverage build keeps its counters in the data put back below: write
  // them out first, or only the last machine would count.
  if (auto *Dump = reinterpret_cast<void (*)()>(Lookup("__gcov_dump"))) {
    Dump();
  }
  for (const Segment &S : mSegments) {
    CopyIn(S.Address, S.Initial.data(), S.Initial.size());
  }
}

void *ModuleImage::Lookup(const char *Name) const {
  // Every machine asks again, and a name the dynamic table lacks means
  // reading the file's own table: each answer is kept, a missing one too.
  // One module per process, so one table; never destroyed, since a machine
  // a fuzz target keeps in a static is destroyed at exit after this image.
  static auto &Lookups = *new std::unordered_map<std::string, void *>();
  auto [At, New] = Lookups.try_emplace(Name, nullptr);
  if (!New) {
    return At->second;
  }
  if (void *Found = dlsym(mHandle, Name)) {
    At->second = Found;
  } else if (uint64_t Value = HiddenSymbol(mPath, Name); Value != 0) {
    At->second = reinterpret_cast<void *>(mBase + Value);
  }
  return At->second;
}

// dladdr answers for any loaded object, so addresses outside the module are turned away first. It
// knows dynamic symbols only, so an internal function has no name of its own here.
std::string ModuleImage::SymbolAt(uint64_t Address) const {
  Dl_info Info{};
  if (!Contains(Address) || dladdr(reinterpret_cast<void *>(Address), &Info) == 0 || Info.dli_sname == nullptr) {
    return "";
  }
  return Info.dli_sname;
}

EFI_IMAGE_ENTRY_POINT ModuleImage::EntryPoint() const { return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Lookup("_ModuleEntryPoint")); }

} // namespace emu
