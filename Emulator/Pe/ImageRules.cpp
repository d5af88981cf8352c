#include "Pe/ImageRules.h"

#include "Pe/ExtendedState.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>

namespace emu {

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
// Enough lines to see the pattern, few enough to read.
constexpr size_t kMaxListed = 8;

std::string Hex(uint64_t Value) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof Buffer, "0x%llX", static_cast<unsigned long long>(Value));
  return Buffer;
}

const char *SubsystemName(uint16_t Subsystem) {
  switch (Subsystem) {
  case 10: return "EFI application";
  case 11: return "EFI boot service driver";
  case 12: return "EFI runtime driver";
  case 13: return "EFI ROM";
  default: return "not an EFI subsystem";
  }
}

// Total is larger than the list when items were dropped: 8 items with a Total of 11 end in "; and
// 3 more".
std::string Join(const std::vector<std::string> &Items, size_t Total) {
  std::string Text;
  for (const std::string &Item : Items) {
    Text += Text.empty() ? "" : "; ";
    Text += Item;
  }
  if (Total > Items.size()) {
    Text += "; and " + std::to_string(Total - Items.size()) + " more";
  }
  return Text;
}

// Collects at most kMaxListed findings but counts them all.
struct Findings {
  std::vector<std::string> Items;
  size_t Total = 0;

  // The count goes up even when the text is dropped, so Empty() and the closing "more" stay right
  // past the eighth finding.
  void Add(std::string Item) {
    if (Items.size() < kMaxListed) {
      Items.push_back(std::move(Item));
    }
    ++Total;
  }
  bool Empty() const { return Total == 0; }
  std::string Text() const { return Join(Items, Total); }
};

std::string DirectoryText(const char *What, const PeDirectory &Dir) {
  return std::string(What) + " directory at RVA " + Hex(Dir.Rva) + ", " + std::to_string(Dir.Size) + " bytes";
}

// Either field alone counts as present, so a half-filled entry is checked and not passed over.
bool HasDirectory(const PeDirectory &Dir) { return Dir.Rva != 0 || Dir.Size != 0; }

// A prefix match also catches grouped names such as .CRT$XCU. substr stops at the end of the name,
// so a shorter name simply compares unequal.
bool NameStarts(const PeSection &S, std::string_view Prefix) { return std::string_view(S.Name).substr(0, Prefix.size()) == Prefix; }

using RuleFunction = std::function<std::optional<std::string>(const PeImage &, const ImageFacts &)>;

// Name is a view, so it has to refer to text that outlives the table, as the literals in Rules()
// do. Check answers with the failure text, or nullopt when the image passes.
struct Rule {
  std::string_view Name;
  RuleFunction Check;
};

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, while 6144 &
// 6143 is 4096. Zero would pass that test too, so it is ruled out first.
bool PowerOfTwo(uint32_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// The RVA just past the section. The sum is made in 64 bits, so a section near 4 GiB gets an end
// above UINT32_MAX and not a small, wrapped one that would pass the range checks.
uint64_t End(const PeSection &S) { return uint64_t(S.VirtualAddress) + S.Span(); }

// Walks the base-relocation blocks, calling Entry(type, rva) for each entry;
// a block that cannot be walked is the answer.
template <class Fn> std::optional<std::string> ForEachRelocation(const PeImage &Image, Fn &&Entry) {
  // Entries ahead of a broken block have already gone to the callback, so a caller that gets a
  // text back may hold partial findings.
  const PeDirectory &Dir = Image.Directories[pe::kDirBaseReloc];
  const std::string_view Data = Image.BytesAt(Dir.Rva, Dir.Size);
  if (Data.empty()) {
    return DirectoryText("base-relocation", Dir) + " is not inside one section's data";
  }
  auto U32 = [&Data](size_t At) {
    uint32_t V = 0;
    for (unsigned I = 0; I < 4; ++I) {
      // Each byte goes through uint8_t first: plain char may be signed, and a byte of 0x80 or more
      // would then fill the higher bits with ones.
      V |= static_cast<uint32_t>(static_cast<uint8_t>(Data[At + I])) << (8 * I);
    }
    return V;
  };
  size_t At = 0;
  while (At < Data.size()) {
    // The header is the page RVA and the block size, four bytes each; without this test the reads
    // below could run past the data.
    if (Data.size() - At < 8) {
      return "base-relocation block header truncated at offset " + Hex(At);
    }
    const uint32_t Page = U32(At);
    const uint32_t BlockSize = U32(At + 4);
    // The lower bound also keeps the walk moving, since a block of size 0 would leave At where it
    // is for good. The upper bound keeps the entries inside the data, and an odd size would split
    // the last two-byte entry.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > Data.size() - At) {
      return "base-relocation block at offset " + Hex(At) + " has size " + std::to_string(BlockSize);
    }
    for (size_t E = At + 8; E + 2 <= At + BlockSize; E += 2) {
      // The top four bits are the type and the low twelve the offset in the page: 0xA123 in the
      // block for page 0x3000 is type 10 (DIR64) at RVA 0x3123.
      const uint16_t Value = static_cast<uint16_t>(static_cast<uint8_t>(Data[E]) | (static_cast<uint8_t>(Data[E + 1]) << 8));
      Entry(static_cast<unsigned>(Value >> 12), uint64_t(Page) + (Value & 0xFFFu));
    }
    At += BlockSize;
  }
  return std::nullopt;
}

