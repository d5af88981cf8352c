// The loader on the checker's own fixtures: every image broken on purpose is
// refused for the rule it breaks, leaving SMRAM as it was; the good one is
// placed in pages of the SMM pool, relocated to where it landed, protected
// section by section, and starts afresh on every load.
#include "Core/Efi.h"
#include "Core/MemoryLayout.h"
#include "Image/ImageLoader.h"
#include "Machine/GuardedCall.h"
#include "Memory/PhysicalMemory.h"
#include "Pe/CoffSymbols.h"
#include "Pe/PeImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <unistd.h>

namespace emu {
namespace {

#ifdef ZULD_IMAGE_FIXTURE_DIR
constexpr const char *kFixtures = ZULD_IMAGE_FIXTURE_DIR;
#else
// With no fixture folder the pointer stays null, which SetUp turns into a skip for the tests in
// this file.
constexpr const char *kFixtures = nullptr;
#endif

// Needs a non-null kFixtures, since building a std::string from null is undefined. The test bodies
// may call it because a skip in SetUp keeps them from running.
std::string Fixture(const char *Name) { return std::string(kFixtures) + "/" + Name + ".efi"; }

// GoogleTest builds a new object of this class for each test, so a test starts with an untouched
// pool. That is why tests can expect the first allocation to land exactly on kSmmPool.
class ImageLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (kFixtures == nullptr) {
      GTEST_SKIP() << "this build makes no image fixtures";
    }
  }

  // The message the loader refuses Path with, or nothing when it loads.
  std::optional<std::string> Refusal(const std::string &Path) {
    try {
      // The image lives only inside the try block, so one that does load is destroyed before the
      // function returns. Only ImageRefused counts as a refusal; another exception type would
      // escape and fail the test.
      LoadedImage Image(Path, mSmram);
    } catch (const ImageRefused &E) {
      return std::string(E.what());
    }
    return std::nullopt;
  }

  // Declaration order matters: the clock and trace must be constructed before mMemory takes them,
  // and they are destroyed after it.
  VirtualClock mClock;
  AccessTrace mTrace;
  PhysicalMemory mMemory{mClock, mTrace};
  Pool mSmram{"SMM pool", layout::kSmmPool, layout::kSmmPoolEnd - layout::kSmmPool};
};

TEST_F(ImageLoaderTest, EachBrokenFixtureIsRefusedForTheRuleItBreaksAndNothingIsPlaced) {
  // Fixture is both the file stem to load and a text the message must contain. Rule is the
  // bracketed tag of the broken rule, and Found is the detail that shows the refusal came from the
  // intended defect.
  struct Row {
    const char *Fixture;
    const char *Rule;
    const char *Found;
  };
  const Row Rows[] = {
      {"Subsystem10", "[subsystem]", "EFI application"},
      {"WritableCode", "[wx-section]", ".data"},
      {"DllImport", "[imports]", "import"},
      {"TlsDirectory", "[tls]", "TLS directory"},
      {"LoadConfig", "[load-config]", "load-config directory"},
      {"DynamicInit", "[crt]", ".CRT"},
      {"SseCode", "[extended-state]", "xmm"},
      {"Align512", "[section-alignment]", "512"},
      {"EntryElsewhere", "[entry]", "_ModuleEntryPoint is at"},
      {"HighLowReloc", "[base-relocations]", "HIGHLOW"},
      {"RelocsStripped", "[base-relocations]", "relocations stripped"},
  };
  for (const Row &R : Rows) {
    std::optional<std::string> Why = Refusal(Fixture(R.Fixture));
    // Stops the test at once, because the checks below dereference Why.
    ASSERT_TRUE(Why.has_value()) << R.Fixture << " was loaded";
    EXPECT_NE(Why->find(R.Rule), std::string::npos) << R.Fixture << ": " << *Why;
    EXPECT_NE(Why->find(R.Found), std::string::npos) << R.Fixture << ": " << *Why;
    EXPECT_NE(Why->find(R.Fixture), std::string::npos) << "the message names the file: " << *Why;
  }
  // Every refusal left the pool's first page free.
  EXPECT_EQ(mSmram.AllocatePages(1), layout::kSmmPool);
}

