// The image checker's parser and rules on small synthetic PE32+ files: bad
// files must be refused without reading past their end, and the rules that
// decode tables must judge each entry.
#include "Pe/ImageRules.h"
#include "Pe/PeImage.h"

#include <gtest/gtest.h>

#include <map>

namespace emu {
namespace {

constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kOptional = kPeOffset + 4 + 20;
constexpr uint32_t kSectionTable = kOptional + 240;
constexpr uint32_t kRelocRva = 0x2000;
constexpr uint32_t kRelocRaw = 0x400;

void Put16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}

void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  Put16(B, At, static_cast<uint16_t>(V));
  Put16(B, At + 2, static_cast<uint16_t>(V >> 16));
}

void PutSection(std::vector<uint8_t> &B, unsigned Index, const char *Name, uint32_t Rva, uint32_t Raw, uint32_t Flags) {
  const size_t H = kSectionTable + 40 * Index;
  for (unsigned I = 0; I < 8 && Name[I] != '\0'; ++I) {
    B[H + I] = static_cast<uint8_t>(Name[I]);
  }
  Put32(B, H + 8, 0x200);
  Put32(B, H + 12, Rva);
  Put32(B, H + 16, 0x200);
  Put32(B, H + 20, Raw);
  Put32(B, H + 36, Flags);
}

// A well-formed two-section image (.text, .reloc) whose one relocation block
// holds Entries for page 0x1000. BlockSize 0 means the true size.
std::vector<uint8_t> MakeImage(const std::vector<uint16_t> &Entries = {0xA000 | 0x010}, uint32_t BlockSize = 0) {
  std::vector<uint8_t> B(0x600, 0);
  B[0] = 'M';
  B[1] = 'Z';
  Put32(B, 0x3C, kPeOffset);
  B[kPeOffset] = 'P';
  B[kPeOffset + 1] = 'E';
  Put16(B, kPeOffset + 4, pe::kMachineAmd64);
  Put16(B, kPeOffset + 6, 2);
  Put16(B, kPeOffset + 20, 240);
  Put16(B, kPeOffset + 22, 0x22);
  Put16(B, kOptional, pe::kMagicPe32Plus);
  Put32(B, kOptional + 16, 0x1000);
  Put32(B, kOptional + 32, 4096);
  Put32(B, kOptional + 36, 512);
  Put32(B, kOptional + 56, 0x3000);
  Put32(B, kOptional + 60, 0x200);
  Put16(B, kOptional + 68, 11);
  Put16(B, kOptional + 70, pe::kDllDynamicBase);
  Put32(B, kOptional + 108, 16);
  const uint32_t Size = 8 + 2 * static_cast<uint32_t>(Entries.size());
  Put32(B, kOptional + 112 + 8 * pe::kDirBaseReloc, kRelocRva);
  Put32(B, kOptional + 112 + 8 * pe::kDirBaseReloc + 4, Size);
  PutSection(B, 0, ".text", 0x1000, 0x200, pe::kScnCntCode | pe::kScnMemExecute | pe::kScnMemRead);
  PutSection(B, 1, ".reloc", kRelocRva, kRelocRaw, pe::kScnMemRead);
  Put32(B, kRelocRaw, 0x1000);
  Put32(B, kRelocRaw + 4, BlockSize != 0 ? BlockSize : Size);
  for (size_t I = 0; I < Entries.size(); ++I) {
    Put16(B, kRelocRaw + 8 + 2 * I, Entries[I]);
  }
  return B;
}

ImageFacts FullFacts() {
  ImageFacts Facts;
  Facts.EntrySymbolRva = 0x1000;
  Facts.Disassembly = "    1000:\tretq\n";
  return Facts;
}

std::map<std::string, std::string> Failures(const std::vector<uint8_t> &Bytes, const ImageFacts &Facts) {
  std::string Error;
  std::optional<PeImage> Image = PeImage::Parse(Bytes, Error);
  EXPECT_TRUE(Image.has_value()) << Error;
  std::map<std::string, std::string> Out;
  if (Image) {
    for (const RuleFailure &F : CheckImage(*Image, Facts)) {
      Out[F.Rule] = F.Found;
    }
  }
  return Out;
}