// Looks at the size alone, unlike HasDirectory: an entry with an address but no bytes has no
// blocks to walk.
bool HasRelocations(const PeImage &Image) { return Image.Directories[pe::kDirBaseReloc].Size != 0; }

// The first obstacle is the whole answer: relocations stripped, no dynamic base, no directory, a
// block that cannot be walked, and last the entries of an unwanted type. A broken block comes
// before the entry findings because the list is incomplete once the walk has stopped.
std::optional<std::string> CheckBaseRelocations(const PeImage &Image) {
  if ((Image.FileCharacteristics & pe::kFileRelocsStripped) != 0) {
    return "relocations stripped (file characteristic 0x0001): the image can load only at " + Hex(Image.ImageBase);
  }
  if ((Image.DllCharacteristics & pe::kDllDynamicBase) == 0) {
    return std::string("dynamic base not set in the DLL characteristics");
  }
  if (!HasRelocations(Image)) {
    return std::string("no base-relocation directory");
  }
  Findings Bad;
  if (std::optional<std::string> Broken = ForEachRelocation(Image, [&Bad](unsigned Type, uint64_t Rva) {
        // ABSOLUTE entries only pad a block to its alignment and patch nothing, so they are
        // accepted next to DIR64.
        if (Type != pe::kRelAbsolute && Type != pe::kRelDir64) {
          Bad.Add("type " + std::to_string(Type) + (Type == pe::kRelHighLow ? " (HIGHLOW)" : "") + " at RVA " + Hex(Rva));
        }
      })) {
    return Broken;
  }
  if (!Bad.Empty()) {
    return "relocations other than DIR64/ABSOLUTE: " + Bad.Text();
  }
  return std::nullopt;
}

// The bytes each relocation type patches; 0 for the padding type. A type
// with no meaning here still names an address, which must be in a section.
unsigned RelocationWidth(unsigned Type) {
  switch (Type) {
  case pe::kRelAbsolute: return 0;
  case pe::kRelHighLow: return 4;
  case pe::kRelDir64: return 8;
  default: return 2;
  }
}

// Each fix-up must land wholly inside one section: in a gap there is nothing
// to patch, and in the headers the loader would rewrite its own tables.
std::optional<std::string> CheckRelocationTargets(const PeImage &Image) {
  // An image without relocations already fails base-relocations; a second failure here would say
  // nothing new.
  if (!HasRelocations(Image)) {
    return std::nullopt;
  }
  Findings Bad;
  // A broken block is reported by base-relocations.
  (void)ForEachRelocation(Image, [&](unsigned Type, uint64_t Rva) {
    const unsigned Width = RelocationWidth(Type);
    if (Width == 0) {
      return;
    }
    const std::string What = (Type == pe::kRelDir64 ? std::string("DIR64") : "type " + std::to_string(Type)) + " at RVA " + Hex(Rva);
    // Page and offset are added in 64 bits and can pass UINT32_MAX. Such an RVA must not be cut to
    // 32 bits, where it could seem to hit a section.
    const PeSection *S = Rva <= UINT32_MAX ? Image.SectionAt(static_cast<uint32_t>(Rva)) : nullptr;
    if (S == nullptr) {
      Bad.Add(What + (Rva < Image.SizeOfHeaders ? ", in the headers" : ", in no section"));
    } else if (Rva + Width > End(*S)) {
      // A start inside the section is not enough: a DIR64 at 0x2FFC in a section that ends at
      // 0x3000 would patch bytes up to 0x3004.
      Bad.Add(What + " runs past the end of " + S->Name);
    }
  });
  if (!Bad.Empty()) {
    return "relocation targets outside every section: " + Bad.Text();
  }
  return std::nullopt;
}

