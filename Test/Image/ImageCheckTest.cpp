// The image checker's parser and rules on small synthetic PE32+ files: bad
// files must be refused without reading past their end, and the rules that
// decode tables must judge each entry.
#include "Pe/ImageRules.h"
#include "Pe/PeImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace emu {
namespace {

// The offsets build on each other: the 4-byte signature and 20-byte file header put the optional
// header at 0x58, its 240 bytes put the section table at 0x148, and three 40-byte section headers
// end at 0x1C0, below the first raw data at 0x200. Expected messages in the tests quote several of
// these numbers, so a changed constant needs changed texts.
constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kOptional = kPeOffset + 4 + 20;
constexpr uint32_t kSectionTable = kOptional + 240;
constexpr uint32_t kTextRaw = 0x200;
constexpr uint32_t kDataRaw = 0x400;
constexpr uint32_t kRelocRva = 0x3000;
constexpr uint32_t kRelocRaw = 0x600;
// The directories follow the 112 fixed bytes of the optional header: 16 entries of 8 bytes bring
// it to 240.
constexpr uint32_t kDirectories = kOptional + 112;

// Stores the low byte first, as PE files do, and byte by byte, so At needs no alignment. The
// caller keeps At + 1 inside B, since the vector's operator[] does not check.
void Put16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}

void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  Put16(B, At, static_cast<uint16_t>(V));
  Put16(B, At + 2, static_cast<uint16_t>(V >> 16));
}

size_t SectionHeader(unsigned Index) { return kSectionTable + 40 * Index; }

// Gives the section 0x200 bytes both in memory and in the file, so .text covers RVAs [0x1000,
// 0x1200) and leaves a gap up to .data at 0x2000. Calling it again for the same Index overwrites
// that header, which is how tests swap, rename or re-flag sections.
void PutSection(std::vector<uint8_t> &B, unsigned Index, const char *Name, uint32_t Rva, uint32_t Raw, uint32_t Flags) {
  const size_t H = SectionHeader(Index);
  for (unsigned I = 0; I < 8; ++I) {
    // A short name is padded with zeros. One of eight characters fills the field with no
    // terminator, and anything longer is cut.
    B[H + I] = static_cast<uint8_t>(std::strlen(Name) > I ? Name[I] : 0);
  }
  Put32(B, H + 8, 0x200);
  Put32(B, H + 12, Rva);
  Put32(B, H + 16, 0x200);
  Put32(B, H + 20, Raw);
  Put32(B, H + 36, Flags);
}