TEST(PeImageParse, EveryTruncatedCopyIsRefused) {
  const std::vector<uint8_t> Whole = MakeImage();
  std::string Error;
  ASSERT_TRUE(PeImage::Parse(Whole, Error).has_value()) << Error;
  // The last section's raw data ends at the end of the file, so every shorter
  // copy lacks something the headers promise.
  for (size_t Length = 0; Length < Whole.size(); ++Length) {
    std::vector<uint8_t> Cut(Whole.begin(), Whole.begin() + static_cast<long>(Length));
    Error.clear();
    EXPECT_FALSE(PeImage::Parse(Cut, Error).has_value()) << "length " << Length;
    EXPECT_FALSE(Error.empty()) << "length " << Length;
  }
}

TEST(PeImageParse, CorruptHeaderFieldsAreRefusedWithTheReason) {
  struct Case {
    const char *What;
    size_t Offset;
    unsigned Width;
    uint32_t Value;
    const char *Reason;
  };
  const Case Cases[] = {
      {"PE offset past the end", 0x3C, 4, 0xFFFFFFF0, "no PE signature"},
      {"optional header longer than the file", kPeOffset + 20, 2, 0xFFFF, "optional header truncated"},
      {"optional header shorter than PE32+", kPeOffset + 20, 2, 100, "shorter than its fixed part"},
      {"directory count beyond the header", kOptional + 108, 4, 0xFFFFFFFF, "more data directories"},
      {"section count beyond the format", kPeOffset + 6, 2, 0xFFFF, "past the format's limit"},
      {"section table past the end", kPeOffset + 6, 2, 40, "section table truncated"},
      {"raw data offset wraps", kSectionTable + 40 + 20, 4, 0xFFFFFF00, "past the end of the file"},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> B = MakeImage();
    if (C.Width == 2) {
      Put16(B, C.Offset, static_cast<uint16_t>(C.Value));
    } else {
      Put32(B, C.Offset, C.Value);
    }
    std::string Error;
    EXPECT_FALSE(PeImage::Parse(B, Error).has_value()) << C.What;
    EXPECT_NE(Error.find(C.Reason), std::string::npos) << C.What << ": " << Error;
  }
}

TEST(ImageRules, MissingEvidenceFailsRatherThanPasses) {
  const std::vector<uint8_t> B = MakeImage();
  EXPECT_TRUE(Failures(B, FullFacts()).empty());

  ImageFacts None;
  None.EntrySymbolWhy = "no link map given";
  None.DisassemblyWhy = "llvm-objdump failed";
  const auto Got = Failures(B, None);
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_NE(Got.at("entry").find("no link map given"), std::string::npos);
  EXPECT_NE(Got.at("sse").find("llvm-objdump failed"), std::string::npos);
}

TEST(ImageRules, WithNothingThatNamesTheEntryItIsWhereAddressOfEntryPointSays) {
  ImageFacts Unnamed;
  Unnamed.Disassembly = "    1000:\tretq\n";
  std::vector<uint8_t> B = MakeImage();
  EXPECT_TRUE(Failures(B, Unnamed).empty());
  Put32(B, kOptional + 16, kRelocRva); // into .reloc, which is not code
  const auto Got = Failures(B, Unnamed);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_NE(Got.at("entry").find("not executable"), std::string::npos);
}

TEST(ImageRules, WrongMagicReportsOnlyWhatWasDecoded) {
  std::vector<uint8_t> B = MakeImage();
  Put16(B, kOptional, 0x10B);
  const auto Got = Failures(B, FullFacts());
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_NE(Got.at("pe32plus").find("0x10B"), std::string::npos);
}