// Comparing neighbours is enough: when each section starts at or after the end of the one before
// it, no two can overlap. After a section [0x1000, 0x2800), one at 0x2000 is reported as
// overlapping it, and one at 0x800 as coming before it.
std::optional<std::string> CheckSectionOrder(const PeImage &Image) {
  Findings Bad;
  const PeSection *Previous = nullptr;
  for (const PeSection &S : Image.Sections) {
    if (S.VirtualAddress < Image.SizeOfHeaders) {
      Bad.Add(S.Name + " at RVA " + Hex(S.VirtualAddress) + " lies in the headers (SizeOfHeaders " + Hex(Image.SizeOfHeaders) + ")");
    }
    if (Previous != nullptr && S.VirtualAddress < End(*Previous)) {
      Bad.Add(S.Name + " at RVA " + Hex(S.VirtualAddress) +
              (S.VirtualAddress < Previous->VirtualAddress ? " comes before " : " overlaps ") + Previous->Name + " [" +
              Hex(Previous->VirtualAddress) + ", " + Hex(End(*Previous)) + ")");
    }
    // Moves on even after a finding, so each section is measured against its direct predecessor in
    // the table.
    Previous = &S;
  }
  if (!Bad.Empty()) {
    return "sections out of order or overlapping: " + Bad.Text();
  }
  return std::nullopt;
}

std::optional<std::string> CheckImageSize(const PeImage &Image) {
  Findings Bad;
  // The section alignment is tested for zero before it is used as a divisor.
  if (Image.SizeOfImage == 0 || Image.SectionAlignment == 0 || Image.SizeOfImage % Image.SectionAlignment != 0) {
    Bad.Add("SizeOfImage " + Hex(Image.SizeOfImage) + " is not a non-zero multiple of the section alignment " +
            Hex(Image.SectionAlignment));
  }
  for (const PeSection &S : Image.Sections) {
    // The end is exclusive, so a section that ends exactly at SizeOfImage still fits.
    if (End(S) > Image.SizeOfImage) {
      Bad.Add(S.Name + " ends at RVA " + Hex(End(S)) + ", past SizeOfImage " + Hex(Image.SizeOfImage));
    }
  }
  if (!Bad.Empty()) {
    return Bad.Text();
  }
  return std::nullopt;
}

// SizeOfHeaders is bounded from below by the end of the section table and from above by the file.
// The tests are independent, so one bad value can give more than one finding.
std::optional<std::string> CheckHeaderSize(const PeImage &Image) {
  Findings Bad;
  // A file alignment of zero is the file-alignment rule's to report; here it only has to be kept
  // out of the division.
  if (Image.FileAlignment != 0 && Image.SizeOfHeaders % Image.FileAlignment != 0) {
    Bad.Add("SizeOfHeaders " + Hex(Image.SizeOfHeaders) + " is not a multiple of the file alignment " + Hex(Image.FileAlignment));
  }
  if (Image.SizeOfHeaders < Image.HeadersEnd) {
    Bad.Add("SizeOfHeaders " + Hex(Image.SizeOfHeaders) + " does not cover the section table, which ends at " + Hex(Image.HeadersEnd));
  }
  if (Image.SizeOfHeaders > Image.FileSize()) {
    Bad.Add("SizeOfHeaders " + Hex(Image.SizeOfHeaders) + " is past the end of the file (" + Hex(Image.FileSize()) + ")");
  }
  if (!Bad.Empty()) {
    return Bad.Text();
  }
  return std::nullopt;
}

std::optional<std::string> CheckRawData(const PeImage &Image) {
  Findings Bad;
  for (const PeSection &S : Image.Sections) {
    // A section without file data, as uninitialised data has, occupies no range in the file, so
    // its offset is not judged.
    if (S.RawSize == 0) {
      continue;
    }
    // The tests form a chain, so a section gets at most one finding: the range first, then the
    // alignment, then the overlap with the headers. The sum is widened because offset and size can
    // together pass 32 bits.
    if (uint64_t(S.RawOffset) + S.RawSize > Image.FileSize()) {
      Bad.Add(S.Name + " raw data [" + Hex(S.RawOffset) + ", " + Hex(uint64_t(S.RawOffset) + S.RawSize) +
              ") is past the end of the file (" + Hex(Image.FileSize()) + ")");
    } else if (Image.FileAlignment != 0 && S.RawOffset % Image.FileAlignment != 0) {
      Bad.Add(S.Name + " raw data at file offset " + Hex(S.RawOffset) + " is not on the file alignment " + Hex(Image.FileAlignment));
    } else if (S.RawOffset < Image.SizeOfHeaders) {
      Bad.Add(S.Name + " raw data at file offset " + Hex(S.RawOffset) + " lies in the headers");
    }
  }
  if (!Bad.Empty()) {
    return "section raw data outside its place in the file: " + Bad.Text();
  }
  return std::nullopt;
}

