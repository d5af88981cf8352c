// The debug macros themselves, expanded in a hosted file against recording
// stand-ins for the debug library: the expression texts an assertion prints
// and the prelude of ASSERT_EFI_ERROR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstddef>
#undef NULL

#include <Uefi.h>
#include <Library/DebugLib.h>

namespace {

// The name, format and description are held as strings of their own, so a record does not depend
// on the caller's buffers.
struct Assertion {
  std::string File;
  UINTN Line;
  std::string Description;
};

struct Print {
  UINTN Level;
  std::string Format;
  // Raw 64-bit value of the first variadic argument: a status is held as its code, a string as its
  // pointer.
  UINT64 FirstArgument;
};

std::vector<Assertion> gAssertions;
std::vector<Print> gPrints;

} // namespace

extern "C" {

VOID EFIAPI DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  gAssertions.push_back({FileName, LineNumber, Description});
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) { return TRUE; }

BOOLEAN EFIAPI DebugPrintEnabled(VOID) { return TRUE; }

BOOLEAN EFIAPI DebugPrintLevelEnabled(IN CONST UINTN ErrorLevel) { return TRUE; }

VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  const UINT64 First = VA_ARG(Marker, UINT64);
  VA_END(Marker);
  gPrints.push_back({ErrorLevel, Format, First});
}

} // extern "C"

namespace {

class DebugMacroTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The vectors are globals shared by the tests, so without clearing, the size checks would
    // count earlier records too.
    gAssertions.clear();
    gPrints.clear();
  }
};

TEST_F(DebugMacroTest, AssertShowsTheExpressionWithItsMacrosExpanded) {
  VOID *Ptr = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;

  // Names the line of the first ASSERT. The ASSERT lines must stay directly below it, or the
  // checks against Line and Line + 1 fail.
  const UINTN Line = __LINE__ + 1;
  ASSERT (Ptr != NULL);
  ASSERT (Status == EFI_BUFFER_TOO_SMALL);
  ASSERT (Status == EFI_SUCCESS);

  ASSERT_EQ(gAssertions.size(), 2u);
  EXPECT_EQ(gAssertions[0].Description, "Ptr != ((void *) 0)");
  EXPECT_EQ(gAssertions[1].Description, "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))");
  EXPECT_EQ(gAssertions[0].File, __FILE__);
  EXPECT_EQ(gAssertions[0].Line, Line);
  EXPECT_EQ(gAssertions[1].Line, Line + 1);
  EXPECT_TRUE(gPrints.empty());
}

TEST_F(DebugMacroTest, AssertEfiErrorPrintsTheStatusThenAssertsItsOwnText) {
  EFI_STATUS Status = EFI_SUCCESS;
  ASSERT_EFI_ERROR (Status);
  Status = EFI_WARN_STALE_DATA;
  ASSERT_EFI_ERROR (Status);
  // EFI_ERROR looks at the top bit of the status, which a warning code leaves clear.
  EXPECT_TRUE(gAssertions.empty()) << "success and warnings pass";

  Status = EFI_NOT_FOUND;
  ASSERT_EFI_ERROR (Status);
  ASSERT_EQ(gPrints.size(), 1u);
  EXPECT_EQ(gPrints[0].Level, UINTN(DEBUG_ERROR));
  EXPECT_EQ(gPrints[0].Format, "\nASSERT_EFI_ERROR (Status = %r)\n");
  // The status travels as the argument for %r, not as part of the format.
  EXPECT_EQ(gPrints[0].FirstArgument, EFI_NOT_FOUND);
  ASSERT_EQ(gAssertions.size(), 1u);
  EXPECT_EQ(gAssertions[0].Description, "!EFI_ERROR (Status)");
}

TEST_F(DebugMacroTest, DebugPassesItsLevelAndArguments) {
  DEBUG ((DEBUG_INFO, "%a() : Start\n", "Handler"));
  DEBUG ((DEBUG_ERROR, "no arguments\n"));
  ASSERT_EQ(gPrints.size(), 2u);
  EXPECT_EQ(gPrints[0].Level, UINTN(DEBUG_INFO));
  EXPECT_EQ(gPrints[0].Format, "%a() : Start\n");
  // The record holds only the pointer, which is still valid because a string literal lasts for the
  // whole program.
  EXPECT_STREQ(reinterpret_cast<const char *>(gPrints[0].FirstArgument), "Handler");
  EXPECT_EQ(gPrints[1].Level, UINTN(DEBUG_ERROR));
}

} // namespace
