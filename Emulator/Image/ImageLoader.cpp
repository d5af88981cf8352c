#include "Image/ImageLoader.h"

#include "Pe/CodeSweep.h"
#include "Pe/CoffSymbols.h"
#include "Pe/ImageFacts.h"
#include "Pe/ImageRules.h"
#include "Pe/PeImage.h"
#include "Pe/Sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/mman.h>

#include <Zydis/Zydis.h>

#ifndef ZULD_IMAGE_FILE
#define ZULD_IMAGE_FILE ""
#endif

namespace emu {

// What is known about a file independent of where it is loaded. It is handed out as a pointer to
// const, so several loads can share one; anything that depends on the base stays in `LoadedImage`.
struct CheckedImage {
  std::string Path;
  std::string FileName;
  std::string Sha256;
  std::vector<uint8_t> File;
  std::optional<PeImage> Pe;
  std::map<std::string, uint32_t, std::less<>> Symbols;
  std::map<uint32_t, std::string> ByAddress;       // RVA -> a symbol there
  std::map<uint32_t, uint8_t> Patches;             // RVA -> the byte int3 replaced
  std::vector<std::pair<uint32_t, uint32_t>> Code; // RVA ranges of executable sections
};

namespace {

constexpr uint64_t kPage = 0x1000;
// A cap on what a header can ask for.
constexpr uint64_t kMaxImageSize = kMaxSizeOfImage;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Rounds up to a whole page: 0x1001 becomes 0x2000, while 0x1000 stays as it is.
uint64_t PageUp(uint64_t Value) { return (Value + kPage - 1) & ~(kPage - 1); }

// Bytes a section takes in memory. A VirtualSize of zero falls back to the raw size, so such a
// section still gets its bounds check, copy and protection.
uint64_t SectionSpan(const PeSection &S) { return S.VirtualSize != 0 ? S.VirtualSize : S.RawSize; }

// Where the file's layout would take a copy outside the image's pages.
std::optional<std::string> LayoutProblem(const PeImage &Pe, size_t FileSize) {
  if (Pe.SizeOfImage == 0 || Pe.SizeOfImage > kMaxImageSize) {
    return "SizeOfImage " + Hex(Pe.SizeOfImage) + " is outside (0, " + Hex(kMaxImageSize) + "]";
  }
  // The headers are copied straight from the file into the image, so their size must fit both.
  if (Pe.SizeOfHeaders > Pe.SizeOfImage || Pe.SizeOfHeaders > FileSize) {
    return "SizeOfHeaders " + Hex(Pe.SizeOfHeaders) + " is larger than the image or the file";
  }
  for (const PeSection &S : Pe.Sections) {
    // The sum is taken in 64 bits: 0xFFFFF000 + 0x2000 gives 0x100001000 and is refused, where 32
    // bits would wrap to 0x1000 and pass.
    if (uint64_t(S.VirtualAddress) + SectionSpan(S) > Pe.SizeOfImage) {
      return "section " + S.Name + " at RVA " + Hex(S.VirtualAddress) + " runs past SizeOfImage " + Hex(Pe.SizeOfImage);
    }
    if (S.VirtualAddress < Pe.SizeOfHeaders && SectionSpan(S) != 0) {
      return "section " + S.Name + " overlaps the headers";
    }
  }
  if (Pe.EntryRva >= Pe.SizeOfImage) {
    return "entry point RVA " + Hex(Pe.EntryRva) + " lies outside the image";
  }
  return std::nullopt;
}

// Calls Fixup(rva) for each DIR64 entry; the rules have judged the block shapes.
template <class Fn> std::optional<std::string> ForEachDir64(const PeImage &Pe, Fn &&Fixup) {
  const PeDirectory &Dir = Pe.Directories[pe::kDirBaseReloc];
  std::string_view Data = Pe.BytesAt(Dir.Rva, Dir.Size);
  auto U32 = [&Data](size_t At) {
    uint32_t V = 0;
    for (unsigned I = 0; I < 4; ++I) {
      V |= uint32_t(uint8_t(Data[At + I])) << (8 * I);
    }
    return V;
  };
  for (size_t At = 0; At + 8 <= Data.size();) {
    uint32_t Page = U32(At);
    uint32_t Size = U32(At + 4);
    // A size below 8 could stop the walk from advancing, and one past the remaining data would
    // read beyond the directory. The subtraction can't wrap, since the loop condition leaves at
    // least 8 bytes after `At`.
    if (Size < 8 || Size > Data.size() - At) {
      return "base-relocation block at offset " + Hex(At) + " has size " + std::to_string(Size);
    }
    for (size_t E = At + 8; E + 2 <= At + Size; E += 2) {
      // The top four bits are the type and the low twelve the offset in the page: entry 0xA123 in
      // a block for page 0x2000 is a DIR64 fixup at RVA 0x2123.
      uint16_t Entry = uint16_t(uint8_t(Data[E]) | uint8_t(Data[E + 1]) << 8);
      if ((Entry >> 12) != pe::kRelDir64) {
        continue;
      }
      uint64_t Rva = uint64_t(Page) + (Entry & 0xFFFu);
      // All eight bytes must fit: with SizeOfImage 0x5000, RVA 0x4FF8 is the last one accepted.
      if (Rva + 8 > Pe.SizeOfImage) {
        return "a DIR64 relocation at RVA " + Hex(Rva) + " lies outside the image";
      }
      Fixup(uint32_t(Rva));
    }
    At += Size;
  }
  return std::nullopt;
}

// The pushfq instructions whose flags go straight into a register: the
// reads of the interrupt flag. The sweep is the image rules' own, which steps
// over jump tables rather than decoding them.
std::map<uint32_t, uint8_t> FindFlagReads(const PeImage &Pe) {
  std::map<uint32_t, uint8_t> Patches;
  std::optional<uint32_t> Pushed; // RVA of a pushfq just before
  SweepCode(Pe, [&](const SweptCode &C) {
    const ZydisDecodedInstruction *I = C.Instruction;
    // The pop must start right after the one-byte pushfq. 0x9C is the pushfq opcode, kept so that
    // `PatchedAt` can report what int3 replaced.
    if (Pushed && I != nullptr && I->mnemonic == ZYDIS_MNEMONIC_POP && C.Rva == *Pushed + 1) {
      Patches.emplace(*Pushed, 0x9C);
    }
    // Cleared on every step, so only an immediately following instruction can complete the pair.
    Pushed.reset();
    if (I != nullptr && I->mnemonic == ZYDIS_MNEMONIC_PUSHFQ && I->length == 1) {
      Pushed = C.Rva;
    }
  });
  return Patches;
}

std::shared_ptr<const CheckedImage> Check(const std::string &Path, const std::string &MapPath) {
  auto Checked = std::make_shared<CheckedImage>();
  std::string Contents;
  if (std::optional<std::string> Why = ReadFileCapped(Path, kMaxImageFileSize, "an image file", Contents)) {
    throw ImageRefused("the image " + *Why);
  }
  Checked->Path = Path;
  size_t Slash = Path.rfind('/');
  Checked->FileName = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  Checked->Sha256 = Sha256Hex(Contents.data(), Contents.size());
  Checked->File.assign(Contents.begin(), Contents.end());

  // The same checks give the same answer for the same bytes.
  static std::mutex Lock;
  static std::map<std::string, std::shared_ptr<const CheckedImage>> Known;
  std::string MapText;
  if (!MapPath.empty()) {
    if (std::optional<std::string> Why = ReadFileCapped(MapPath, kMaxMapFileSize, "a link map", MapText)) {
      throw ImageRefused("the link map " + *Why + " (given for the image " + Path + ")");
    }
  }
  std::string Key = Path + '\n' + Checked->Sha256 + '\n' + MapPath + '\n' + Sha256Hex(MapText.data(), MapText.size());
  {
    std::lock_guard<std::mutex> Hold(Lock);
    auto It = Known.find(Key);
    if (It != Known.end()) {
      return It->second;
    }
  }

  std::string Why;
  Checked->Pe = PeImage::Parse(Checked->File, Why);
  if (!Checked->Pe) {
    throw ImageRefused("the image " + Path + " is not a PE32+ file: " + Why);
  }
  const PeImage &Pe = *Checked->Pe;
  ImageFacts Facts = GatherImageFacts(Pe, Checked->File, MapPath.empty() ? std::nullopt : std::optional<std::string_view>(MapText));
  std::vector<RuleFailure> Failures = CheckImage(Pe, Facts);
  if (!Failures.empty()) {
    std::string Text = "the image " + Path + " is refused, it breaks " + std::to_string(Failures.size()) +
                       (Failures.size() == 1 ? " rule" : " rules") + " an SMM image must meet:";
    for (const RuleFailure &F : Failures) {
      Text += " [" + F.Rule + "] " + F.Found + ";";
    }
    Text.pop_back();
    throw ImageRefused(Text);
  }
  if (std::optional<std::string> Problem = LayoutProblem(Pe, Checked->File.size())) {
    throw ImageRefused("the image " + Path + " is refused: " + *Problem);
  }
  if (std::optional<std::string> Problem = ForEachDir64(Pe, [](uint32_t) {})) {
    throw ImageRefused("the image " + Path + " is refused: " + *Problem);
  }
  Checked->Symbols = MapPath.empty() ? CoffSymbols(Checked->File, Pe) : MapSymbols(MapText, Pe);
  for (const auto &[Name, Rva] : Checked->Symbols) {
    Checked->ByAddress.emplace(Rva, Name);
  }
  Checked->Patches = FindFlagReads(Pe);
  for (const PeSection &S : Pe.Sections) {
    if (S.Executable()) {
      Checked->Code.emplace_back(S.VirtualAddress, uint32_t(S.VirtualAddress + SectionSpan(S)));
    }
  }
  std::lock_guard<std::mutex> Hold(Lock);
  Known.emplace(Key, Checked);
  return Checked;
}

// Execute takes precedence over write: a section marked both is mapped without write access.
int Protection(const PeSection &S) {
  if (S.Executable()) {
    return PROT_READ | PROT_EXEC;
  }
  return S.Writable() ? PROT_READ | PROT_WRITE : PROT_READ;
}

} // namespace

std::string LoadedImage::DefaultPath() {
  const char *Env = std::getenv("ZULD_IMAGE");
  return Env != nullptr && *Env != '\0' ? Env : ZULD_IMAGE_FILE;
}

LoadedImage::LoadedImage(const std::string &Path, Pool &SmramPool, const std::string &MapPath)
    : mChecked(Path.empty() ? throw ImageRefused("this build made no image; name one (ZULD_IMAGE or --image FILE)")
                            : Check(Path, MapPath)),
      mPool(SmramPool) {
  const PeImage &Pe = *mChecked->Pe;
  mSize = PageUp(Pe.SizeOfImage);
  mBase = mPool.AllocatePages(mSize / kPage);
  if (mBase == 0) {
    throw ImageRefused("the image " + Path + " needs " + std::to_string(mSize / kPage) +
                       " pages of SMRAM; the " + mPool.Name() + " have no such span free");
  }
  uint8_t *Base = reinterpret_cast<uint8_t *>(mBase);
  // Clears whatever the pages held, and supplies the zeros for section tails that have no bytes in
  // the file.
  std::memset(Base, 0, mSize);
  std::memcpy(Base, mChecked->File.data(), Pe.SizeOfHeaders);
  for (const PeSection &S : Pe.Sections) {
    // File padding beyond the section's span is left out: raw size 0x200 with virtual size 0x150
    // copies 0x150 bytes.
    uint64_t Copy = std::min<uint64_t>(S.RawSize, SectionSpan(S));
    std::string_view Raw = Pe.BytesAt(S.VirtualAddress, uint32_t(Copy));
    std::memcpy(Base + S.VirtualAddress, Raw.data(), Raw.size());
  }
  // Unsigned wraparound makes this work in both directions: with ImageBase 0x180000000 and a load
  // at 0x7F000000, a stored 0x180001000 becomes 0x7F001000.
  uint64_t Delta = mBase - Pe.ImageBase;
  ForEachDir64(Pe, [Base, Delta](uint32_t Rva) {
    uint64_t Value;
    // Copied through a local because a fixup address need not be aligned to eight bytes.
    std::memcpy(&Value, Base + Rva, sizeof Value);
    Value += Delta;
    std::memcpy(Base + Rva, &Value, sizeof Value);
  });
  for (const auto &[Rva, Byte] : mChecked->Patches) {
    Base[Rva] = 0xCC;
  }
  // Starts with everything read-only, so the headers and gaps between sections stay that way once
  // the loop sets each section's own access.
  mprotect(Base, mSize, PROT_READ);
  for (const PeSection &S : Pe.Sections) {
    uint64_t Low = S.VirtualAddress & ~(kPage - 1);
    uint64_t High = PageUp(S.VirtualAddress + SectionSpan(S));
    if (High > Low && mprotect(Base + Low, High - Low, Protection(S)) != 0) {
      // The destructor doesn't run when a constructor throws, so the pages have to be given back
      // here.
      mprotect(Base, mSize, PROT_READ | PROT_WRITE);
      mPool.FreePages(mBase);
      throw ImageRefused("the image " + Path + ": cannot protect section " + S.Name + ": " + std::strerror(errno));
    }
  }
}

LoadedImage::~LoadedImage() {
  // Code and read-only pages would fault on the clearing below, as would every page after `Drop`.
  mprotect(reinterpret_cast<void *>(mBase), mSize, PROT_READ | PROT_WRITE);
  std::memset(reinterpret_cast<void *>(mBase), 0, mSize);
  mPool.FreePages(mBase);
}

// The pages stay allocated until the destructor, so addresses in them can still be described.
void LoadedImage::Drop() { mprotect(reinterpret_cast<void *>(mBase), mSize, PROT_READ); }

bool LoadedImage::InCode(uint64_t Address) const {
  if (!Contains(Address)) {
    return false;
  }
  uint64_t Rva = Address - mBase;
  for (const auto &[Low, High] : mChecked->Code) {
    if (Rva >= Low && Rva < High) {
      return true;
    }
  }
  return false;
}

EFI_IMAGE_ENTRY_POINT LoadedImage::EntryPoint() const { return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(mBase + mChecked->Pe->EntryRva); }

void *LoadedImage::Lookup(const char *Name) const {
  // The map's transparent comparison finds the name without building a `std::string`.
  auto It = mChecked->Symbols.find(std::string_view(Name));
  return It == mChecked->Symbols.end() ? nullptr : reinterpret_cast<void *>(mBase + It->second);
}

bool LoadedImage::HasSymbols() const { return !mChecked->Symbols.empty(); }

std::string LoadedImage::SymbolAt(uint64_t Address) const {
  if (!Contains(Address)) {
    return "";
  }
  // `upper_bound` finds the first symbol above the address, and the one before it is the answer:
  // with symbols at 0x1000 and 0x1400, RVA 0x1234 gives the first, and 0xF00 gives an empty
  // string. Symbols carry no length, so anything after the last one is reported under its name.
  auto It = mChecked->ByAddress.upper_bound(uint32_t(Address - mBase));
  return It == mChecked->ByAddress.begin() ? "" : std::prev(It)->second;
}

const std::string &LoadedImage::Path() const { return mChecked->Path; }

const std::string &LoadedImage::Sha256() const { return mChecked->Sha256; }

// Does no range check, so the caller should pass an address inside the image; one below the base
// wraps to a huge offset.
std::string LoadedImage::Describe(uint64_t Address) const {
  char Offset[24];
  std::snprintf(Offset, sizeof Offset, "+0x%llx", static_cast<unsigned long long>(Address - mBase));
  return mChecked->FileName + Offset;
}

// A nonzero result tells a trap handler that the int3 is the loader's own and not one the image
// shipped with.
uint8_t LoadedImage::PatchedAt(uint64_t Address) const {
  if (!Contains(Address)) {
    return 0;
  }
  auto It = mChecked->Patches.find(uint32_t(Address - mBase));
  return It == mChecked->Patches.end() ? 0 : It->second;
}

} // namespace emu