// Raw data that section-raw-data finds in its place: only such data can be
// judged against the other sections'.
bool RawPlaced(const PeSection &S, const PeImage &Image) {
  return S.RawSize != 0 && uint64_t(S.RawOffset) + S.RawSize <= Image.FileSize() &&
         (Image.FileAlignment == 0 || S.RawOffset % Image.FileAlignment == 0) && S.RawOffset >= Image.SizeOfHeaders;
}

// Each section's raw data is its own: the loader copies it to the section's
// pages, so bytes two sections share would be code in one and data in the
// other, and a change to one silently changes both. Same start: shared;
// a later start inside another's data: running into it.
std::optional<std::string> CheckRawOverlap(const PeImage &Image, bool Shared) {
  std::vector<const PeSection *> Placed;
  for (const PeSection &S : Image.Sections) {
    if (RawPlaced(S, Image)) {
      Placed.push_back(&S);
    }
  }
  std::stable_sort(Placed.begin(), Placed.end(), [](const PeSection *A, const PeSection *B) { return A->RawOffset < B->RawOffset; });
  Findings Bad;
  const PeSection *Reach = nullptr; // the section whose data ends furthest so far
  for (size_t I = 0; I < Placed.size(); ++I) {
    const PeSection &S = *Placed[I];
    if (I > 0 && Placed[I - 1]->RawOffset == S.RawOffset) {
      if (Shared) {
        Bad.Add(S.Name + " and " + Placed[I - 1]->Name + " both have their raw data at file offset " + Hex(S.RawOffset));
      }
    } else if (Reach != nullptr && S.RawOffset < uint64_t(Reach->RawOffset) + Reach->RawSize && !Shared) {
      Bad.Add(Reach->Name + " raw data [" + Hex(Reach->RawOffset) + ", " + Hex(uint64_t(Reach->RawOffset) + Reach->RawSize) +
              ") runs into " + S.Name + "'s, which starts at " + Hex(S.RawOffset));
    }
    if (Reach == nullptr || uint64_t(S.RawOffset) + S.RawSize > uint64_t(Reach->RawOffset) + Reach->RawSize) {
      Reach = &S;
    }
  }
  if (!Bad.Empty()) {
    return (Shared ? "sections sharing raw data: " : "section raw data running into another's: ") + Bad.Text();
  }
  return std::nullopt;
}

// A directory the loader or a debugger follows must lie in what is loaded,
// inside one section. The certificate table is the exception: it names a file
// offset, and is never loaded.
std::optional<std::string> CheckDirectories(const PeImage &Image) {
  // Indexed by directory number, so the names must keep the order of the PE data directories. The
  // array bound would not catch two names that were swapped.
  static constexpr const char *kNames[pe::kDirCount] = {
      "export",         "import", "resource",    "exception",    "certificate",          "base-relocation", "debug", "architecture",
      "global-pointer", "TLS",    "load-config", "bound-import", "import-address-table", "delay-import",    "CLR",   "reserved"};
  Findings Bad;
  for (unsigned I = 0; I < pe::kDirCount; ++I) {
    const PeDirectory &Dir = Image.Directories[I];
    if (!HasDirectory(Dir)) {
      continue;
    }
    if (I == pe::kDirCertificate) {
      if (uint64_t(Dir.Rva) + Dir.Size > Image.FileSize()) {
        Bad.Add(std::string(kNames[I]) + " table at file offset " + Hex(Dir.Rva) + ", " + std::to_string(Dir.Size) +
                " bytes, past the file");
      }
      continue;
    }
    const PeSection *S = Image.SectionAt(Dir.Rva);
    // The null test must stay first, as End needs a section. A directory of 0x200 bytes at RVA
    // 0x2F00 in a section that ends at 0x3000 reaches 0x3100 and is reported.
    if (S == nullptr || uint64_t(Dir.Rva) + Dir.Size > End(*S)) {
      Bad.Add(DirectoryText(kNames[I], Dir) + (S == nullptr ? " starts in no section" : " runs past the end of " + S->Name));
    }
  }
  if (!Bad.Empty()) {
    return "data directories outside the loaded sections: " + Bad.Text();
  }
  return std::nullopt;
}

uint32_t LittleU32(std::string_view Data, size_t At) {
  uint32_t V = 0;
  for (unsigned I = 0; I < 4; ++I) {
    V |= static_cast<uint32_t>(static_cast<uint8_t>(Data[At + I])) << (8 * I);
  }
  return V;
}

