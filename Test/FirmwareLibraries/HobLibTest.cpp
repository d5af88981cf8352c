// Walking a HOB list: a small hand-built list, as the platform hands it over.
#include <Uefi.h>
#include <Library/HobLib.h>

#include "FirmwareModule.h"

#include <gtest/gtest.h>

#include <cstring>

namespace emu::test {
namespace {

// Handoff, resource descriptor, CPU, CPU, end: 8-byte aligned, as hand-off
// blocks always are.
class HobList : public ::testing::Test {
protected:
  // Each offset is the previous one plus that block's length: 56 for the handoff, then 48, then
  // 16, which puts the CPU blocks at 104 and 120. They must agree with the lengths written in
  // SetUp, since the walk follows those lengths.
  static constexpr size_t kHandoff = 0, kResource = 56, kFirstCpu = 56 + 48, kSecondCpu = kFirstCpu + 16;
  static constexpr size_t kEnd = kSecondCpu + 16;

  void SetUp() override {
    Next = FIRMWARE_FUNCTION(GetNextHob);
    First = FIRMWARE_FUNCTION(GetFirstHob);
    // This is a variable, not a function, so the lookup yields the address of the module's own
    // pointer, and a test binds a list by storing through it.
    HobListPointer = FirmwareData<VOID *>("mHobList");
    ASSERT_NE(Next, nullptr) << FirmwareModuleError();
    ASSERT_NE(First, nullptr) << FirmwareModuleError();
    ASSERT_NE(HobListPointer, nullptr) << FirmwareModuleError();

    std::memset(Storage, 0, sizeof(Storage));
    Put(kHandoff, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    Put(kResource, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
    Put(kFirstCpu, EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
    // Different sizes, 39 here and 46 below, tell the two CPU blocks apart by content.
    At<EFI_HOB_CPU>(kFirstCpu)->SizeOfMemorySpace = 39;
    Put(kSecondCpu, EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU));
    At<EFI_HOB_CPU>(kSecondCpu)->SizeOfMemorySpace = 46;
    Put(kEnd, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  }

  // googletest calls this even when an ASSERT in SetUp failed, so the pointer may still be null
  // here.
  void TearDown() override {
    // The module stays loaded for the whole program: leave it as found.
    if (HobListPointer != nullptr) {
      *HobListPointer = nullptr;
    }
  }

  // Length is also the distance to the next block, so a wrong value sends the walk into the middle
  // of another one.
  void Put(size_t Offset, UINT16 Type, UINT16 Length) {
    At<EFI_HOB_GENERIC_HEADER>(Offset)->HobType = Type;
    At<EFI_HOB_GENERIC_HEADER>(Offset)->HobLength = Length;
  }

  // Offsets are in bytes, hence the cast before the addition: Storage counts in units of eight.
  template <typename T> T *At(size_t Offset) { return reinterpret_cast<T *>(reinterpret_cast<UINT8 *>(Storage) + Offset); }

  // 256 bytes, of which the list uses 144 up to the end block's header. The element type supplies
  // the 8-byte alignment.
  UINT64 Storage[32];
  decltype(GetNextHob) *Next = nullptr;
  decltype(GetFirstHob) *First = nullptr;
  VOID **HobListPointer = nullptr;
};

TEST_F(HobList, GetNextHobFindsTheFirstOfATypeAtOrAfterTheStart) {
  struct Row {
    UINT16 Type;
    size_t Start;
    void *Expected;
  };
  // The start block itself is a candidate, so searching for a CPU from the first CPU returns that
  // same one. The walk only goes forward: from the resource descriptor the handoff block is no
  // longer found.
  const Row Table[] = {
      {EFI_HOB_TYPE_HANDOFF, kHandoff, At<void>(kHandoff)},
      {EFI_HOB_TYPE_CPU, kHandoff, At<void>(kFirstCpu)},
      {EFI_HOB_TYPE_CPU, kFirstCpu, At<void>(kFirstCpu)},
      {EFI_HOB_TYPE_CPU, kSecondCpu, At<void>(kSecondCpu)},
      {EFI_HOB_TYPE_HANDOFF, kResource, nullptr},
      {EFI_HOB_TYPE_FV, kHandoff, nullptr},
      {EFI_HOB_TYPE_CPU, kEnd, nullptr},
  };
  for (const Row &R : Table) {
    EXPECT_EQ(Next(R.Type, At<void>(R.Start)), R.Expected) << "type " << R.Type << " from offset " << R.Start;
  }

  // A null start gives null back instead of being read.
  EXPECT_EQ(Next(EFI_HOB_TYPE_CPU, nullptr), nullptr);
}

TEST_F(HobList, ZeroLengthHobStopsTheWalk) {
  // With length 0 the next block would be the same one again, and a walk that did not check would
  // never end.
  Put(kResource, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 0);
  EXPECT_EQ(Next(EFI_HOB_TYPE_CPU, At<void>(kHandoff)), nullptr);
  // A HOB of the wanted type is still found before the malformed one.
  EXPECT_EQ(Next(EFI_HOB_TYPE_HANDOFF, At<void>(kHandoff)), At<void>(kHandoff));
}

TEST_F(HobList, GetFirstHobSearchesTheBoundList) {
  *HobListPointer = Storage;
  // No start is passed: the search begins at the pointer stored just above.
  EFI_HOB_CPU *Cpu = static_cast<EFI_HOB_CPU *>(First(EFI_HOB_TYPE_CPU));
  ASSERT_EQ(Cpu, At<EFI_HOB_CPU>(kFirstCpu));
  EXPECT_EQ(Cpu->SizeOfMemorySpace, 39);
  EXPECT_EQ(First(EFI_HOB_TYPE_GUID_EXTENSION), nullptr);
}

} // namespace
} // namespace emu::test