// A well-formed image of three one-page sections (.text at 0x1000, .data at
// 0x2000, .reloc at 0x3000), each with 0x200 bytes in the file, whose one
// relocation block holds Entries for Page. BlockSize 0 means the true size.
std::vector<uint8_t> MakeImage(const std::vector<uint16_t> &Entries = {0xA000 | 0x010}, uint32_t BlockSize = 0, uint32_t Page = 0x1000) {
  // 0x800 is exactly where .reloc's raw data ends (0x600 + 0x200). The truncation test depends on
  // there being no spare bytes after it.
  std::vector<uint8_t> B(0x800, 0);
  B[0] = 'M';
  B[1] = 'Z';
  Put32(B, 0x3C, kPeOffset);
  B[kPeOffset] = 'P';
  B[kPeOffset + 1] = 'E';
  Put16(B, kPeOffset + 4, pe::kMachineAmd64);
  Put16(B, kPeOffset + 6, 3);
  Put16(B, kPeOffset + 20, 240);
  Put16(B, kPeOffset + 22, 0x22);
  Put16(B, kOptional, pe::kMagicPe32Plus);
  Put32(B, kOptional + 16, 0x1000);
  Put32(B, kOptional + 32, 4096);
  Put32(B, kOptional + 36, 512);
  Put32(B, kOptional + 56, 0x4000);
  Put32(B, kOptional + 60, 0x200);
  Put16(B, kOptional + 68, 11);
  Put16(B, kOptional + 70, pe::kDllDynamicBase);
  Put32(B, kOptional + 108, 16);
  // An 8-byte block header plus 2 bytes per entry: the default single entry gives 10. The
  // directory gets this true size even when BlockSize overrides the one in the block, so the two
  // can be made to disagree.
  const uint32_t Size = 8 + 2 * static_cast<uint32_t>(Entries.size());
  Put32(B, kDirectories + 8 * pe::kDirBaseReloc, kRelocRva);
  Put32(B, kDirectories + 8 * pe::kDirBaseReloc + 4, Size);
  PutSection(B, 0, ".text", 0x1000, kTextRaw, pe::kScnCntCode | pe::kScnMemExecute | pe::kScnMemRead);
  PutSection(B, 1, ".data", 0x2000, kDataRaw, pe::kScnMemRead | pe::kScnMemWrite);
  PutSection(B, 2, ".reloc", kRelocRva, kRelocRaw, pe::kScnMemRead);
  // Each entry holds its type in the top 4 bits and an offset from Page in the low 12. The default
  // 0xA010 on page 0x1000 is therefore type 10, DIR64, at RVA 0x1010.
  Put32(B, kRelocRaw, Page);
  Put32(B, kRelocRaw + 4, BlockSize != 0 ? BlockSize : Size);
  for (size_t I = 0; I < Entries.size(); ++I) {
    Put16(B, kRelocRaw + 8 + 2 * I, Entries[I]);
  }
  // .text: one ret, then int3 padding as the linker leaves it.
  std::fill(B.begin() + kTextRaw, B.begin() + kTextRaw + 0x200, 0xCC);
  B[kTextRaw] = 0xC3;
  return B;
}

// Names the entry symbol at the same RVA that MakeImage writes to AddressOfEntryPoint, so the
// "entry" rule holds. The tests also use two other states: no RVA but a reason why it is not
// known, which fails the rule, and neither, which leaves the header's own address to be judged.
ImageFacts FullFacts() {
  ImageFacts Facts;
  Facts.EntrySymbolRva = 0x1000;
  return Facts;
}