// What each debug-directory entry points at must be there: a debugger or a
// signing tool follows AddressOfRawData into the loaded image and
// PointerToRawData into the file. A directory outside its section is
// directories' to report.
std::optional<std::string> CheckDebugEntries(const PeImage &Image) {
  constexpr uint32_t kEntrySize = 28;
  const PeDirectory &Dir = Image.Directories[pe::kDirDebug];
  const PeSection *Holder = Image.SectionAt(Dir.Rva);
  if (!HasDirectory(Dir) || Holder == nullptr || uint64_t(Dir.Rva) + Dir.Size > End(*Holder)) {
    return std::nullopt;
  }
  Findings Bad;
  if (Dir.Size % kEntrySize != 0) {
    Bad.Add("directory size " + std::to_string(Dir.Size) + " is not a whole number of 28-byte entries");
  }
  const std::string_view Data = Image.BytesAt(Dir.Rva, Dir.Size - Dir.Size % kEntrySize);
  if (Data.empty() && Dir.Size >= kEntrySize) {
    Bad.Add(DirectoryText("debug", Dir) + " is not in " + Holder->Name + "'s data in the file");
  }
  for (size_t At = 0; At + kEntrySize <= Data.size(); At += kEntrySize) {
    const uint32_t Type = LittleU32(Data, At + 12);
    const uint32_t Size = LittleU32(Data, At + 16);
    const uint32_t Rva = LittleU32(Data, At + 20);
    const uint32_t Offset = LittleU32(Data, At + 24);
    const std::string What =
        "entry " + std::to_string(At / kEntrySize) + " (type " + std::to_string(Type) + ", " + std::to_string(Size) + " bytes)";
    if (Size == 0) {
      continue;
    }
    if (Rva != 0) {
      const PeSection *S = Image.SectionAt(Rva);
      if (S == nullptr || uint64_t(Rva) + Size > End(*S)) {
        Bad.Add(What + " at RVA " + Hex(Rva) +
                (S != nullptr                               ? " runs past the end of " + S->Name
                 : uint64_t(Rva) + Size > Image.SizeOfImage ? std::string(", past SizeOfImage ") + Hex(Image.SizeOfImage)
                                                            : std::string(", in no section")));
      }
    }
    if (Offset != 0 && uint64_t(Offset) + Size > Image.FileSize()) {
      Bad.Add(What + " at file offset " + Hex(Offset) + ", past the end of the file (" + Hex(Image.FileSize()) + ")");
    }
  }
  if (!Bad.Empty()) {
    return "debug directory entries pointing outside the image: " + Bad.Text();
  }
  return std::nullopt;
}

// Each fix-up patches its bytes once: the same address twice adds the load
// delta twice, and two fix-ups sharing bytes patch each other's value.
// Same address: a duplicate; a later address inside another's bytes: an
// overlap. A broken block is base-relocations' to report.
std::optional<std::string> CheckRelocationClashes(const PeImage &Image, bool Duplicates) {
  if (!HasRelocations(Image)) {
    return std::nullopt;
  }
  struct Fixup {
    uint64_t Rva;
    unsigned Type;
  };
  std::vector<Fixup> Fixups;
  if (ForEachRelocation(Image, [&Fixups](unsigned Type, uint64_t Rva) {
        if (RelocationWidth(Type) != 0) {
          Fixups.push_back({Rva, Type});
        }
      })) {
    return std::nullopt;
  }
  std::stable_sort(Fixups.begin(), Fixups.end(), [](const Fixup &A, const Fixup &B) { return A.Rva < B.Rva; });
  auto Name = [](const Fixup &F) {
    return (F.Type == pe::kRelDir64 ? std::string("DIR64") : "type " + std::to_string(F.Type)) + " at RVA " + Hex(F.Rva);
  };
  Findings Bad;
  const Fixup *Reach = nullptr; // the fix-up whose bytes end furthest so far
  for (size_t I = 0; I < Fixups.size(); ++I) {
    const Fixup &F = Fixups[I];
    if (I > 0 && Fixups[I - 1].Rva == F.Rva) {
      if (Duplicates) {
        Bad.Add(Name(F) + " is listed again");
      }
    } else if (Reach != nullptr && F.Rva < Reach->Rva + RelocationWidth(Reach->Type) && !Duplicates) {
      Bad.Add(Name(F) + " patches bytes of the " + Name(*Reach));
    }
    if (Reach == nullptr || F.Rva + RelocationWidth(F.Type) > Reach->Rva + RelocationWidth(Reach->Type)) {
      Reach = &F;
    }
  }
  if (!Bad.Empty()) {
    return (Duplicates ? "relocations listed more than once: " : "relocations whose patched bytes overlap: ") + Bad.Text();
  }
  return std::nullopt;
}

