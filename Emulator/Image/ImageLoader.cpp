#include "Image/ImageLoader.h"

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

#ifndef ZULD_IMAGE_FILE
#define ZULD_IMAGE_FILE ""
#endif
#ifndef ZULD_IMAGE_OBJDUMP
#define ZULD_IMAGE_OBJDUMP "llvm-objdump"
#endif

namespace emu {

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
// Far more than an SMM driver needs, and a cap on what a header can ask for.
constexpr uint64_t kMaxImageSize = 4u << 20;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

uint64_t PageUp(uint64_t Value) { return (Value + kPage - 1) & ~(kPage - 1); }

std::string MapPathFor(const std::string &Path) {
  if (Path.size() > 4 && Path.compare(Path.size() - 4, 4, ".efi") == 0) {
    return Path.substr(0, Path.size() - 4) + ".map";
  }
  return Path + ".map";
}

std::string Objdump() {
  const char *Env = std::getenv("ZULD_OBJDUMP");
  return Env != nullptr && *Env != '\0' ? Env : ZULD_IMAGE_OBJDUMP;
}

uint64_t SectionSpan(const PeSection &S) { return S.VirtualSize != 0 ? S.VirtualSize : S.RawSize; }

// Where the file's layout would take a copy outside the image's pages.
std::optional<std::string> LayoutProblem(const PeImage &Pe, size_t FileSize) {
  if (Pe.SizeOfImage == 0 || Pe.SizeOfImage > kMaxImageSize) {
    return "SizeOfImage " + Hex(Pe.SizeOfImage) + " is outside (0, " + Hex(kMaxImageSize) + "]";
  }
  if (Pe.SizeOfHeaders > Pe.SizeOfImage || Pe.SizeOfHeaders > FileSize) {
    return "SizeOfHeaders " + Hex(Pe.SizeOfHeaders) + " is larger than the image or the file";
  }
  for (const PeSection &S : Pe.Sections) {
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
    if (Size < 8 || Size > Data.size() - At) {
      return "base-relocation block at offset " + Hex(At) + " has size " + std::to_string(Size);
    }
    for (size_t E = At + 8; E + 2 <= At + Size; E += 2) {
      uint16_t Entry = uint16_t(uint8_t(Data[E]) | uint8_t(Data[E + 1]) << 8);
      if ((Entry >> 12) != pe::kRelDir64) {
        continue;
      }
      uint64_t Rva = uint64_t(Page) + (Entry & 0xFFFu);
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
// reads of the interrupt flag. Code bytes that only look like one (data
// in .text) are left alone, since a pop must follow in the listing.
std::map<uint32_t, uint8_t> FindFlagReads(const PeImage &Pe, std::string_view Listing) {
  std::map<uint32_t, uint8_t> Patches;
  uint64_t Pending = 0; // address of a pushfq on the line before, or 0
  for (std::string_view Line : TextLines(Listing)) {
    size_t Colon = Line.find(":\t");
    if (Colon == std::string_view::npos) {
      Colon = Line.find(':');
    }
    if (Colon == std::string_view::npos) {
      continue;
    }
    std::string Address(Line.substr(0, Colon));
    char *Rest = nullptr;
    unsigned long long Va = std::strtoull(Address.c_str(), &Rest, 16);
    if (Rest == Address.c_str() || Va < Pe.ImageBase) {
      Pending = 0;
      continue;
    }
    std::string_view Text = Line.substr(Colon + 1);
    size_t First = Text.find_first_not_of(" \t");
    Text = First == std::string_view::npos ? std::string_view() : Text.substr(First);
    if (Pending != 0 && Text.substr(0, 4) == "popq") {
      uint32_t Rva = uint32_t(Pending - Pe.ImageBase);
      std::string_view Byte = Pe.BytesAt(Rva, 1);
      const PeSection *S = Pe.SectionAt(Rva);
      if (Byte.size() == 1 && uint8_t(Byte[0]) == 0x9C && S != nullptr && S->Executable()) {
        Patches.emplace(Rva, 0x9C);
      }
    }
    Pending = 0;
    if (Text == "pushfq") {
      Pending = Va;
    }
  }
  return Patches;
}

std::shared_ptr<const CheckedImage> Check(const std::string &Path) {
  auto Checked = std::make_shared<CheckedImage>();
  std::string Contents;
  if (!ReadWholeFile(Path, Contents)) {
    throw ImageRefused("cannot read the image " + Path);
  }
  Checked->Path = Path;
  size_t Slash = Path.rfind('/');
  Checked->FileName = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  Checked->Sha256 = Sha256Hex(Contents.data(), Contents.size());
  Checked->File.assign(Contents.begin(), Contents.end());

  // The same checks give the same answer for the same bytes.
  static std::mutex Lock;
  static std::map<std::string, std::shared_ptr<const CheckedImage>> Known;
  std::string Key = Path + '\n' + Checked->Sha256;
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
  std::string Map;
  ImageFacts Facts = GatherImageFacts(Pe, Path, MapPathFor(Path), Objdump(), Map);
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
  Checked->Symbols = MapSymbols(Map, Pe);
  for (const auto &[Name, Rva] : Checked->Symbols) {
    Checked->ByAddress.emplace(Rva, Name);
  }
  Checked->Patches = FindFlagReads(Pe, *Facts.Disassembly);
  for (const PeSection &S : Pe.Sections) {
    if (S.Executable()) {
      Checked->Code.emplace_back(S.VirtualAddress, uint32_t(S.VirtualAddress + SectionSpan(S)));
    }
  }
  std::lock_guard<std::mutex> Hold(Lock);
  Known.emplace(Key, Checked);
  return Checked;
}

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

LoadedImage::LoadedImage(const std::string &Path, Pool &SmramPool) : mChecked(Check(Path)), mPool(SmramPool) {
  const PeImage &Pe = *mChecked->Pe;
  mSize = PageUp(Pe.SizeOfImage);
  mBase = mPool.AllocatePages(mSize / kPage);
  if (mBase == 0) {
    throw ImageRefused("the image " + Path + " needs " + std::to_string(mSize / kPage) +
                       " pages of SMRAM; the SMM pool has no such span free");
  }
  uint8_t *Base = reinterpret_cast<uint8_t *>(mBase);
  std::memset(Base, 0, mSize);
  std::memcpy(Base, mChecked->File.data(), Pe.SizeOfHeaders);
  for (const PeSection &S : Pe.Sections) {
    uint64_t Copy = std::min<uint64_t>(S.RawSize, SectionSpan(S));
    std::string_view Raw = Pe.BytesAt(S.VirtualAddress, uint32_t(Copy));
    std::memcpy(Base + S.VirtualAddress, Raw.data(), Raw.size());
  }
  uint64_t Delta = mBase - Pe.ImageBase;
  ForEachDir64(Pe, [Base, Delta](uint32_t Rva) {
    uint64_t Value;
    std::memcpy(&Value, Base + Rva, sizeof Value);
    Value += Delta;
    std::memcpy(Base + Rva, &Value, sizeof Value);
  });
  for (const auto &[Rva, Byte] : mChecked->Patches) {
    Base[Rva] = 0xCC;
  }
  mprotect(Base, mSize, PROT_READ);
  for (const PeSection &S : Pe.Sections) {
    uint64_t Low = S.VirtualAddress & ~(kPage - 1);
    uint64_t High = PageUp(S.VirtualAddress + SectionSpan(S));
    if (High > Low && mprotect(Base + Low, High - Low, Protection(S)) != 0) {
      mprotect(Base, mSize, PROT_READ | PROT_WRITE);
      mPool.FreePages(mBase);
      throw ImageRefused("the image " + Path + ": cannot protect section " + S.Name + ": " + std::strerror(errno));
    }
  }
}

LoadedImage::~LoadedImage() {
  mprotect(reinterpret_cast<void *>(mBase), mSize, PROT_READ | PROT_WRITE);
  std::memset(reinterpret_cast<void *>(mBase), 0, mSize);
  mPool.FreePages(mBase);
}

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
  auto It = mChecked->Symbols.find(std::string_view(Name));
  return It == mChecked->Symbols.end() ? nullptr : reinterpret_cast<void *>(mBase + It->second);
}

std::string LoadedImage::SymbolAt(uint64_t Address) const {
  if (!Contains(Address)) {
    return "";
  }
  auto It = mChecked->ByAddress.upper_bound(uint32_t(Address - mBase));
  return It == mChecked->ByAddress.begin() ? "" : std::prev(It)->second;
}

const std::string &LoadedImage::Path() const { return mChecked->Path; }

const std::string &LoadedImage::Sha256() const { return mChecked->Sha256; }

std::string LoadedImage::Describe(uint64_t Address) const {
  char Offset[24];
  std::snprintf(Offset, sizeof Offset, "+0x%llx", static_cast<unsigned long long>(Address - mBase));
  return mChecked->FileName + Offset;
}

uint8_t LoadedImage::PatchedAt(uint64_t Address) const {
  if (!Contains(Address)) {
    return 0;
  }
  auto It = mChecked->Patches.find(uint32_t(Address - mBase));
  return It == mChecked->Patches.end() ? 0 : It->second;
}

} // namespace emu
