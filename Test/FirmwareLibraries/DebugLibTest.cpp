// The texts the debug macros produce: what an engineer greps the console
// for. The macros run against recording fakes; the status line is then
// formatted by the module's own print library.
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

#include "AssertProbe.h"
#include "FirmwareModule.h"

#include <gtest/gtest.h>

#include <string>

namespace emu::test {
namespace {

// Runs the probes with values that should stay quiet and values that should fire, then compares
// the recorded calls with the exact text, file and line. Quiet cases must record nothing. A firing
// plain assert records one call, and a failing status records a print followed by an assert. The
// expected line comes back with the calls, so edits to the probe's source do not break the tests.
// The recorded format and status are finally fed to the module's own formatter.
bool EndsWith(const std::string &Text, const std::string &Tail) {
  return Text.size() >= Tail.size() && Text.compare(Text.size() - Tail.size(), Tail.size(), Tail) == 0;
}

void ExpectAssert(const DebugCall &Call, const char *Description, unsigned long long Line) {
  EXPECT_EQ(Call.What, DebugCall::Assert);
  EXPECT_STREQ(Call.Text, Description);
  // The next check builds a std::string from this pointer, which must not be null. A failure here
  // leaves only this helper, and the calling test carries on.
  ASSERT_NE(Call.File, nullptr);
  EXPECT_TRUE(EndsWith(Call.File, "AssertProbe.cpp")) << Call.File;
  EXPECT_EQ(Call.Line, Line);
}

TEST(DebugMacros, AssertShowsTheExpressionWithItsMacrosExpanded) {
  int Object = 0;
  EXPECT_EQ(ProbeAssertPointerNotNull(&Object).Count, 0);
  DebugCalls Calls = ProbeAssertPointerNotNull(nullptr);
  ASSERT_EQ(Calls.Count, 1);
  // The description is the expression after macro expansion, so NULL appears as the text it was
  // defined to, spacing included.
  ExpectAssert(Calls.Call[0], "Ptr != ((void *) 0)", Calls.ExpectedLine);

  EXPECT_EQ(ProbeAssertStatusIsBufferTooSmall(EFI_BUFFER_TOO_SMALL).Count, 0);
  Calls = ProbeAssertStatusIsBufferTooSmall(EFI_SUCCESS);
  ASSERT_EQ(Calls.Count, 1);
  ExpectAssert(Calls.Call[0], "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))", Calls.ExpectedLine);
}

TEST(DebugMacros, AssertEfiErrorPrintsTheStatusThenAssertsItsText) {
  // A warning has the top bit clear, so it does not count as an error and must pass as quietly as
  // success.
  for (RETURN_STATUS Quiet : {RETURN_STATUS{EFI_SUCCESS}, EFI_WARN_STALE_DATA}) {
    EXPECT_EQ(ProbeAssertEfiError(Quiet).Count, 0) << "status " << Quiet;
  }

  DebugCalls Calls = ProbeAssertEfiError(EFI_NOT_FOUND);
  ASSERT_EQ(Calls.Count, 2);
  // This refers into Calls, so Calls must not be assigned again while Print is in use.
  const DebugCall &Print = Calls.Call[0];
  EXPECT_EQ(Print.What, DebugCall::Print);
  EXPECT_EQ(Print.Level, DEBUG_ERROR);
  EXPECT_STREQ(Print.Text, "\nASSERT_EFI_ERROR (Status = %r)\n");
  EXPECT_EQ(Print.Status, EFI_NOT_FOUND);
  ExpectAssert(Calls.Call[1], "!EFI_ERROR (Status)", Calls.ExpectedLine);

  // The line as the console shows it.
  auto *SPrint = FIRMWARE_FUNCTION(AsciiSPrint);
  ASSERT_NE(SPrint, nullptr) << FirmwareModuleError();
  CHAR8 Line[MAX_DEBUG_MESSAGE_LENGTH];
  SPrint(Line, sizeof(Line), Print.Text, Print.Status);
  EXPECT_STREQ(Line, "\nASSERT_EFI_ERROR (Status = Not Found)\n");
}

} // namespace
} // namespace emu::test