// Parses Bytes, runs the rules and maps each broken rule to what it found. A later failure of the
// same rule replaces an earlier one, so the map's size counts distinct rules, not findings. Bytes
// that do not parse fail the test here, since the empty map returned for them would otherwise look
// like an image with no rule broken.
std::map<std::string, std::string> Failures(const std::vector<uint8_t> &Bytes, const ImageFacts &Facts = FullFacts()) {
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

// Lists the broken rules for failure messages, so an unexpected extra one can be identified from
// the test output.
std::string Names(const std::map<std::string, std::string> &Got) {
  std::string Text;
  for (const auto &[Rule, Found] : Got) {
    Text += "[" + Rule + "] " + Found + "\n";
  }
  return Text.empty() ? "no rule broken" : Text;
}

TEST(PeImageParse, EveryTruncatedCopyIsRefused) {
  const std::vector<uint8_t> Whole = MakeImage();
  std::string Error;
  // The uncut image has to parse first, or refusals in the loop would prove nothing about the
  // cuts.
  ASSERT_TRUE(PeImage::Parse(Whole, Error).has_value()) << Error;
  // The last section's raw data ends at the end of the file, so every shorter
  // copy lacks something the headers promise: the parser refuses the headers
  // it cannot read, and the rules the sections and tables it cannot reach.
  for (size_t Length = 0; Length < Whole.size(); ++Length) {
    std::vector<uint8_t> Cut(Whole.begin(), Whole.begin() + static_cast<long>(Length));
    // Without this, a reason left over from a shorter copy would satisfy the check that a refusal
    // explains itself.
    Error.clear();
    const std::optional<PeImage> Image = PeImage::Parse(Cut, Error);
    if (!Image) {
      EXPECT_FALSE(Error.empty()) << "length " << Length;
      continue;
    }
    // A copy that still parses must break a rule instead. Cut to 0x7FF bytes, for example, .reloc
    // still claims file range [0x600, 0x800), one byte more than there is.
    const std::vector<RuleFailure> Broken = CheckImage(*Image, FullFacts());
    EXPECT_TRUE(std::any_of(Broken.begin(), Broken.end(), [](const RuleFailure &F) { return F.Rule == "section-raw-data"; }))
        << "length " << Length;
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
  // Each value is picked to reach one particular check. 0xFFFFFFF0 plus the 24 bytes up to the
  // optional header wraps to 8 in 32 bits. An optional header of 100 bytes is under the 112 fixed
  // ones. 60 sections are few enough to get past the count limit, but their table would end at
  // 0x148 + 60 * 40 = 0xAA8, beyond the file's 0x800.
  const Case Cases[] = {
      {"PE offset past the end", 0x3C, 4, 0xFFFFFFF0, "no PE signature"},
      {"optional header longer than the file", kPeOffset + 20, 2, 0xFFFF, "optional header truncated"},
      {"optional header shorter than PE32+", kPeOffset + 20, 2, 100, "shorter than its fixed part"},
      {"directory count beyond the header", kOptional + 108, 4, 0xFFFFFFFF, "more data directories"},
      {"section count beyond the format", kPeOffset + 6, 2, 0xFFFF, "past the format's limit"},
      {"section table past the end", kPeOffset + 6, 2, 60, "section table truncated"},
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
  EXPECT_TRUE(Failures(B, FullFacts()).empty()) << Names(Failures(B, FullFacts()));

  // A reason without an RVA means the symbol was looked for and not found, so the rule has to fail
  // and repeat that reason.
  ImageFacts None;
  None.EntrySymbolWhy = "no link map given";
  const auto Got = Failures(B, None);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_NE(Got.at("entry").find("no link map given"), std::string::npos);
}

TEST(ImageRules, WithNothingThatNamesTheEntryItIsWhereAddressOfEntryPointSays) {
  // Neither an RVA nor a reason: the rule then accepts AddressOfEntryPoint as long as it lies in
  // executable code.
  ImageFacts Unnamed;
  std::vector<uint8_t> B = MakeImage();
  EXPECT_TRUE(Failures(B, Unnamed).empty());
  Put32(B, kOptional + 16, kRelocRva); // into .reloc, which is not code
  const auto Got = Failures(B, Unnamed);
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_NE(Got.at("entry").find("not executable"), std::string::npos);
}

TEST(ImageRules, WrongMagicReportsOnlyWhatWasDecoded) {
  std::vector<uint8_t> B = MakeImage();
  // 0x10B marks a PE32 file, whose optional header is laid out differently. Parsing still
  // succeeds, and the single finding shows that no other rule judges fields that could not be
  // decoded.
  Put16(B, kOptional, 0x10B);
  const auto Got = Failures(B);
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
  // The reported RVA is page plus offset, so 0x3010 gives type 3 at 0x1010. MakeImage takes a
  // BlockSize of 0 to mean the true size, so a block smaller than its own 8-byte header is made
  // with 4. The oversized block claims 4096 bytes in a directory of 10, and the odd one 11 where
  // two entries need 12.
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
  // From 0x3000 the directory would run to 0x13000, while .reloc ends at 0x3200. Two rules report
  // it: one because the range leaves its section, the other because the blocks cannot be read from
  // it.
  Put32(B, kOptional + 112 + 8 * pe::kDirBaseReloc + 4, 0x10000);
  const auto Got = Failures(B);
  ASSERT_EQ(Got.size(), 2u) << Names(Got);
  EXPECT_NE(Got.at("base-relocations").find("not inside one section"), std::string::npos);
  EXPECT_NE(Got.at("directories").find("base-relocation directory at RVA 0x3000, 65536 bytes runs past the end of .reloc"),
            std::string::npos);
}

// One fault per row, each one a loader needs refused: the rule it breaks is
// the only one broken, and what it found is named.
TEST(ImageRules, LayoutFaultsBreakTheirRuleAlone) {
  struct Case {
    const char *What;
    void (*Patch)(std::vector<uint8_t> &);
    const char *Rule;
    const char *Found;
  };
  const Case Cases[] = {
      {"overlapping sections", [](std::vector<uint8_t> &B) { Put32(B, SectionHeader(0) + 8, 0x1200); }, "section-order",
       ".data at RVA 0x2000 overlaps .text [0x1000, 0x2200)"},
      {"sections out of order",
       [](std::vector<uint8_t> &B) {
         PutSection(B, 1, ".reloc", kRelocRva, kRelocRaw, pe::kScnMemRead);
         PutSection(B, 2, ".data", 0x2000, kDataRaw, pe::kScnMemRead | pe::kScnMemWrite);
       },
       "section-order", ".data at RVA 0x2000 comes before .reloc"},
      {"SizeOfImage not a multiple of the section alignment", [](std::vector<uint8_t> &B) { Put32(B, kOptional + 56, 0x3800); },
       "image-size", "SizeOfImage 0x3800 is not a non-zero multiple of the section alignment 0x1000"},
      {"a section past SizeOfImage", [](std::vector<uint8_t> &B) { Put32(B, kOptional + 56, 0x3000); }, "image-size",
       ".reloc ends at RVA 0x3200, past SizeOfImage 0x3000"},
      {"SizeOfHeaders not a multiple of the file alignment", [](std::vector<uint8_t> &B) { Put32(B, kOptional + 60, 0x1C0); },
       "header-size", "SizeOfHeaders 0x1C0 is not a multiple of the file alignment 0x200"},
      {"SizeOfHeaders short of the section table", [](std::vector<uint8_t> &B) { Put32(B, kOptional + 60, 0); }, "header-size",
       "does not cover the section table, which ends at 0x1C0"},
      {"FileAlignment 0x10", [](std::vector<uint8_t> &B) { Put32(B, kOptional + 36, 0x10); }, "file-alignment",
       "file alignment 16, want a power of two from 512 to 65536"},
      {"FileAlignment 0", [](std::vector<uint8_t> &B) { Put32(B, kOptional + 36, 0); }, "file-alignment", "file alignment 0"},
      {"raw data offset wraps", [](std::vector<uint8_t> &B) { Put32(B, SectionHeader(1) + 20, 0xFFFFFF00); }, "section-raw-data",
       ".data raw data [0xFFFFFF00, 0x100000100) is past the end of the file (0x800)"},
      {"raw data off the file alignment", [](std::vector<uint8_t> &B) { Put32(B, SectionHeader(1) + 20, 0x500); }, "section-raw-data",
       ".data raw data at file offset 0x500 is not on the file alignment 0x200"},
      {"debug directory past the image",
       [](std::vector<uint8_t> &B) {
         Put32(B, kDirectories + 8 * 6, 0x5000);
         Put32(B, kDirectories + 8 * 6 + 4, 28);
       },
       "directories", "debug directory at RVA 0x5000, 28 bytes starts in no section"},
      {"exception directory running off its section",
       [](std::vector<uint8_t> &B) {
         Put32(B, kDirectories + 8 * 3, 0x2100);
         Put32(B, kDirectories + 8 * 3 + 4, 0x200);
       },
       "directories", "exception directory at RVA 0x2100, 512 bytes runs past the end of .data"},
      {"two sections sharing raw data", [](std::vector<uint8_t> &B) { Put32(B, SectionHeader(1) + 20, kTextRaw); }, "section-raw-shared",
       ".data and .text both have their raw data at file offset 0x200"},
      {"raw data running into the next section's", [](std::vector<uint8_t> &B) { Put32(B, SectionHeader(0) + 16, 0x400); },
       "section-raw-overlap", ".text raw data [0x200, 0x600) runs into .data's, which starts at 0x400"},
      {"certificate table past the file",
       [](std::vector<uint8_t> &B) {
         Put32(B, kDirectories + 8 * 4, 0x700);
         Put32(B, kDirectories + 8 * 4 + 4, 0x200);
       },
       "directories", "certificate table at file offset 0x700, 512 bytes, past the file"},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> B = MakeImage();
    C.Patch(B);
    const auto Got = Failures(B);
    ASSERT_EQ(Got.count(C.Rule), 1u) << C.What << ":\n" << Names(Got);
    EXPECT_EQ(Got.size(), 1u) << C.What << ":\n" << Names(Got);
    EXPECT_NE(Got.at(C.Rule).find(C.Found), std::string::npos) << C.What << ": " << Got.at(C.Rule);
  }
}

// A debug directory in .data whose one entry names its data at Rva in the
// image and at Offset in the file.
std::vector<uint8_t> ImageWithDebugEntry(uint32_t Size, uint32_t Rva, uint32_t Offset, uint32_t DirectorySize = 28) {
  std::vector<uint8_t> B = MakeImage();
  Put32(B, kDirectories + 8 * pe::kDirDebug, 0x2000);
  Put32(B, kDirectories + 8 * pe::kDirDebug + 4, DirectorySize);
  Put32(B, kDataRaw + 12, 2);
  Put32(B, kDataRaw + 16, Size);
  Put32(B, kDataRaw + 20, Rva);
  Put32(B, kDataRaw + 24, Offset);
  return B;
}

TEST(ImageRules, DebugEntriesPointAtDataThatIsThere) {
  struct Case {
    const char *What;
    std::vector<uint8_t> Image;
    const char *Found; // null: the rule holds
  };
  const Case Cases[] = {
      {"data in .data and in the file", ImageWithDebugEntry(0x40, 0x2100, 0x500), nullptr},
      {"data in the file only, not loaded", ImageWithDebugEntry(0x40, 0, 0x7C0), nullptr},
      {"an entry with no data", ImageWithDebugEntry(0, 0x9000, 0x9000), nullptr},
      {"past SizeOfImage and the file", ImageWithDebugEntry(0x100, 0x5000, 0x900),
       "entry 0 (type 2, 256 bytes) at RVA 0x5000, past SizeOfImage 0x4000; entry 0 (type 2, 256 bytes) at file offset 0x900, past "
       "the end of the file (0x800)"},
      {"in the gap after .text", ImageWithDebugEntry(0x40, 0x1300, 0x500), "at RVA 0x1300, in no section"},
      {"running off .data", ImageWithDebugEntry(0x40, 0x21F0, 0x500), "at RVA 0x21F0 runs past the end of .data"},
      {"running off the file", ImageWithDebugEntry(0x40, 0x2100, 0x7F0), "at file offset 0x7F0, past the end of the file"},
      {"a directory of part of an entry", ImageWithDebugEntry(0x40, 0x2100, 0x500, 30),
       "directory size 30 is not a whole number of 28-byte entries"},
  };
  for (const Case &C : Cases) {
    const auto Got = Failures(C.Image);
    if (C.Found == nullptr) {
      EXPECT_TRUE(Got.empty()) << C.What << ":\n" << Names(Got);
      continue;
    }
    ASSERT_EQ(Got.count("debug-entries"), 1u) << C.What << ":\n" << Names(Got);
    EXPECT_EQ(Got.size(), 1u) << C.What << ":\n" << Names(Got);
    EXPECT_NE(Got.at("debug-entries").find(C.Found), std::string::npos) << C.What << ": " << Got.at("debug-entries");
  }
}

// Each fix-up patches its bytes once, in whatever order the entries come.
TEST(ImageRules, RelocationsPatchEachByteOnce) {
  struct Case {
    const char *What;
    std::vector<uint16_t> Entries;
    const char *Rule; // null: both rules hold
    const char *Found = nullptr;
  };
  const Case Cases[] = {
      {"adjacent DIR64s", {0xA008, 0xA010, 0xA000}, nullptr},
      {"ABSOLUTE padding twice", {0xA008, 0x0000, 0x0000}, nullptr},
      {"a DIR64 twice", {0xA008, 0xA010, 0xA008}, "relocation-duplicates", "DIR64 at RVA 0x1008 is listed again"},
      {"DIR64s four bytes apart", {0xA008, 0xA00C}, "relocation-overlap", "DIR64 at RVA 0x100C patches bytes of the DIR64 at RVA 0x1008"},
      {"the same, listed backwards",
       {0xA00C, 0xA008},
       "relocation-overlap",
       "DIR64 at RVA 0x100C patches bytes of the DIR64 at RVA 0x1008"},
      {"a DIR64 over the next but one",
       {0xA000, 0xA010, 0xA004},
       "relocation-overlap",
       "DIR64 at RVA 0x1004 patches bytes of the DIR64 at RVA 0x1000"},
  };
  for (const Case &C : Cases) {
    const auto Got = Failures(MakeImage(C.Entries));
    if (C.Rule == nullptr) {
      EXPECT_TRUE(Got.empty()) << C.What << ":\n" << Names(Got);
      continue;
    }
    ASSERT_EQ(Got.count(C.Rule), 1u) << C.What << ":\n" << Names(Got);
    EXPECT_EQ(Got.size(), 1u) << C.What << ":\n" << Names(Got);
    EXPECT_NE(Got.at(C.Rule).find(C.Found), std::string::npos) << C.What << ": " << Got.at(C.Rule);
  }
}

TEST(ImageRules, SectionNamesFromTheFileAreShownEscaped) {
  std::vector<uint8_t> B = MakeImage();
  // The name contains a terminal escape sequence and a byte outside ASCII, and printing it raw
  // could disturb the reader's terminal. Making the section both writable and executable is what
  // gets its name into a finding.
  PutSection(B, 1, "\x1B[2J\xFF", 0x2000, kDataRaw, pe::kScnMemRead | pe::kScnMemWrite | pe::kScnMemExecute);
  const auto Got = Failures(B);
  ASSERT_EQ(Got.count("wx-section"), 1u) << Names(Got);
  EXPECT_NE(Got.at("wx-section").find("<1B>[2J<FF> (characteristics"), std::string::npos) << Got.at("wx-section");
}

TEST(ImageRules, RelocationTargetsMustLieInsideASection) {
  struct Case {
    const char *What;
    uint32_t Page;
    uint16_t Entry;
    const char *Found;          // null: the rule holds
    const char *Also = nullptr; // the other rule the entry breaks
  };
  // A DIR64 patch writes 8 bytes, so offset 0x1F8 ends exactly at .text's end, 0x1200, and passes,
  // while 0x1FC would reach 0x1204. The end that counts is the section's virtual size, not its
  // page: 0x1300 is on .text's page and still in no section.
  const Case Cases[] = {
      {"inside .text", 0x1000, 0xA000 | 0x1F8, nullptr},
      {"in the gap after .text", 0x1000, 0xA000 | 0x300, "DIR64 at RVA 0x1300, in no section"},
      {"in the headers", 0x0000, 0xA000 | 0x080, "DIR64 at RVA 0x80, in the headers"},
      {"straddling the end of .text", 0x1000, 0xA000 | 0x1FC, "DIR64 at RVA 0x11FC runs past the end of .text"},
      {"past the image", 0x7000, 0xA000, "DIR64 at RVA 0x7000, in no section"},
      // Padding has no target; any other type patches bytes that must be there.
      {"ABSOLUTE in the gap", 0x1000, 0x0000 | 0x300, nullptr},
      {"HIGHLOW in the gap", 0x1000, 0x3000 | 0x300, "type 3 at RVA 0x1300, in no section", "base-relocations"},
  };
  for (const Case &C : Cases) {
    const auto Got = Failures(MakeImage({C.Entry}, 0, C.Page));
    if (C.Found == nullptr) {
      EXPECT_TRUE(Got.empty()) << C.What << ":\n" << Names(Got);
      continue;
    }
    ASSERT_EQ(Got.count("relocation-targets"), 1u) << C.What << ":\n" << Names(Got);
    // HIGHLOW in the gap breaks two rules at once, its type and its target. The other failing rows
    // break the target rule only.
    EXPECT_EQ(Got.size(), C.Also != nullptr ? 2u : 1u) << C.What << ":\n" << Names(Got);
    EXPECT_TRUE(C.Also == nullptr || Got.count(C.Also) == 1) << C.What << ":\n" << Names(Got);
    EXPECT_NE(Got.at("relocation-targets").find(C.Found), std::string::npos) << C.What << ": " << Got.at("relocation-targets");
  }
}

// Lays Code over the start of .text, where the entry point is, so the first instruction is
// reported at RVA 0x1000. The int3 padding stays behind it. Code longer than 0x200 bytes would
// spill into .data's raw data.
std::vector<uint8_t> ImageWithCode(const std::vector<uint8_t> &Code) {
  std::vector<uint8_t> B = MakeImage();
  std::copy(Code.begin(), Code.end(), B.begin() + kTextRaw);
  return B;
}

// SMI entry saves the general registers only: one instruction of each kind
// of other state is enough to refuse the image, and the finding names it.
TEST(ImageRules, EachInstructionOnStateBeyondTheGeneralRegistersIsRefused) {
  struct Case {
    std::vector<uint8_t> Code;
    const char *Found; // null: general registers only, the rule holds
  };
  // Opcode bytes alone do not settle the kind of state: 0F AE 10 is ldmxcsr and 0F AE 20 is xsave,
  // while other forms of 0F AE are the fences, which must pass. The null rows guard against a rule
  // that refuses whole opcode groups or SSE extensions.
  const Case Cases[] = {
      {{0x0F, 0x6F, 0xC8}, "movq mm1, mm0 (MMX)"},
      {{0xD9, 0xE8}, "fld1 (x87)"},
      {{0xDD, 0xD9}, "fstp st1 (x87)"},
      {{0xDD, 0x18}, "fstp qword ptr [rax] (x87)"},
      {{0x0F, 0xAE, 0x10}, "ldmxcsr dword ptr [rax] (MXCSR)"},
      {{0x0F, 0xAE, 0x18}, "stmxcsr dword ptr [rax] (MXCSR)"},
      {{0xC5, 0xF8, 0x90, 0xC8}, "kmovw k1, k0 (AVX-512 mask)"},
      {{0x0F, 0xAE, 0x20}, "xsave [rax] (XSAVE)"},
      {{0x0F, 0xAE, 0x08}, "fxrstor [rax] (FXSAVE)"},
      {{0x48, 0x0F, 0xAE, 0x00}, "fxsave64 [rax] (FXSAVE)"},
      {{0x0F, 0x77}, "emms (MMX)"},
      {{0x0F, 0x28, 0xC1}, "movaps xmm0, xmm1 (SSE)"},
      {{0x66, 0x0F, 0x7E, 0xC0}, "movd eax, xmm0 (SSE)"},
      {{0xC5, 0xF8, 0x77}, "vzeroupper (AVX)"},
      {{0x62, 0xF1, 0x7E, 0x48, 0x6F, 0xC1}, "vmovdqu32 zmm0, zmm1 (AVX-512)"},
      {{0x9B}, "fwait (x87)"},
      {{0x0F, 0x01, 0xEE}, "rdpkru (PKRU)"},
      // Fences, prefetches, non-temporal integer stores, CRC32 and POPCNT
      // belong to SSE extensions but touch general registers only.
      {{0x0F, 0xAE, 0xE8, 0x0F, 0xAE, 0xF0, 0x0F, 0xAE, 0xF8}, nullptr},
      {{0x0F, 0x18, 0x00, 0x0F, 0xC3, 0x00}, nullptr},
      {{0xF2, 0x0F, 0x38, 0xF1, 0xC0, 0xF3, 0x0F, 0xB8, 0xC0}, nullptr},
      {{0xF3, 0x90, 0x9C, 0x58, 0xFA, 0xFB, 0x0F, 0xA2, 0xCC, 0xF3, 0xA4}, nullptr},
  };
  for (const Case &C : Cases) {
    const auto Got = Failures(ImageWithCode(C.Code));
    if (C.Found == nullptr) {
      EXPECT_TRUE(Got.empty()) << Names(Got);
      continue;
    }
    ASSERT_EQ(Got.count("extended-state"), 1u) << C.Found << ":\n" << Names(Got);
    EXPECT_EQ(Got.size(), 1u) << Names(Got);
    // The finding has to give the place as well as the instruction, so a maintainer can look it up
    // in the image.
    EXPECT_NE(Got.at("extended-state").find(std::string("RVA 0x1000 in .text: ") + C.Found), std::string::npos) << Got.at("extended-state");
  }
}

// Jump tables sit in .text after the code that uses them: the sweep steps
// over them and checks what follows, and bytes that are neither code nor
// such a table fail the rule rather than pass unread.
TEST(ImageRules, TheCodeSweepStepsOverJumpTablesOnly) {
  // The displacement counts from the end of this 7-byte instruction: 0x1007 + 1 = 0x1008, just
  // after the one-byte ret.
  const std::vector<uint8_t> Lea = {0x48, 0x8D, 0x0D, 0x01, 0x00, 0x00, 0x00}; // lea rcx, [rip+1]: the table at 0x1008
  const std::vector<uint8_t> Ret = {0xC3};
  // Two little-endian signed 32-bit offsets from the table's own start: 0x1008 - 8 = 0x1000 and
  // 0x1008 - 1 = 0x1007, both instruction starts. The table ends at 0x1010, where the x87 row
  // expects its finding.
  const std::vector<uint8_t> Table = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; // to 0x1000 and 0x1007
  auto Join = [](std::initializer_list<std::vector<uint8_t>> Parts) {
    std::vector<uint8_t> Out;
    for (const auto &P : Parts) {
      Out.insert(Out.end(), P.begin(), P.end());
    }
    return Out;
  };
  struct Case {
    const char *What;
    std::vector<uint8_t> Code;
    const char *Found; // null: the rule holds
  };
  // The last row puts seven nops where the lea was, so every later byte keeps its address and the
  // missing reference is the only difference. The same table bytes must then be reported as
  // undecodable.
  const Case Cases[] = {
      {"a table, then code", Join({Lea, Ret, Table, Ret}), nullptr},
      {"a table, then x87", Join({Lea, Ret, Table, {0xD9, 0xE8}}), "RVA 0x1010 in .text: fld1 (x87)"},
      {"the same bytes with no lea to them", Join({{0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, Ret, Table}), "(undecodable)"},
  };
  for (const Case &C : Cases) {
    const auto Got = Failures(ImageWithCode(C.Code));
    if (C.Found == nullptr) {
      EXPECT_TRUE(Got.empty()) << C.What << ":\n" << Names(Got);
      continue;
    }
    ASSERT_EQ(Got.count("extended-state"), 1u) << C.What << ":\n" << Names(Got);
    EXPECT_NE(Got.at("extended-state").find(C.Found), std::string::npos) << C.What << ": " << Got.at("extended-state");
  }
}

TEST(LinkMap, FindsTheSymbolThroughTheSectionTable) {
  std::string Error;
  const std::optional<PeImage> Image = PeImage::Parse(MakeImage(), Error);
  ASSERT_TRUE(Image.has_value()) << Error;
  struct Case {
    const char *Map;
    std::optional<uint32_t> Rva;
  };
  // Section numbers in the map count from one, and the offset is added to that section's RVA from
  // the image: 0001:00000040 gives 0x1000 + 0x40 = 0x1040. The second row has no final newline, so
  // the last line must be read without one. Lines that merely mention a section or the entry
  // point, and an empty map, give no result.
  const Case Cases[] = {
      {" 0001:00000000 0000003fH .text                   CODE\n"
       " 0001:00000040       _ModuleEntryPoint          0000000140001040     a.obj\n",
       0x1040},
      {" 0002:00000010       _ModuleEntryPoint          0000000140002010     a.obj", 0x2010},
      // A longer name that starts with the symbol's is another symbol.
      {" 0001:00000020       _ModuleEntryPointHelper    0000000140001020     a.obj\n", std::nullopt},
      // Section 4 does not exist in a three-section image.
      {" 0004:00000000       _ModuleEntryPoint          0000000140004000     a.obj\n", std::nullopt},
      {" entry point at         0001:00000000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(FindMapSymbol(C.Map, kEntrySymbol, *Image), C.Rva) << C.Map;
  }
}

} // namespace
} // namespace emu