// A copy of the fixture Name alone in a folder of its own, with Change
// applied to its bytes.
std::string LoneCopy(const char *Name, const char *As, void (*Change)(std::vector<char> &) = nullptr) {
  std::string Folder = testing::TempDir() + "/lone-" + As;
  // Clears what an earlier run left, so no stale map can sit beside the copy and supply names.
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  std::ifstream In(Fixture(Name), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (Change != nullptr) {
    Change(Bytes);
  }
  std::string Path = Folder + "/" + As + ".efi";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is returned.
  std::ofstream(Path, std::ios::binary).write(Bytes.data(), std::streamsize(Bytes.size()));
  return Path;
}

// PointerToSymbolTable and NumberOfSymbols cleared: an image that keeps no names.
void DropSymbolTable(std::vector<char> &Bytes) {
  uint32_t FileHeader = 0;
  // The DOS header keeps the offset of the PE signature at 0x3C. Bytes must therefore hold a
  // well-formed image, as nothing here checks the length.
  std::memcpy(&FileHeader, &Bytes[0x3C], 4);
  // Skips the 4-byte signature, then 8 bytes of the COFF header (machine, section count,
  // timestamp). The next 8 bytes are the two 4-byte fields to clear. With a signature at 0x80,
  // that is 0x8C to 0x93.
  std::memset(&Bytes[FileHeader + 4 + 8], 0, 8);
}

// Each file that cannot be the image or its map is refused before more of it
// is read than either may hold, with the file and the reason named.
TEST_F(ImageLoaderTest, FilesThatAreNoImageOrWhoseNamedMapCannotBeReadAreRefused) {
  const std::string Good = Fixture("Good");
  const std::string Folder = std::filesystem::temp_directory_path() / ("zuld-loader-" + std::to_string(getpid()));
  std::filesystem::create_directories(Folder);
  // Sparse: the size is only in the inode, so the test costs no disk.
  const std::string Huge = Folder + "/huge.efi";
  std::ofstream(Huge).close();
  std::filesystem::resize_file(Huge, 9u << 20);
  struct Row {
    std::string Image;
    std::string Map;
    std::string Reason;
  };
  const Row Rows[] = {
      {std::string(kFixtures) + "/Missing.efi", "", "the image " + std::string(kFixtures) + "/Missing.efi: no such file"},
      {std::string(kFixtures) + "/Good.map", "", "is not a PE32+ file: no MZ header"},
      {Folder, "", "the image " + Folder + ": is a folder, not an image file"},
      {"/dev/zero", "", "the image /dev/zero: is larger than the 8 MiB an image file may be"},
      {Huge, "", "the image " + Huge + ": is larger than the 8 MiB an image file may be (9437184 bytes)"},
      {Good, std::string(kFixtures) + "/Missing.map", "the link map " + std::string(kFixtures) + "/Missing.map: no such file"},
      {Good, Folder, "the link map " + Folder + ": is a folder, not a link map"},
      {Good, "/dev/zero", "the link map /dev/zero: is larger than the 4 MiB a link map may be (given for the image " + Good + ")"},
  };
  for (const Row &R : Rows) {
    try {
      LoadedImage Image(R.Image, mSmram, R.Map);
      ADD_FAILURE() << R.Image << " with map '" << R.Map << "' loaded";
    } catch (const ImageRefused &E) {
      EXPECT_NE(std::string(E.what()).find(R.Reason), std::string::npos) << E.what();
    }
  }
  std::filesystem::remove_all(Folder);
  EXPECT_EQ(mSmram.AllocatePages(1), layout::kSmmPool);
}

TEST_F(ImageLoaderTest, NamesComeFromAGivenMapElseTheImagesOwnTableElseNowhere) {
  // Alone in its folder, the image names itself.
  LoadedImage Lone(LoneCopy("Good", "alone"), mSmram);
  ASSERT_NE(Lone.Lookup("gFixtureRecord"), nullptr);
  uint64_t Entry = reinterpret_cast<uint64_t>(Lone.EntryPoint());
  EXPECT_EQ(Lone.SymbolAt(Entry), "_ModuleEntryPoint");
  EXPECT_EQ(Lone.SymbolAt(Entry + 1), "_ModuleEntryPoint") << "an address inside the function";

  // A map given is used, and judged against the image: one of another link
  // places _ModuleEntryPoint elsewhere.
  LoadedImage Mapped(Fixture("Good"), mSmram, std::string(kFixtures) + "/Good.map");
  // Lone is still alive and holds its own pages, so the two bases differ. Only offsets from the
  // base can be compared.
  EXPECT_EQ(reinterpret_cast<uint64_t>(Mapped.Lookup("gFixtureRecord")) - Mapped.Base(),
            reinterpret_cast<uint64_t>(Lone.Lookup("gFixtureRecord")) - Lone.Base());
  std::string OtherMap = testing::TempDir() + "/other-link.map";
  std::ofstream(OtherMap) << " 0001:00000ff0       _ModuleEntryPoint          0000000140001ff0     Other.obj\n";
  try {
    LoadedImage Wrong(Fixture("Good"), mSmram, OtherMap);
    ADD_FAILURE() << "loaded with a map of another link";
  } catch (const ImageRefused &E) {
    EXPECT_NE(std::string(E.what()).find("[entry]"), std::string::npos) << E.what();
  }

  // With neither, it loads and runs, and nothing has a name.
  LoadedImage Nameless(LoneCopy("Good", "nameless", DropSymbolTable), mSmram);
  EXPECT_EQ(Nameless.Lookup("gFixtureRecord"), nullptr);
  EXPECT_EQ(Nameless.SymbolAt(reinterpret_cast<uint64_t>(Nameless.EntryPoint())), "");
  // Starts nonzero so that the zero checked below can only come from the entry point having run.
  EFI_STATUS Status = 1;
  EXPECT_TRUE(Guarded([&] { Status = Nameless.EntryPoint()(reinterpret_cast<EFI_HANDLE>(0x1230), nullptr); }).Returned());
  EXPECT_EQ(Status, 0u);
}

TEST_F(ImageLoaderTest, ASymbolTableCutShortIsReadUpToWhereTheFileEnds) {
  std::ifstream In(Fixture("Good"), std::ios::binary);
  const std::vector<uint8_t> File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::string Error;
  std::optional<PeImage> Pe = PeImage::Parse(File, Error);
  ASSERT_TRUE(Pe.has_value()) << Error;
  // Symbol count of the uncut file, the upper bound for the truncated reads. It must be above zero
  // or the comparison would prove nothing.
  const size_t Whole = CoffSymbols(File, *Pe).size();
  ASSERT_GT(Whole, 0u);
  // The headers in Pe still describe the full file while the bytes end early, starting from an
  // empty buffer. COFF symbol records are 18 bytes, and a step of 7 shares no factor with that, so
  // successive cuts fall at varying places within a record.
  for (size_t Cut = 0; Cut < File.size(); Cut += 7) {
    EXPECT_LE(CoffSymbols(std::vector<uint8_t>(File.begin(), File.begin() + long(Cut)), *Pe).size(), Whole) << Cut;
  }
}

TEST_F(ImageLoaderTest, GoodImageIsPlacedRelocatedAndProtected) {
  LoadedImage Image(Fixture("Good"), mSmram);
  EXPECT_TRUE(PhysicalMemory::IsSmram(Image.Base(), Image.Size()));
  EXPECT_EQ(Image.Base() % 0x1000, 0u);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(Image.Sha256().size(), 64u);

  auto *Record = Image.Lookup("gFixtureRecord");
  // Lookup gives the address of the pointer variable itself, so one dereference yields the address
  // stored in it.
  auto **Pointer = static_cast<void **>(Image.Lookup("gFixtureRecordPointer"));
  ASSERT_NE(Record, nullptr);
  ASSERT_NE(Pointer, nullptr);
  EXPECT_TRUE(Image.Contains(reinterpret_cast<uint64_t>(Record)));
  EXPECT_EQ(*Pointer, Record) << "the DIR64 fixup points at the loaded record";

  // Code and read-only data refuse writes; data takes them.
  auto Write = [](void *At) { return Guarded([At] { *static_cast<volatile uint8_t *>(At) = 0x5A; }); };
  void *Code = reinterpret_cast<void *>(Image.EntryPoint());
  GuardOutcome ToCode = Write(Code);
  EXPECT_EQ(ToCode.What, GuardOutcome::Kind::Fault);
  EXPECT_NE(ToCode.Description.find("writing"), std::string::npos) << ToCode.Description;
  EXPECT_EQ(Write(reinterpret_cast<void *>(Image.Base())).What, GuardOutcome::Kind::Fault) << "headers";
  // Changes only the first byte of the record, leaving the second quadword, checked at the end, to
  // the entry point.
  EXPECT_TRUE(Write(Record).Returned());

  // The entry runs where it landed and writes through the relocated pointer.
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(0x1230);
  EFI_STATUS Status = 1;
  EXPECT_TRUE(Guarded([&] { Status = Image.EntryPoint()(Handle, nullptr); }).Returned());
  EXPECT_EQ(Status, 0u);
  // Index 1 is the quadword at offset 8, where the entry stores the handle it was given.
  EXPECT_EQ(static_cast<uint64_t *>(Record)[1], 0x1230u);
}

TEST_F(ImageLoaderTest, EveryLoadStartsWithTheDataTheFileShips) {
  uint64_t FirstBase = 0;
  // Image is destroyed at the end of each pass, so the second load gets the same pages, where
  // 0xDEAD was just written. Reading 0 there shows the data was laid down again from the file.
  for (int Load = 0; Load < 2; ++Load) {
    LoadedImage Image(Fixture("Good"), mSmram);
    auto *Record = static_cast<uint64_t *>(Image.Lookup("gFixtureRecord"));
    EXPECT_EQ(Record[1], 0u) << "load " << Load;
    Record[1] = 0xDEAD;
    // Set on the first pass and kept on the second, so the comparison below only tells something
    // on load 1.
    FirstBase = Load == 0 ? Image.Base() : FirstBase;
    EXPECT_EQ(Image.Base(), FirstBase) << "the pages went back to the pool";
  }
}

} // namespace
} // namespace emu