// The sweep covers executable sections from their start, whether or not the code is ever reached.
// Bytes that decode to no instruction come back as uses too, so they fail the rule just as an SSE
// instruction does.
std::optional<std::string> CheckExtendedState(const PeImage &Image) {
  Findings Bad;
  for (const StateUse &Use : FindExtendedStateUses(Image)) {
    Bad.Add("RVA " + Hex(Use.Rva) + " in " + Use.Section + ": " + Use.Instruction + " (" + Use.State + ")");
  }
  if (!Bad.Empty()) {
    return "code that touches state beyond the general registers, which SMI entry does not save: " + Bad.Text();
  }
  return std::nullopt;
}

const std::vector<Rule> &Rules() {
  static const std::vector<Rule> kRules = {
      {"pe32plus",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         if (I.Magic != pe::kMagicPe32Plus) {
           return "optional-header magic " + Hex(I.Magic) + ", want 0x20B (PE32+)";
         }
         return std::nullopt;
       }},
      {"machine",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         if (I.Machine != pe::kMachineAmd64) {
           return "machine " + Hex(I.Machine) + ", want 0x8664 (AMD64)";
         }
         return std::nullopt;
       }},
      {"subsystem",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         if (I.Subsystem != kSubsystemEfiBootServiceDriver) {
           return "subsystem " + std::to_string(I.Subsystem) + " (" + SubsystemName(I.Subsystem) + "), want 11 (EFI boot service driver)";
         }
         return std::nullopt;
       }},
      {"section-alignment",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         if (I.SectionAlignment != kPageSize) {
           return "section alignment " + std::to_string(I.SectionAlignment) +
                  ", want 4096 (the page each section is placed and protected on)";
         }
         return std::nullopt;
       }},
      {"file-alignment",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         if (!PowerOfTwo(I.FileAlignment) || I.FileAlignment < 512 || I.FileAlignment > 65536) {
           return "file alignment " + std::to_string(I.FileAlignment) + ", want a power of two from 512 to 65536";
         }
         if (I.FileAlignment > I.SectionAlignment) {
           return "file alignment " + std::to_string(I.FileAlignment) + " is larger than the section alignment " +
                  std::to_string(I.SectionAlignment);
         }
         return std::nullopt;
       }},
      {"header-size", [](const PeImage &I, const ImageFacts &) { return CheckHeaderSize(I); }},
      {"image-size", [](const PeImage &I, const ImageFacts &) { return CheckImageSize(I); }},
      {"section-page",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         Findings Bad;
         for (const PeSection &S : I.Sections) {
           if (S.VirtualAddress % kPageSize != 0) {
             Bad.Add(S.Name + " at RVA " + Hex(S.VirtualAddress));
           }
         }
         if (!Bad.Empty()) {
           return "sections not on a 4 KiB page: " + Bad.Text();
         }
         return std::nullopt;
       }},
      {"section-order", [](const PeImage &I, const ImageFacts &) { return CheckSectionOrder(I); }},
      {"section-raw-data", [](const PeImage &I, const ImageFacts &) { return CheckRawData(I); }},
      {"section-raw-shared", [](const PeImage &I, const ImageFacts &) { return CheckRawOverlap(I, true); }},
      {"section-raw-overlap", [](const PeImage &I, const ImageFacts &) { return CheckRawOverlap(I, false); }},
      {"directories", [](const PeImage &I, const ImageFacts &) { return CheckDirectories(I); }},
      {"debug-entries", [](const PeImage &I, const ImageFacts &) { return CheckDebugEntries(I); }},
      {"wx-section",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         Findings Bad;
         for (const PeSection &S : I.Sections) {
           if (S.Writable() && S.Executable()) {
             Bad.Add(S.Name + " (characteristics " + Hex(S.Characteristics) + ")");
           }
         }
         if (!Bad.Empty()) {
           return "sections both writable and executable: " + Bad.Text();
         }
         return std::nullopt;
       }},
      {"base-relocations", [](const PeImage &I, const ImageFacts &) { return CheckBaseRelocations(I); }},
      {"relocation-targets", [](const PeImage &I, const ImageFacts &) { return CheckRelocationTargets(I); }},
      {"relocation-duplicates", [](const PeImage &I, const ImageFacts &) { return CheckRelocationClashes(I, true); }},
      {"relocation-overlap", [](const PeImage &I, const ImageFacts &) { return CheckRelocationClashes(I, false); }},
      {"imports",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         Findings Bad;
         const std::pair<unsigned, const char *> Dirs[] = {{pe::kDirImport, "import"},
                                                           {pe::kDirBoundImport, "bound-import"},
                                                           {pe::kDirIat, "import-address-table"},
                                                           {pe::kDirDelayImport, "delay-import"}};
         for (const auto &[Index, What] : Dirs) {
           if (HasDirectory(I.Directories[Index])) {
             Bad.Add(DirectoryText(What, I.Directories[Index]));
           }
         }
         for (const PeSection &S : I.Sections) {
           if (NameStarts(S, ".idata") || NameStarts(S, ".didat")) {
             Bad.Add("section " + S.Name);
           }
         }
         if (!Bad.Empty()) {
           return "imports, which no SMM loader resolves: " + Bad.Text();
         }
         return std::nullopt;
       }},
      {"tls",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         Findings Bad;
         if (HasDirectory(I.Directories[pe::kDirTls])) {
           Bad.Add(DirectoryText("TLS", I.Directories[pe::kDirTls]));
         }
         for (const PeSection &S : I.Sections) {
           if (NameStarts(S, ".tls")) {
             Bad.Add("section " + S.Name);
           }
         }
         if (!Bad.Empty()) {
           return "thread-local storage: " + Bad.Text();
         }
         return std::nullopt;
       }},
      {"load-config",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         Findings Bad;
         if (HasDirectory(I.Directories[pe::kDirLoadConfig])) {
           Bad.Add(DirectoryText("load-config", I.Directories[pe::kDirLoadConfig]));
         }
         if ((I.DllCharacteristics & pe::kDllGuardCf) != 0) {
           Bad.Add("control-flow guard flag (DLL characteristic 0x4000)");
         }
         if (!Bad.Empty()) {
           return "load configuration: " + Bad.Text();
         }
         return std::nullopt;
       }},
      {"crt",
       [](const PeImage &I, const ImageFacts &) -> std::optional<std::string> {
         Findings Bad;
         for (const PeSection &S : I.Sections) {
           if (NameStarts(S, ".CRT")) {
             Bad.Add("section " + S.Name + ", " + std::to_string(S.VirtualSize) + " bytes");
           }
         }
         if (!Bad.Empty()) {
           return "initialiser table that nothing runs (a dynamic global initialiser): " + Bad.Text();
         }
         return std::nullopt;
       }},
      {"entry",
       [](const PeImage &I, const ImageFacts &F) -> std::optional<std::string> {
         const PeSection *S = I.SectionAt(I.EntryRva);
         if (S == nullptr) {
           return "entry point RVA " + Hex(I.EntryRva) + " lies in no section";
         }
         if (!S->Executable()) {
           return "entry point RVA " + Hex(I.EntryRva) + " lies in " + S->Name + ", which is not executable";
         }
         if (!F.EntrySymbolRva && F.EntrySymbolWhy.empty()) {
           return std::nullopt; // nothing names the entry: AddressOfEntryPoint is the entry
         }
         if (!F.EntrySymbolRva) {
           return "entry point RVA " + Hex(I.EntryRva) + " cannot be matched to _ModuleEntryPoint: " + F.EntrySymbolWhy;
         }
         if (*F.EntrySymbolRva != I.EntryRva) {
           return "entry point RVA " + Hex(I.EntryRva) + ", but _ModuleEntryPoint is at " + Hex(*F.EntrySymbolRva);
         }
         return std::nullopt;
       }},
      {"extended-state", [](const PeImage &I, const ImageFacts &) { return CheckExtendedState(I); }},
  };
  return kRules;
}

} // namespace

