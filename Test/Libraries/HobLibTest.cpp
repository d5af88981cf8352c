// DxeHobLib of the module over a hand-made HOB list found through a small
// system table, and the configuration-table lookup it uses.
#include "LibraryFixture.h"

#include <cstring>

#include <Guid/DxeServices.h>
#include <Guid/HobList.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>

extern "C" EFI_STATUS EFIAPI HobLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace emu::test {
namespace {

// A HOB list built HOB by HOB, 8-byte aligned as the hand-off requires.
class HobListBuilder {
public:
  // Returns an offset, not a pointer, because mBytes may move as it grows and Finish copies it
  // elsewhere. A Length below the 8-byte header still takes up 8 bytes while the header keeps the
  // short value: with Length 4, the next HOB starts 8 bytes on.
  size_t Add(uint16_t Type, uint16_t Length) {
    const size_t Offset = mBytes.size();
    mBytes.resize(Offset + (Length < sizeof(EFI_HOB_GENERIC_HEADER) ? sizeof(EFI_HOB_GENERIC_HEADER) : Length));
    EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
    std::memcpy(mBytes.data() + Offset, &Header, sizeof(Header));
    return Offset;
  }
  // Closes the list and copies it into 64-bit words, which gives the 8-byte alignment. The size is
  // rounded up, so 20 bytes would take (20 + 7) / 8 = 3 words. HOBs added after this call do not
  // reach the copy.
  void *Finish() {
    Add(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
    mStorage.assign((mBytes.size() + 7) / 8, 0);
    std::memcpy(mStorage.data(), mBytes.data(), mBytes.size());
    return mStorage.data();
  }
  // Points into the aligned copy, so it is of use only once Finish has run.
  void *At(size_t Offset) { return reinterpret_cast<uint8_t *>(mStorage.data()) + Offset; }

private:
  std::vector<uint8_t> mBytes;
  std::vector<uint64_t> mStorage;
};

class HobLibTest : public LibraryTest {
protected:
  // The recording processor has to be attached before module code runs, as the console text and
  // breakpoints of an assertion are read from it. gST is set because the configuration-table
  // lookup is given no system table by its caller.
  void SetUp() override {
    Module.Attach(Cpu);
    std::memset(&mSystemTable, 0, sizeof(mSystemTable));
    Module.Variable<EFI_SYSTEM_TABLE *>("gST") = &mSystemTable;
  }

  // Publishes Tables as the system table's configuration table.
  void Publish(std::vector<EFI_CONFIGURATION_TABLE> Tables) {
    // The system table keeps only a pointer to the entries, so they move into a member that lasts
    // as long as the test. Count and pointer are taken after the move.
    mTables = std::move(Tables);
    mSystemTable.NumberOfTableEntries = mTables.size();
    mSystemTable.ConfigurationTable = mTables.data();
  }

  EFI_SYSTEM_TABLE mSystemTable;
  std::vector<EFI_CONFIGURATION_TABLE> mTables;
  uint64_t mDxeServices = 0;
};

TEST_F(HobLibTest, FindsTheListAndWalksItByType) {
  HobListBuilder List;
  const size_t Handoff = List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  const size_t FirstCpu = List.Add(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
  // Parts the two CPU HOBs, so the search for the second one has to step over another type.
  List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 24);
  const size_t SecondCpu = List.Add(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
  void *Start = List.Finish();
  // The HOB list comes second, so the lookup must compare GUIDs rather than take the first entry.
  Publish({{DXE_SERVICES_TABLE_GUID, &mDxeServices}, {HOB_LIST_GUID, Start}});

  EXPECT_EQ(MODULE_FUNCTION(Module, HobLibConstructor)(nullptr, &mSystemTable), EFI_SUCCESS);
  EXPECT_EQ(MODULE_FUNCTION(Module, GetHobList)(), Start);
  auto *First = MODULE_FUNCTION(Module, GetFirstHob);
  auto *Next = MODULE_FUNCTION(Module, GetNextHob);
  EXPECT_EQ(First(EFI_HOB_TYPE_HANDOFF), List.At(Handoff));
  EXPECT_EQ(First(EFI_HOB_TYPE_CPU), List.At(FirstCpu));
  EXPECT_EQ(Next(EFI_HOB_TYPE_CPU, List.At(FirstCpu)), List.At(FirstCpu)) << "the start itself counts";
  // As the start itself can match, a caller moves on by stepping over the HOB it already has.
  EXPECT_EQ(Next(EFI_HOB_TYPE_CPU, List.At(FirstCpu + sizeof(EFI_HOB_CPU))), List.At(SecondCpu));
  EXPECT_EQ(Next(EFI_HOB_TYPE_CPU, List.At(SecondCpu + sizeof(EFI_HOB_CPU))), nullptr);
  EXPECT_EQ(First(EFI_HOB_TYPE_FV), nullptr);
  EXPECT_TRUE(Cpu.Breakpoints.empty());
}

TEST_F(HobLibTest, AHobShorterThanItsHeaderEndsTheWalk) {
  // Both lengths are below the 8-byte header. A step of 0 would stay on the same HOB for ever, and
  // a step of 4 would land inside its header.
  for (uint16_t Length : {0, 4}) {
    HobListBuilder List;
    List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, Length);
    List.Add(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
    void *Start = List.Finish();
    EXPECT_EQ(MODULE_FUNCTION(Module, GetNextHob)(EFI_HOB_TYPE_CPU, Start), nullptr) << "length " << Length;
    EXPECT_EQ(MODULE_FUNCTION(Module, GetNextHob)(EFI_HOB_TYPE_HANDOFF, Start), Start);
  }
}

TEST_F(HobLibTest, AMissingListIsAssertedWithItsStatus) {
  Publish({{DXE_SERVICES_TABLE_GUID, &mDxeServices}});

  EXPECT_EQ(MODULE_FUNCTION(Module, HobLibConstructor)(nullptr, &mSystemTable), EFI_NOT_FOUND);
  // The status print begins with a line end, which makes the first line empty. The status and two
  // assertions follow, four lines in all.
  const std::vector<std::string> Lines = ConsoleLines(Cpu.Console);
  ASSERT_EQ(Lines.size(), 4u) << Cpu.Console;
  EXPECT_EQ(Lines[0], "");
  EXPECT_EQ(Lines[1], "ASSERT_EFI_ERROR (Status = Not Found)");
  EXPECT_TRUE(IsAssertionLine(Lines[2], "FirmwareKit/Library/DxeHobLib/HobLib.cpp", "!EFI_ERROR (Status)"));
  EXPECT_TRUE(IsAssertionLine(Lines[3], "FirmwareKit/Library/DxeHobLib/HobLib.cpp", "mHobList != ((void *) 0)"));
  EXPECT_EQ(Cpu.Breakpoints.size(), 2u);
}

TEST_F(HobLibTest, ConfigurationTableLookup) {
  uint64_t HobList = 0;
  Publish({{DXE_SERVICES_TABLE_GUID, &mDxeServices}, {HOB_LIST_GUID, &HobList}});
  auto *Lookup = MODULE_FUNCTION(Module, EfiGetSystemConfigurationTable);
  EFI_GUID Dxe = DXE_SERVICES_TABLE_GUID;
  EFI_GUID Hob = HOB_LIST_GUID;
  EFI_GUID Absent = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  VOID *Table = nullptr;

  EXPECT_EQ(Lookup(&Hob, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &HobList);
  EXPECT_EQ(Lookup(&Dxe, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &mDxeServices);
  // Preset to a valid pointer, so the null seen afterwards shows that a failed lookup clears the
  // output.
  Table = &HobList;
  EXPECT_EQ(Lookup(&Absent, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);

  Publish({});
  Table = &HobList;
  EXPECT_EQ(Lookup(&Hob, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

} // namespace
} // namespace emu::test
