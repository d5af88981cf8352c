// The module's HOB list: found through the system table's configuration
// table, walked by type, cut short by a malformed HOB, and asserted when it
// is missing.
#include "LibraryFixture.h"

#include <cstring>

#include <Guid/DxeServices.h>
#include <Guid/HobList.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>

extern "C" EFI_STATUS EFIAPI HobLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace emu::test {
namespace {

// Handoff, resource descriptor, CPU, GUID extension, CPU, end: 8-byte
// aligned, as the hand-off requires. A resource length below the header's
// size makes that HOB malformed.
class HobList {
public:
  // Builds the whole list in mBytes, then copies it to aligned storage. With the default length,
  // the offsets are 0, 56, 104, 120, 144 and 160, and the 168 bytes fill 21 words. With a length
  // of 4 the resource HOB still takes up 8 bytes, so the first CPU HOB moves to 64.
  explicit HobList(uint16_t ResourceLength = 48) {
    Handoff = Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    Resource = Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, ResourceLength);
    FirstCpu = Add(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
    Guid = Add(EFI_HOB_TYPE_GUID_EXTENSION, 24);
    SecondCpu = Add(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
    End = Add(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
    mStorage.assign((mBytes.size() + 7) / 8, 0);
    std::memcpy(mStorage.data(), mBytes.data(), mBytes.size());
    // Written after the copy because At points into mStorage. The differing sizes, 39 and 46, let
    // a test tell the two CPU HOBs apart by content.
    static_cast<EFI_HOB_CPU *>(At(FirstCpu))->SizeOfMemorySpace = 39;
    static_cast<EFI_HOB_CPU *>(At(SecondCpu))->SizeOfMemorySpace = 46;
  }

  void *Start() { return mStorage.data(); }
  void *At(size_t Offset) { return reinterpret_cast<uint8_t *>(mStorage.data()) + Offset; }

  // Byte offsets from the start of the list, to be turned into pointers with At.
  size_t Handoff, Resource, FirstCpu, Guid, SecondCpu, End;

private:
  // Appends a zero-filled HOB and writes its header. Length goes into the header as given, even
  // when it is too short, but the space taken is at least the header's size, so the HOBs that
  // follow stay intact.
  size_t Add(uint16_t Type, uint16_t Length) {
    const size_t Offset = mBytes.size();
    mBytes.resize(Offset + (Length < sizeof(EFI_HOB_GENERIC_HEADER) ? sizeof(EFI_HOB_GENERIC_HEADER) : Length));
    EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
    std::memcpy(mBytes.data() + Offset, &Header, sizeof(Header));
    return Offset;
  }

  std::vector<uint8_t> mBytes;
  std::vector<uint64_t> mStorage;
};

class HobListTest : public LibraryTest {
protected:
  // Each test begins with a zeroed system table, which has no configuration entries until Publish
  // is called. The module reaches it through gST, and its port accesses go to the recording
  // processor.
  void SetUp() override {
    Module.Attach(Cpu);
    std::memset(&mSystemTable, 0, sizeof(mSystemTable));
    Module.Variable<EFI_SYSTEM_TABLE *>("gST") = &mSystemTable;
  }

  // Publishes Tables as the system table's configuration table.
  void Publish(std::vector<EFI_CONFIGURATION_TABLE> Tables) {
    // Held in a member because the system table stores just the address of the array. A later
    // Publish replaces the entries, so both fields are set again.
    mTables = std::move(Tables);
    mSystemTable.NumberOfTableEntries = mTables.size();
    mSystemTable.ConfigurationTable = mTables.data();
  }

  EFI_SYSTEM_TABLE mSystemTable;
  std::vector<EFI_CONFIGURATION_TABLE> mTables;
  // Stands in for the DXE services table. Its address is what the lookup returns, and its content
  // is not used.
  uint64_t mDxeServices = 0;
};

TEST_F(HobListTest, GetNextHobFindsTheFirstOfATypeAtOrAfterTheStart) {
  // GetNextHob is handed its starting point, so this test needs neither a published table nor the
  // constructor.
  HobList List;
  auto *Next = MODULE_FUNCTION(Module, GetNextHob);
  const struct {
    const char *What;
    uint16_t Type;
    void *From;
    void *Expected;
  } Rows[] = {
      {"the start itself, first in the list", EFI_HOB_TYPE_HANDOFF, List.At(List.Handoff), List.At(List.Handoff)},
      {"a later HOB", EFI_HOB_TYPE_CPU, List.At(List.Handoff), List.At(List.FirstCpu)},
      {"the start itself, later in the list", EFI_HOB_TYPE_CPU, List.At(List.FirstCpu), List.At(List.FirstCpu)},
      {"the next of its type past another", EFI_HOB_TYPE_CPU, List.At(List.Guid), List.At(List.SecondCpu)},
      {"the last of its type", EFI_HOB_TYPE_CPU, List.At(List.SecondCpu), List.At(List.SecondCpu)},
      {"none left of its type", EFI_HOB_TYPE_HANDOFF, List.At(List.Resource), nullptr},
      {"a type not in the list", EFI_HOB_TYPE_FV, List.At(List.Handoff), nullptr},
      {"from the end", EFI_HOB_TYPE_CPU, List.At(List.End), nullptr},
      {"from NULL", EFI_HOB_TYPE_CPU, nullptr, nullptr},
  };
  // Results are compared by address, so finding the wrong one of the two CPU HOBs fails the row.
  for (const auto &Row : Rows) {
    EXPECT_EQ(Next(Row.Type, Row.From), Row.Expected) << Row.What;
  }
}

TEST_F(HobListTest, TheConstructorFindsTheListAndGetFirstHobSearchesIt) {
  HobList List;
  // An unrelated entry stands first, so the constructor has to match the GUID to find the list.
  Publish({{DXE_SERVICES_TABLE_GUID, &mDxeServices}, {HOB_LIST_GUID, List.Start()}});

  EXPECT_EQ(MODULE_FUNCTION(Module, HobLibConstructor)(nullptr, &mSystemTable), EFI_SUCCESS);
  EXPECT_EQ(MODULE_FUNCTION(Module, GetHobList)(), List.Start());
  auto *First = MODULE_FUNCTION(Module, GetFirstHob);
  EXPECT_EQ(First(EFI_HOB_TYPE_HANDOFF), List.At(List.Handoff));
  EFI_HOB_CPU *Cpu0 = static_cast<EFI_HOB_CPU *>(First(EFI_HOB_TYPE_CPU));
  // Stops the test on a wrong or null result before the pointer is read on the next line.
  ASSERT_EQ(Cpu0, List.At(List.FirstCpu));
  EXPECT_EQ(Cpu0->SizeOfMemorySpace, 39);
  EXPECT_EQ(First(EFI_HOB_TYPE_FV), nullptr);
  // A failed assertion in the module would have left a breakpoint here.
  EXPECT_TRUE(Cpu.Breakpoints.empty());
}

TEST_F(HobListTest, AHobShorterThanItsHeaderEndsTheWalk) {
  // A CPU HOB does follow the malformed one, so the null result shows that the walk stopped
  // instead of skipping ahead.
  for (uint16_t Length : {0, 4}) {
    HobList List(Length);
    auto *Next = MODULE_FUNCTION(Module, GetNextHob);
    EXPECT_EQ(Next(EFI_HOB_TYPE_CPU, List.Start()), nullptr) << "length " << Length;
    // One of the wanted type before the malformed HOB is still found.
    EXPECT_EQ(Next(EFI_HOB_TYPE_HANDOFF, List.Start()), List.Start()) << "length " << Length;
  }
}

TEST_F(HobListTest, AMissingListIsAssertedWithItsStatus) {
  // Publishes a table without a HOB list entry, so the lookup runs through a non-empty table and
  // fails.
  Publish({{DXE_SERVICES_TABLE_GUID, &mDxeServices}});

  EXPECT_EQ(MODULE_FUNCTION(Module, HobLibConstructor)(nullptr, &mSystemTable), EFI_NOT_FOUND);
  const std::vector<std::string> Lines = ConsoleLines(Cpu.Console);
  // One empty line from the leading line end of the status print, the status line, then one line
  // for each of the two assertions. The size is checked first because the indexing below relies on
  // it.
  ASSERT_EQ(Lines.size(), 4u) << Cpu.Console;
  EXPECT_EQ(Lines[0], "");
  EXPECT_EQ(Lines[1], "ASSERT_EFI_ERROR (Status = Not Found)");
  EXPECT_TRUE(IsAssertionLine(Lines[2], "FirmwareKit/Library/DxeHobLib/HobLib.cpp", "!EFI_ERROR (Status)"));
  EXPECT_TRUE(IsAssertionLine(Lines[3], "FirmwareKit/Library/DxeHobLib/HobLib.cpp", "mHobList != ((void *) 0)"));
  // One breakpoint for each assertion. The recording processor returns from a breakpoint, which is
  // how the constructor gets as far as the second assertion and its return value.
  EXPECT_EQ(Cpu.Breakpoints.size(), 2u);
}

TEST_F(HobListTest, ConfigurationTableLookup) {
  // Hides the class of the same name within this test; only its address matters.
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
  // A non-null value beforehand makes the null check below meaningful.
  Table = &HobList;
  EXPECT_EQ(Lookup(&Absent, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);

  // With no entries at all, the lookup must fail in the same way, even for a GUID it found before.
  Publish({});
  Table = &HobList;
  EXPECT_EQ(Lookup(&Hob, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

} // namespace
} // namespace emu::test
