// Hosted fakes of the debug library's functions, and the macros run against
// them. No system header is included here.
#include <Uefi.h>
#include <Library/DebugLib.h>

#include "AssertProbe.h"

namespace emu::test {
namespace {

// Shared by the probes and the fakes: a probe clears it, its macro fills it through the fakes, and
// the probe returns a copy.
DebugCalls mCalls;

// Claims the next slot in call order. Once kMaxDebugCalls are recorded it returns null and the
// fakes drop the call, so Count never passes the array.
DebugCall *NextCall() {
  if (mCalls.Count >= kMaxDebugCalls) {
    return nullptr;
  }

  DebugCall *Call = &mCalls.Call[mCalls.Count++];
  *Call = DebugCall{DebugCall::None, 0, nullptr, nullptr, 0, 0};
  return Call;
}

void Reset() { mCalls = DebugCalls{}; }

} // namespace
} // namespace emu::test

extern "C" {

VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {
  emu::test::DebugCall *Call = emu::test::NextCall();
  if (Call == nullptr) {
    return;
  }

  VA_LIST Marker;
  VA_START(Marker, Format);
  Call->What = emu::test::DebugCall::Print;
  Call->Level = ErrorLevel;
  Call->Text = Format;
  // Reads one UINTN whatever Format says, so a print without such an argument would be undefined
  // behaviour here.
  Call->Status = VA_ARG(Marker, UINTN);
  VA_END(Marker);
}

// Returns to the caller, so a probe still reaches its return after a failed assertion.
VOID EFIAPI DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  emu::test::DebugCall *Call = emu::test::NextCall();
  if (Call == nullptr) {
    return;
  }

  Call->What = emu::test::DebugCall::Assert;
  Call->Text = Description;
  Call->File = FileName;
  Call->Line = LineNumber;
}

// ASSERT tests this before its expression; FALSE would leave the probes with nothing recorded.
BOOLEAN EFIAPI DebugAssertEnabled(VOID) { return TRUE; }

BOOLEAN EFIAPI DebugPrintEnabled(VOID) { return TRUE; }

BOOLEAN EFIAPI DebugPrintLevelEnabled(IN CONST UINTN ErrorLevel) {
  return (BOOLEAN)((ErrorLevel & DEBUG_LIB_FIXED_PRINT_LEVEL) != 0);
}

}

namespace emu::test {

DebugCalls ProbeAssertPointerNotNull(void *Ptr) {
  Reset();
  // Keep the macro on the very next line: even a comment between them breaks the match with
  // __LINE__.
  mCalls.ExpectedLine = __LINE__ + 1;
  ASSERT (Ptr != NULL);
  return mCalls;
}

DebugCalls ProbeAssertStatusIsBufferTooSmall(unsigned long long Status) {
  Reset();
  mCalls.ExpectedLine = __LINE__ + 1;
  ASSERT (Status == EFI_BUFFER_TOO_SMALL);
  return mCalls;
}

// An error status gives two records, the print and then the assertion; EFI_SUCCESS gives none.
DebugCalls ProbeAssertEfiError(unsigned long long Status) {
  Reset();
  mCalls.ExpectedLine = __LINE__ + 1;
  ASSERT_EFI_ERROR (Status);
  return mCalls;
}

} // namespace emu::test
