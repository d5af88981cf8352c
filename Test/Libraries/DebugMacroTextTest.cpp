// The debug macros themselves, expanded in this hosted file against
// recording stand-ins for the debug library: the expression texts an
// assertion shows, its file and line, the prelude of ASSERT_EFI_ERROR and
// DEBUG's level and arguments. Each printed line is rendered by the module's
// own formatter, so the row shows the text an engineer greps the console for.
#include "LibraryFixture.h"

#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

namespace emu::test {
namespace {

struct DebugCall {
  enum KindType { Print, Assert };
  KindType Kind;
  UINTN Level;        // Print
  std::string Format; // Print
  std::string Text;   // Print: the line as printed; Assert: the description
  std::string File;   // Assert
  UINTN Line;         // Assert

  bool operator==(const DebugCall &Other) const {
    return Kind == Other.Kind && Level == Other.Level && Format == Other.Format && Text == Other.Text && File == Other.File &&
           Line == Other.Line;
  }
};

void PrintTo(const DebugCall &Call, std::ostream *Out) {
  if (Call.Kind == DebugCall::Print) {
    *Out << "DebugPrint(0x" << std::hex << Call.Level << std::dec << ", " << ::testing::PrintToString(Call.Format) << ") printing "
         << ::testing::PrintToString(Call.Text);
  } else {
    *Out << "DebugAssert(" << Call.File << ", " << Call.Line << ", " << ::testing::PrintToString(Call.Text) << ")";
  }
}

std::vector<DebugCall> gCalls;
decltype(AsciiVSPrint) *gVSPrint;

} // namespace
} // namespace emu::test

extern "C" {

VOID EFIAPI DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  emu::test::gCalls.push_back({emu::test::DebugCall::Assert, 0, "", Description, FileName, LineNumber});
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) { return TRUE; }

BOOLEAN EFIAPI DebugPrintEnabled(VOID) { return TRUE; }

BOOLEAN EFIAPI DebugPrintLevelEnabled(IN CONST UINTN ErrorLevel) { return (ErrorLevel & DEBUG_LIB_FIXED_PRINT_LEVEL) != 0 ? TRUE : FALSE; }

VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {
  CHAR8 Line[MAX_DEBUG_MESSAGE_LENGTH];
  VA_LIST Marker;
  VA_START(Marker, Format);
  emu::test::gVSPrint(Line, sizeof(Line), Format, Marker);
  VA_END(Marker);
  emu::test::gCalls.push_back({emu::test::DebugCall::Print, ErrorLevel, Format, Line, "", 0});
}

} // extern "C"

namespace emu::test {
namespace {

class DebugMacroTextTest : public LibraryTest {
protected:
  void SetUp() override {
    gCalls.clear();
    gVSPrint = MODULE_FUNCTION(Module, AsciiVSPrint);
  }
};

DebugCall Printed(UINTN Level, const char *Format, const char *Text) { return {DebugCall::Print, Level, Format, Text, "", 0}; }

// The file and line are filled in from the row.
DebugCall Asserted(const char *Description) { return {DebugCall::Assert, 0, "", Description, "", 0}; }

TEST_F(DebugMacroTextTest, MacrosHandTheLibraryTheirTextsInOrder) {
  // Each row runs one macro and returns the line it stands on.
  const struct {
    const char *What;
    UINTN (*Run)();
    std::vector<DebugCall> Expected;
  } Rows[] = {
      {"ASSERT of a pointer that is set",
       [] {
         int Object = 0;
         VOID *Ptr = &Object;
         ASSERT(Ptr != NULL);
         return UINTN(__LINE__ - 1);
       },
       {}},
      {"ASSERT of a NULL pointer shows NULL expanded",
       [] {
         VOID *Ptr = nullptr;
         ASSERT(Ptr != NULL);
         return UINTN(__LINE__ - 1);
       },
       {Asserted("Ptr != ((void *) 0)")}},
      {"ASSERT of a status comparison that holds",
       [] {
         EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
         ASSERT(Status == EFI_BUFFER_TOO_SMALL);
         return UINTN(__LINE__ - 1);
       },
       {}},
      {"ASSERT of a status comparison that fails shows the status expanded",
       [] {
         EFI_STATUS Status = EFI_SUCCESS;
         ASSERT(Status == EFI_BUFFER_TOO_SMALL);
         return UINTN(__LINE__ - 1);
       },
       {Asserted("Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))")}},
      {"ASSERT_EFI_ERROR of success",
       [] {
         EFI_STATUS Status = EFI_SUCCESS;
         ASSERT_EFI_ERROR(Status);
         return UINTN(__LINE__ - 1);
       },
       {}},
      {"ASSERT_EFI_ERROR of a warning",
       [] {
         EFI_STATUS Status = EFI_WARN_STALE_DATA;
         ASSERT_EFI_ERROR(Status);
         return UINTN(__LINE__ - 1);
       },
       {}},
      {"ASSERT_EFI_ERROR of an error prints the status, then asserts its own text",
       [] {
         EFI_STATUS Status = EFI_NOT_FOUND;
         ASSERT_EFI_ERROR(Status);
         return UINTN(__LINE__ - 1);
       },
       {Printed(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", "\nASSERT_EFI_ERROR (Status = Not Found)\n"),
        Asserted("!EFI_ERROR (Status)")}},
      {"DEBUG with an argument",
       [] {
         DEBUG((DEBUG_INFO, "%a() : Start\n", "Handler"));
         return UINTN(__LINE__ - 1);
       },
       {Printed(DEBUG_INFO, "%a() : Start\n", "Handler() : Start\n")}},
      {"DEBUG without arguments",
       [] {
         DEBUG((DEBUG_ERROR, "no arguments\n"));
         return UINTN(__LINE__ - 1);
       },
       {Printed(DEBUG_ERROR, "no arguments\n", "no arguments\n")}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.What);
    gCalls.clear();
    const UINTN Line = Row.Run();
    std::vector<DebugCall> Expected = Row.Expected;
    for (DebugCall &Call : Expected) {
      if (Call.Kind == DebugCall::Assert) {
        Call.File = __FILE__;
        Call.Line = Line;
      }
    }
    EXPECT_EQ(gCalls, Expected);
  }
}

} // namespace
} // namespace emu::test