TEST(ImageRules, BaseRelocationBlocks) {
  struct Case {
    const char *What;
    std::vector<uint16_t> Entries;
    uint32_t BlockSize;
    const char *Reason; // null: the rule holds
  };
  const Case Cases[] = {
      {"DIR64 with ABSOLUTE padding", {0xA008, 0xA010, 0x0000}, 0, nullptr},
      {"HIGHLOW among DIR64", {0xA008, 0x3010}, 0, "type 3 (HIGHLOW) at RVA 0x1010"},
      {"IMAGE_REL_BASED_LOW", {0x2004}, 0, "type 2 at RVA 0x1004"},
      {"block size zero, which would never advance", {0xA008}, 4, "has size 4"},
      {"block longer than the directory", {0xA008}, 0x1000, "has size 4096"},
      {"odd block size", {0xA008, 0xA010}, 11, "has size 11"},
  };
  for (const Case &C : Cases) {
    const auto Got = Failures(MakeImage(C.Entries, C.BlockSize), FullFacts());
    if (C.Reason == nullptr) {
      EXPECT_TRUE(Got.empty()) << C.What;
      continue;
    }
    ASSERT_EQ(Got.count("base-relocations"), 1u) << C.What;
    EXPECT_EQ(Got.size(), 1u) << C.What;
    EXPECT_NE(Got.at("base-relocations").find(C.Reason), std::string::npos) << C.What << ": " << Got.at("base-relocations");
  }
}

TEST(ImageRules, RelocationDirectoryOutsideSectionData) {
  std::vector<uint8_t> B = MakeImage();
  Put32(B, kOptional + 112 + 8 * pe::kDirBaseReloc + 4, 0x10000);
  const auto Got = Failures(B, FullFacts());
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_NE(Got.at("base-relocations").find("not inside one section"), std::string::npos);
}

TEST(LinkMap, FindsTheSymbolThroughTheSectionTable) {
  std::string Error;
  const std::optional<PeImage> Image = PeImage::Parse(MakeImage(), Error);
  ASSERT_TRUE(Image.has_value()) << Error;
  struct Case {
    const char *Map;
    std::optional<uint32_t> Rva;
  };
  const Case Cases[] = {
      {" 0001:00000000 0000003fH .text                   CODE\n"
       " 0001:00000040       _ModuleEntryPoint          0000000140001040     a.obj\n",
       0x1040},
      {" 0002:00000010       _ModuleEntryPoint          0000000140002010     a.obj", 0x2010},
      // A longer name that starts with the symbol's is another symbol.
      {" 0001:00000020       _ModuleEntryPointHelper    0000000140001020     a.obj\n", std::nullopt},
      // Section 3 does not exist in a two-section image.
      {" 0003:00000000       _ModuleEntryPoint          0000000140003000     a.obj\n", std::nullopt},
      {" entry point at         0001:00000000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(FindMapSymbol(C.Map, kEntrySymbol, *Image), C.Rva) << C.Map;
  }
}

TEST(Disassembly, VectorRegistersAreFoundInOperandsOnly) {
  const std::string Listing = "Disassembly of section .text:\n"
                              "\n"
                              "0000000140001000 <.text>:\n"
                              "   140001000:\tmovq\t%rcx, %rax\n"
                              "   140001003:\tmovups\t(%rdx), %xmm0\n"
                              "   140001006:\tvmovdqu\t%ymm15, (%rax)\n"
                              "   14000100a:\tvpxorq\t%zmm31, %zmm31, %zmm31\n"
                              "   140001010:\tmovq\t%mm0, %rax\n"
                              "   140001013:\tcallq\t0x140001100 <xmm_helper>\n"
                              "   140001018:\tretq\n";
  const std::vector<std::string> Got = FindVectorRegisterLines(Listing);
  ASSERT_EQ(Got.size(), 3u);
  EXPECT_EQ(Got[0], "140001003:\tmovups\t(%rdx), %xmm0");
  EXPECT_NE(Got[1].find("%ymm15"), std::string::npos);
  EXPECT_NE(Got[2].find("%zmm31"), std::string::npos);
}

} // namespace
} // namespace emu