// Derived from the rule table once, so a rule added there appears here without a second list to
// maintain.
const std::vector<std::string_view> &ImageRuleNames() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> Names;
    for (const Rule &R : Rules()) {
      Names.push_back(R.Name);
    }
    return Names;
  }();
  return kNames;
}

// Gives at most one failure per rule, in table order; an empty result means that the image passed.
// A wrong magic can never give an empty result, because pe32plus still runs and fails.
std::vector<RuleFailure> CheckImage(const PeImage &Image, const ImageFacts &Facts) {
  std::vector<RuleFailure> Failures;
  for (const Rule &R : Rules()) {
    // Past a wrong magic the other header fields were not decoded.
    if (Image.Magic != pe::kMagicPe32Plus && R.Name != "pe32plus" && R.Name != "machine") {
      // The two rules that still run are picked by name, so renaming either in the table without
      // changing the test above would silence it for such an image.
      continue;
    }
    if (std::optional<std::string> Found = R.Check(Image, Facts)) {
      Failures.push_back({std::string(R.Name), std::move(*Found)});
    }
  }
  return Failures;
}

// The lines are views into Text, which must outlive them. The newline is dropped but a carriage
// return stays. Empty lines inside the text are kept, while a newline at the very end starts no
// further line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> TextLines(std::string_view Text) {
  std::vector<std::string_view> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) {
      End = Text.size();
    }
    Lines.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  return Lines;
}

