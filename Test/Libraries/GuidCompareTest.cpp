// CompareGuid of the module: equal only when all sixteen bytes are, whatever
// the alignment, and a GUID built from its fields equals its stored bytes.
#include "LibraryFixture.h"

#include <cstring>

#include <Guid/DxeServices.h>
#include <Guid/HobList.h>
#include <Library/BaseLib.h>

namespace emu::test {
namespace {

using GuidCompareTest = LibraryTest;

// ED32D533-99E6-4209-9CC0-2D72CDD998A7 as the EFI_GUID layout stores it:
// little-endian Data1 to Data3, then the Data4 bytes.
const UINT8 kStored[16] = {0x33, 0xD5, 0x32, 0xED, 0xE6, 0x99, 0x09, 0x42, 0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7};

TEST_F(GuidCompareTest, EqualOnlyWhenEveryByteIs) {
  auto *Compare = MODULE_FUNCTION(Module, CompareGuid);
  const EFI_GUID HobList = HOB_LIST_GUID;
  const EFI_GUID DxeServices = DXE_SERVICES_TABLE_GUID;
  const EFI_GUID FromFields = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
  EFI_GUID Stored;
  std::memcpy(&Stored, kStored, sizeof(Stored));
  // Left one byte off its alignment.
  alignas(8) UINT8 Unaligned[1 + sizeof(EFI_GUID)];
  std::memcpy(Unaligned + 1, &HobList, sizeof(HobList));

  const struct {
    const char *What;
    const EFI_GUID *Left;
    const EFI_GUID *Right;
    bool Equal;
  } Rows[] = {
      {"a GUID and itself", &HobList, &HobList, true},
      {"two different GUIDs", &HobList, &DxeServices, false},
      {"from its fields, against its stored bytes", &FromFields, &Stored, true},
      {"its stored bytes, against it from its fields", &Stored, &FromFields, true},
      {"an unaligned copy", reinterpret_cast<const EFI_GUID *>(Unaligned + 1), &HobList, true},
  };
  for (const auto &Row : Rows) {
    EXPECT_EQ(Compare(Row.Left, Row.Right) != FALSE, Row.Equal) << Row.What;
  }

  for (const EFI_GUID *Base : {&HobList, &FromFields}) {
    for (size_t Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
      EFI_GUID Other = *Base;
      reinterpret_cast<UINT8 *>(&Other)[Byte] ^= 0x01;
      EXPECT_FALSE(Compare(Base, &Other)) << "byte " << Byte << " differs";
    }
  }
}

} // namespace
} // namespace emu::test