namespace {

// Calls Found(name, rva) for each symbol line of an lld-link map.
template <class Fn> void ForEachMapSymbol(std::string_view Map, const PeImage &Image, Fn &&Found) {
  for (std::string_view Line : TextLines(Map)) {

    std::vector<std::string_view> Words;
    size_t P = 0;
    while (P < Line.size() && Words.size() < 2) {
      while (P < Line.size() && std::isspace(static_cast<unsigned char>(Line[P]))) {
        ++P;
      }
      const size_t W = P;
      while (P < Line.size() && !std::isspace(static_cast<unsigned char>(Line[P]))) {
        ++P;
      }
      if (P > W) {
        Words.push_back(Line.substr(W, P - W));
      }
    }
    // The section table's lines have a length ("000038d7H") where a symbol
    // line has its name, which never starts with a digit.
    if (Words.size() < 2 || Words[0].size() != 13 || Words[0][4] != ':' || std::isdigit(static_cast<unsigned char>(Words[1][0]))) {
      continue;
    }
    unsigned Section = 0;
    unsigned Offset = 0;
    const std::string Address(Words[0]);
    if (std::sscanf(Address.c_str(), "%4x:%8x", &Section, &Offset) != 2 || Section == 0 || Section > Image.Sections.size()) {
      continue;
    }
    if (Found(Words[1], Image.Sections[Section - 1].VirtualAddress + Offset)) {
      return;
    }
  }
}

} // namespace

// The name must match exactly and the first match ends the walk, so a later duplicate is not seen.
// nullopt means that no line gave the name.
std::optional<uint32_t> FindMapSymbol(std::string_view Map, std::string_view Symbol, const PeImage &Image) {
  std::optional<uint32_t> Rva;
  ForEachMapSymbol(Map, Image, [&](std::string_view Name, uint32_t At) {
    if (Name == Symbol) {
      Rva = At;
    }
    return Rva.has_value();
  });
  return Rva;
}

std::map<std::string, uint32_t, std::less<>> MapSymbols(std::string_view Map, const PeImage &Image) {
  std::map<std::string, uint32_t, std::less<>> Symbols;
  ForEachMapSymbol(Map, Image, [&](std::string_view Name, uint32_t At) {
    // emplace leaves an existing key alone, so the first of a repeated name wins, in agreement
    // with FindMapSymbol and CoffSymbols.
    Symbols.emplace(std::string(Name), At);
    return false;
  });
  return Symbols;
}

// The memory total adds up the VirtualSize fields without rounding them to pages, so it can be
// below SizeOfImage: a section of 0x1234 bytes counts as that many but takes 0x2000 at an
// alignment of 4096.
std::string DescribeSections(const PeImage &Image) {
  std::string Text;
  char Row[160];
  std::snprintf(Row, sizeof Row, "%-8s %10s %10s %10s  %s\n", "section", "rva", "memory", "file", "access");
  Text += Row;
  // Kept in 64 bits because several 32-bit sizes can add up to more than UINT32_MAX.
  uint64_t Memory = 0;
  uint64_t File = 0;
  for (const PeSection &S : Image.Sections) {
    std::string Access;
    Access += (S.Characteristics & pe::kScnMemRead) != 0 ? 'r' : '-';
    Access += S.Writable() ? 'w' : '-';
    Access += S.Executable() ? 'x' : '-';
    // The 0x and eight digits fill the ten columns of the rva heading. snprintf cuts a row that
    // would not fit, so a long section name cannot overrun the buffer.
    std::snprintf(Row, sizeof Row, "%-8s 0x%08X %10u %10u  %s\n", S.Name.c_str(), S.VirtualAddress, S.VirtualSize, S.RawSize,
                  Access.c_str());
    Text += Row;
    Memory += S.VirtualSize;
    File += S.RawSize;
  }
  std::snprintf(Row, sizeof Row, "%-8s %10s %10llu %10llu\n", "total", "", static_cast<unsigned long long>(Memory),
                static_cast<unsigned long long>(File));
  Text += Row;
  std::snprintf(Row, sizeof Row, "loaded image (SizeOfImage, page-rounded): %u bytes\n", Image.SizeOfImage);
  Text += Row;
  return Text;
}

} // namespace emu
